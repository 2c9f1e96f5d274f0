// palaver: a chat server on one level-triggered epoll instance.
#include "lessons/chat/chat.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr size_t palaver_frame = 1048;

std::string palaver_message(int fd, const std::string& text) {
    return padded("user(" + std::to_string(fd) + ") " + text, palaver_frame);
}

void palaver_scene(Stage& stage) {
    Transcript& t = stage["palaver"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program palaver(t, stage.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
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

// Y's message is relayed while X's reset waits in the same batch of
// events: the send to X fails, X is dropped and its event is passed over.
void palaver_batch(Run& r) {
    Transcript& t = r.t;
    Program palaver(t, r.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    auto known = suite::descriptors(palaver.pid());
    Client x(t, "X", suite::chat_port);
    const int fd_x = wait_accepted(t, palaver, known, "X");
    Client y(t, "Y", suite::chat_port);
    const int fd_y = wait_accepted(t, palaver, known, "Y");
    if (!stop(t, palaver)) return;
    y.send("hi\n");
    suite::wait_unread(suite::chat_port, y.local_port(), 3);
    x.reset();
    suite::wait_gone(suite::chat_port, x.local_port());
    resume(t, palaver);
    t.aside(
        "one epoll_wait returns both: Y readable first, then X; relaying Y's line, the send to X "
        "(descriptor " +
        std::to_string(fd_x) + ") fails and X is dropped, its record released");
    y.expect(padded("user(" + std::to_string(fd_y) + ") hi\n", 1048));
    const bool closed = suite::wait_closed(palaver.pid(), fd_x, suite::patience(5s));
    y.send("still here\n");
    const bool answered = y.expect(padded("user(" + std::to_string(fd_y) + ") still here\n", 1048));
    t.aside("X's event, later in the same batch, had been cleared: palaver passed over it");
    std::optional<suite::Exit> exit;
    r.seen = ending(palaver, 0ms, exit);
    r.fault = exit.has_value() || !closed || !answered;
    if (exit) return y.reset();
    leave(t, palaver, y, fd_y);
    end_by_interrupt(t, palaver);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    {{"palaver"},
     palaver_scene,
     1.0,
     {{"palaver", {{round_unit("one message to two clients", 0, 0, "epoll_wait|epoll_pwait")}, {}}}}},
    },
    .guards = {
        {.program = "palaver",
         .name = "batch",
         .prevents = "an event later in the same batch, for a client already dropped, is served from its "
                     "released record",
         .way = Way::kept,
         .how = "the invalidation is a loop over palaver's own array: no call, limit or preload reaches it",
         .scene = palaver_batch,
         .survives = "palaver passes over the dropped client's event and goes on",
         .source = "chat/palaver.cpp"},
        {.program = "palaver",
         .name = "sigpipe",
         .prevents = "a send to a client that has gone ends palaver with SIGPIPE",
         .way = Way::kept,
         .how = "MSG_NOSIGNAL is a flag of each send, and strace cannot change a call's arguments",
         .source = "chat/palaver.cpp"},
        {.program = "palaver",
         .name = "slow-reader",
         .prevents = "a client that stops reading stalls the relay for every client",
         .way = Way::kept,
         .how = "MSG_DONTWAIT is a flag of each send, and strace cannot change a call's arguments",
         .source = "chat/palaver.cpp"},
        {.program = "palaver",
         .name = "nodelay",
         .prevents = "a frame to a client that is not sending waits up to 40 ms",
         .way = Way::later,
         .how = "as for parley's, the loopback acknowledges at once",
         .source = "chat/palaver.cpp"},
    },
    .file = __FILE__,
});

}  // namespace tour
