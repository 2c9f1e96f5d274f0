// palaver: a chat server on one level-triggered epoll instance.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "faults.hpp"
#include "files.hpp"
#include "lessons/chat/chat.hpp"
#include "lessons/chat_nodelay.hpp"
#include "lessons/accept_pause.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// The frame size that every exact comparison in these scenes rests on: expected frames are padded
// to it, R's reads ask for it, and the accept-pause scene gets it as its block size. If palaver's
// frames changed size, this must change with them.
constexpr size_t palaver_frame = 1048;

// The sender's name comes from the descriptor number that palaver holds for it, not from the
// scene's letter for the client, so a caller must first learn that number. With descriptor 5 and
// the text "x", the frame is "user(5) x" padded to 1048 bytes. A newline in the text stays part of
// it.
std::string palaver_message(int fd, const std::string& text) {
    return padded("user(" + std::to_string(fd) + ") " + text, palaver_frame);
}

void palaver_scene(Stage& stage) {
    Transcript& t = stage["palaver"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program palaver(t, stage.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    // Taken before a client connects, so that a descriptor that appears later can be told to be a
    // client's.
    auto known = suite::descriptors(palaver.pid());
    t.aside("descriptors: " + descriptor_table(palaver.pid()));

    Client a(t, "A", suite::chat_port);
    // A is waited for before B connects: if both arrived together, nothing here would tell whose
    // descriptor is whose, and the names expected in the frames could be swapped.
    const int fd_a = wait_accepted(t, palaver, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, palaver, known, "B");
    t.aside("each client is registered with the epoll instance; its name is made from its descriptor");

    a.send("hello from A\n");
    a.expect(palaver_message(fd_a, "hello from A\n"));
    b.expect(palaver_message(fd_a, "hello from A\n"));
    t.aside("one frame of exactly 1048 bytes to every client, the sender too, whatever the text's length");
    // This text has no newline, and its frame is expected all the same: palaver must relay what it
    // has read without waiting for the end of a line.
    b.send("x");
    a.expect(palaver_message(fd_b, "x"));
    b.expect(palaver_message(fd_b, "x"));

    a.close();
    wait_closed(t, palaver, fd_a);
    // Sent only after A's descriptor is closed, so this frame shows that the relay goes on for the
    // client that stays.
    b.send("still here\n");
    b.expect(palaver_message(fd_b, "still here\n"));
    b.close();
    wait_closed(t, palaver, fd_b);
    end_by_interrupt(t, palaver);
}

// palaver with two clients, X and Y, accepted, then stopped (SIGSTOP): what
// they do next waits for it, and reaches it in one batch of events when the
// scene lets it go on.
void with_two_stopped(
    Run& r, const std::function<void(Program& palaver, Client& x, Client& y, int fd_x, int fd_y)>& scene) {
    // X is accepted before Y, and the scenes count on these roles. A scene runs only if the stop
    // worked, and must resume palaver itself; without the stop, r.seen and r.fault stay as they
    // were. The references it gets are to locals here, so it must not keep them after it returns.
    Transcript& t = r.t;
    Program palaver(t, r.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    auto known = suite::descriptors(palaver.pid());
    Client x(t, "X", suite::chat_port);
    const int fd_x = wait_accepted(t, palaver, known, "X");
    Client y(t, "Y", suite::chat_port);
    const int fd_y = wait_accepted(t, palaver, known, "Y");
    if (stop(t, palaver)) scene(palaver, x, y, fd_x, fd_y);
}

// Y's message is relayed while X's reset waits in the same batch of
// events: the send to X fails, X is dropped and its event is passed over.
void palaver_batch(Run& r) {
    with_two_stopped(r, [&](Program& palaver, Client& x, Client& y, int fd_x, int fd_y) {
        Transcript& t = r.t;
        y.send("hi\n");
        // The 3 is the length of "hi\n". Y's bytes must be waiting in palaver's socket before X
        // resets, because the scene needs Y's event to come ahead of X's in the batch.
        suite::wait_unread(suite::chat_port, y.local_port(), 3);
        x.reset();
        // Palaver is resumed only after the reset has taken effect; otherwise the send to X could
        // still succeed, and X would not be dropped in the middle of the batch.
        suite::wait_gone(suite::chat_port, x.local_port());
        resume(t, palaver);
        t.aside(
            "one epoll_wait returns both: Y readable first, then X; relaying Y's line, the send to X "
            "(descriptor " +
            std::to_string(fd_x) + ") fails and X is dropped, its record released");
        y.expect(palaver_message(fd_y, "hi\n"));
        const bool closed = suite::wait_closed(palaver.pid(), fd_x, suite::patience(5s));
        // A second exchange proves more than the first: the frame for "hi" may go out before
        // palaver comes to X's event, while this one needs palaver to have got past the whole
        // batch.
        y.send("still here\n");
        const bool answered = y.expect(palaver_message(fd_y, "still here\n"));
        t.aside("X's event, later in the same batch, had been cleared: palaver passed over it");
        std::optional<suite::Exit> exit;
        r.seen = ending(palaver, 0ms, exit);
        // Three signs count as the fault: palaver has ended, X's descriptor stayed open, or Y's
        // second line was not answered.
        r.fault = exit.has_value() || !closed || !answered;
        // With palaver gone there is nobody to take leave of or interrupt. A reset rather than an
        // ordinary close leaves no connection waiting out its end on palaver's port.
        if (exit) return y.reset();
        leave(t, palaver, y, fd_y);
        end_by_interrupt(t, palaver);
    });
}

// Y's line waits while X ends its stream and then resets, X's socket in
// palaver becoming readable after Y's: the frame for Y's line goes to X
// first, and that send fails with EPIPE, which raises SIGPIPE unless the
// send says MSG_NOSIGNAL.
void palaver_sigpipe(Run& r) {
    with_two_stopped(r, [&](Program& palaver, Client& x, Client& y, int fd_x, int fd_y) {
        Transcript& t = r.t;
        y.send("hi\n");
        waited(t, suite::wait_unread(suite::chat_port, y.local_port(), 3),
               "Y's line waits unread in palaver");
        // The end of the stream has to come before the reset. On Linux, a reset that reaches a
        // socket whose peer has already ended its stream makes the next send fail with EPIPE;
        // without that end the error would be ECONNRESET, which raises no signal, and the scene
        // would show nothing.
        x.shutdown_write();
        // Here 0 bytes are expected along with the end of the stream, since X has sent no data.
        // Waiting for it keeps X's event behind Y's.
        waited(t, suite::wait_unread(suite::chat_port, x.local_port(), 0, true),
               "X's end waits unread in palaver");
        x.reset();
        suite::wait_gone(suite::chat_port, x.local_port());
        resume(t, palaver);
        t.aside("palaver relays Y's line to every client, X (descriptor " + std::to_string(fd_x) +
                ") first: X has ended its stream and reset, so that send fails with EPIPE");
        const std::string frame = palaver_message(fd_y, "hi\n");
        // The outcome is only kept for r.seen: when SIGPIPE ends palaver in the send to X, which
        // comes first, Y's frame may never be sent.
        const bool relayed = y.receive(frame.size(), suite::patience(2s)) == frame;
        // Waits for whichever outcome comes first, palaver ended or X's descriptor closed. The
        // result is not used, because the lines below look at the state again themselves.
        suite::eventually([&] { return !palaver.process().running() || !suite::holds(palaver.pid(), fd_x); });
        std::optional<suite::Exit> exit;
        r.seen = ending(palaver, on_its_way_out(), exit);
        // Only death by SIGPIPE counts as this guard's fault. Any other exit still ends the scene
        // early, with r.seen telling how palaver ended.
        r.fault = exit && *exit == suite::killed_by(SIGPIPE);
        if (exit) return y.reset();
        r.seen = std::string("palaver still runs, X's descriptor ") +
                 (suite::holds(palaver.pid(), fd_x) ? "still open" : "closed") + "; Y " +
                 (relayed ? "got its frame" : "did not get its frame");
        leave(t, palaver, y, fd_y);
        end_by_interrupt(t, palaver);
    });
}

// S never reads; R sends line after line and reads every frame back. Once
// S's socket is full, palaver drops S and goes on relaying to R; a send
// that waits for room instead holds palaver, and R's frames stop.
void palaver_slow_reader(Run& r) {
    Transcript& t = r.t;
    // Enough to overfill S's connection: 5000 frames of 1048 bytes are 5,240,000 bytes that S
    // never reads.
    constexpr int lines = 5000;
    Program palaver(t, r.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    auto known = suite::descriptors(palaver.pid());
    // S's socket is made small before it connects, so that a few frames fill it.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    // Set by hand, the size also keeps Linux from growing the buffer by itself as data arrives.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto to = suite::parse_address("127.0.0.1", suite::chat_port);
    // The Connection below does not own the socket yet, so a failed connect has to close it here.
    if (!t.check(connect(s, to->get(), to->length) == 0, "S connects")) return (void)::close(s);
    suite::Connection s_held_here(s);  // closed when the scene ends
    const int fd_s = suite::new_descriptor(palaver.pid(), known, suite::patience(5s));
    // Without this, the next search for a new descriptor could find S's again and take it for R's.
    known.push_back(fd_s);
    t.sync();
    t.event("S connects, its receive buffer made 4 KiB (SO_RCVBUF), and reads nothing: palaver's descriptor " +
            std::to_string(fd_s));
    // R's lines and frames are too many to show one by one: its socket is the tour's own.
    suite::Connection rd = suite::Connection::open(suite::chat_port);
    const int fd_r = suite::new_descriptor(palaver.pid(), known, suite::patience(5s));
    t.sync();
    t.event("R connects: palaver's descriptor " + std::to_string(fd_r));
    t.aside("S reads nothing; R sends " + std::to_string(lines) +
            " lines, one at a time, and reads each back as palaver relays it to both, in a 1048-byte frame");
    int relayed = 0;
    for (; relayed < lines; ++relayed) {
        const std::string line = "line " + std::to_string(relayed + 1) + "\n";
        if (!rd.send(line)) break;
        if (rd.read_up_to(palaver_frame, suite::patience(1s)).data != palaver_message(fd_r, line)) break;
    }
    // Both states are read right after the loop, before the transcript is written, so that they
    // describe palaver as the frames stopped.
    const bool s_held = suite::holds(palaver.pid(), fd_s);
    const bool in_send = suite::current_syscall(palaver.pid()) == SYS_sendto;  // where send goes
    t.sync();
    t.event("R got " + std::to_string(relayed) + " of those " + std::to_string(lines) + " frames; palaver " +
            (s_held ? "still holds S" : "has dropped S (descriptor " + std::to_string(fd_s) + " closed)") +
            (in_send ? ", and waits in a send (/proc/PID/syscall)" : ""));
    // Both halves are needed. With 1200 frames and S still held, S has stalled the relay; with all
    // 5000 relayed, a held S has harmed nobody; and if S was dropped, missing frames have some
    // other cause.
    r.fault = relayed < lines && s_held;
    r.seen = "R got " + std::to_string(relayed) + " of " + std::to_string(lines) + " frames; S " +
             (s_held ? "still held" : "dropped") + (in_send ? ", palaver waiting in a send" : "");
    if (r.fault) {
        t.aside(
            in_send
                ? "palaver waits for room in S's socket, which S never makes: nobody gets anything any more"
                : "R's frames stopped while palaver still held S");
        return;  // the interrupt that ends the run ends it where it waits
    }
    rd.close();
    waited(t, suite::wait_closed(palaver.pid(), fd_r, suite::patience(5s)), "palaver closes R's descriptor");
    end_by_interrupt(t, palaver);
}

}  // namespace

// The initialiser runs the registration when the program starts; the bool is there to carry the
// call. Each key in the notes is the program's name, a colon and a guard's name, so renaming a
// guard means renaming its note too. The batch guard has no preload and no failing outcome, as its
// scene only shows the guard at work. The accept-pause preload names the listener by number, so it
// depends on palaver opening its listener as descriptor 4. That scene's chat flag makes it look
// for the line inside a message instead of comparing whole blocks.
const bool declared = declare({
    .scenes =
        {
            {{"palaver"},
             palaver_scene,
             1.0,
             {{"palaver", {{round_unit("one message to two clients", 0, 0, "epoll_wait|epoll_pwait")}, {}}}}},
        },
    .guards =
        {
            {.program = "palaver",
             .name = "batch",
             .prevents = "an event later in the same batch, for a client already dropped, is served from its "
                         "released record",
             .way = Way::at_work,
             .how = "the invalidation is a loop over palaver's own array, which no call, limit or preload "
                    "reaches",
             .scene = palaver_batch,
             .survives = "palaver passes over the dropped client's event and goes on",
             .source = "chat/palaver.cpp"},
            {.program = "palaver",
             .name = "sigpipe",
             .prevents = "a send to a client that has gone ends palaver with SIGPIPE",
             .way = Way::preload,
             .how = "the harness's preload library makes every send without MSG_NOSIGNAL",
             .preload = {"FAULT_SEND_WITHOUT=MSG_NOSIGNAL"},
             .scene = palaver_sigpipe,
             .survives = "palaver survives the failed send and goes on",
             .fails = "palaver is killed by signal 13 (SIGPIPE)",
             .source = "chat/palaver.cpp"},
            {.program = "palaver",
             .name = "slow-reader",
             .prevents = "a client that stops reading stalls the relay for every client",
             .way = Way::preload,
             .how = "the harness's preload library makes every send without MSG_DONTWAIT",
             .preload = {"FAULT_SEND_WITHOUT=MSG_DONTWAIT"},
             .scene = palaver_slow_reader,
             .survives = "the client that stops reading is dropped, and the others' frames go on",
             .fails = "palaver waits in a send to the client that stops reading, and the relay stops",
             .source = "chat/palaver.cpp"},
            nagle_kept({.program = "palaver",
                        .name = "nodelay",
                        .prevents = "a frame to a client that is not sending waits up to 40 ms",
                        .fails = "messages wait for delayed acknowledgements: the 99th percentile of "
                                 "delivery is over 5 ms, "
                                 "and at least 5 of them take over 20 ms",
                        .source = "chat/palaver.cpp"}),
            {.program = "palaver",
             .name = "accept-pause",
             .prevents = "out of descriptors, the level-triggered listener is ready at once again: every "
                         "wait returns "
                         "to an accept that fails, and palaver spins",
             .way = Way::preload,
             .how = "the harness's preload library makes palaver's epoll_ctl(EPOLL_CTL_DEL) of its listener, "
                    "descriptor 4, return 0 and leave it in the set",
             .preload = {"FAULT_EPOLL_CTL_DEL_SKIP_FD=4"},
             .scene = accept_pause({.block = palaver_frame, .chat = true}),
             .survives =
                 "palaver pauses: next to no processor time while the client waits, which is let in once "
                 "a descriptor is free",
             .fails = "palaver spins: over a tenth of the second of processor time while the client waits",
             .source = "chat/palaver.cpp"},
        },
    .notes = {
        {"palaver:batch",
         {.fault = "a client dropped while its own event waits later in the same `epoll_wait` batch",
          .tests = "`ChatLeave.ClientGoneWhileMessagesGoOutCostsOnlyThatClient`"}},
        {"palaver:sigpipe",
         {.fault = "a send to a client that has gone",
          .tests = "`ChatLeave.ClientGoneWhileMessagesGoOutCostsOnlyThatClient`"}},
        {"palaver:slow-reader",
         {.fault = "a client whose socket cannot take a whole frame",
          .tests = "`PalaverTest.ClientThatNeverReadsIsDroppedAndNeverStallsTheOthers`"}},
        {"palaver:nodelay",
         {.fault = "a client that only listens delays its acknowledgements",
          .tests = "none"}},
        {"palaver:accept-pause",
         {.fault = "accept finds no free descriptor, and the connection waits in the queue",
          .tests = "`Servers/OutOfDescriptors.WaitsWithoutSpinningAndServesTheWaitingClientOnceADescriptorIsFree/palaver`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
