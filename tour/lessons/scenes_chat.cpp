// The chat servers: two clients each, both receiving every message.
#include "proc.hpp"
#include "lessons/scenes.hpp"

namespace tour {

namespace {

// The scene compares whole frames of this length, so the padding is checked along with the text.
constexpr size_t palaver_frame = 1048;

// Waits until the server has closed the descriptor, and says so.
void wait_closed(Transcript& t, Program& server, int fd) {
    bool closed = suite::wait_closed(server.pid(), fd, suite::patience(5s));
    t.sync();
    if (t.check(closed, server.name() + " closes descriptor " + std::to_string(fd), "it stays open"))
        t.event(server.name() + " has closed descriptor " + std::to_string(fd));
}

// For descriptor 6 and the text "x" the frame starts with the nine characters "user(6) x"; the
// rest, up to 1048, is padding.
std::string palaver_message(int fd, const std::string& text) {
    return padded("user(" + std::to_string(fd) + ") " + text, palaver_frame);
}

void parley_scene(Stage& stage) {
    Transcript& t = stage["parley"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program parley(t, stage.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    // Taken before a client connects: it is what the server holds by itself, against which
    // wait_accepted finds the clients' descriptors.
    auto known = suite::descriptors(parley.pid());
    t.aside("descriptors: " + descriptor_table(parley.pid()) + " (the socket listens)");

    // A must be accepted before B connects. The expected texts below carry these descriptor
    // numbers, so a mix-up of the two would make every comparison wrong.
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    t.aside(
        "each socket is armed with fcntl: O_ASYNC, F_SETSIG SIGRTMIN, F_SETOWN; parley sleeps in "
        "sigwaitinfo");

    a.send("hello from A\n");
    const std::string from_a = "user name (" + std::to_string(fd_a) + ") hello from A\n";
    a.expect(from_a);
    b.expect(from_a);
    t.aside("every client gets the message, the sender too; " + std::to_string(fd_a) +
            " is A's descriptor in parley");
    b.send("hi A, B here\n");
    const std::string from_b = "user name (" + std::to_string(fd_b) + ") hi A, B here\n";
    a.expect(from_b);
    b.expect(from_b);

    a.close();
    // B sends again once A's descriptor is closed, so that last message has one receiver left.
    wait_closed(t, parley, fd_a);
    t.aside("the notification for A's end led to a read of 0 bytes; nobody is told");
    b.send("anyone?\n");
    b.expect("user name (" + std::to_string(fd_b) + ") anyone?\n");
    b.close();
    wait_closed(t, parley, fd_b);
    end_by_interrupt(t, parley);
}

void palaver_scene(Stage& stage) {
    Transcript& t = stage["palaver"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program palaver(t, stage.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    // The same baseline as in parley's scene, taken while the server has no client.
    auto known = suite::descriptors(palaver.pid());
    t.aside("descriptors: " + descriptor_table(palaver.pid()));

    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, palaver, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, palaver, known, "B");
    t.aside("each client is registered with the epoll instance; its name is made from its descriptor");

    a.send("hello from A\n");
    a.expect(palaver_message(fd_a, "hello from A\n"));
    b.expect(palaver_message(fd_a, "hello from A\n"));
    t.aside("one frame of exactly 1048 bytes to every client, the sender too, whatever the text's length");
    // One character and no newline: the frame must come out as long as the one for a full line,
    // and the name must now be B's.
    b.send("x");
    a.expect(palaver_message(fd_b, "x"));
    b.expect(palaver_message(fd_b, "x"));

    a.close();
    wait_closed(t, palaver, fd_a);
    b.send("still here\n");
    b.expect(palaver_message(fd_b, "still here\n"));
    b.close();
    wait_closed(t, palaver, fd_b);
    end_by_interrupt(t, palaver);
}

}  // namespace

// The last argument of round_unit names the call in which the server waits. parley's sigwaitinfo
// reaches the kernel as rt_sigtimedwait, and an epoll wait may show up as either epoll_wait or
// epoll_pwait, depending on the platform, so both are given.
const std::vector<Scene> chat_scenes = {
    {{"parley"},
     parley_scene,
     1.0,
     {{"parley", {{round_unit("one message to two clients", 0, 0, "rt_sigtimedwait")}, {}}}}},
    {{"palaver"},
     palaver_scene,
     1.0,
     {{"palaver", {{round_unit("one message to two clients", 0, 0, "epoll_wait|epoll_pwait")}, {}}}}},
};

}  // namespace tour
