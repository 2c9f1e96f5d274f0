// parley: a chat server that takes SIGRTMIN I/O notifications with sigwaitinfo.
#include <csignal>

#include "lessons/chat/chat.hpp"
#include "lessons/chat_nodelay.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// Drives a real parley process through one shown conversation and five guard scenes, which the
// table at the end hands to declare. The scenes start the program, wait until it listens, connect
// clients and compare the relayed bytes with text built from the client's descriptor number inside
// parley. Guard scenes leave their verdict in the Run: fault says whether the damage was seen, and
// seen puts it in words. Where timing matters, parley is stopped, the sockets or signals are
// brought into a known state, and only then is it resumed. Clients are closed or reset before a
// scene ends, and parley, if it still runs, is interrupted last.
void parley_scene(Stage& stage) {
    Transcript& t = stage["parley"];
    // A port already in use ends the scene before parley is started, so there is nothing to take
    // down.
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program parley(t, stage.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    // Taken before the first client connects, so that a descriptor missing from this list can be
    // put down to a client.
    auto known = suite::descriptors(parley.pid());
    t.aside("descriptors: " + descriptor_table(parley.pid()) + " (the socket listens)");

    Client a(t, "A", suite::chat_port);
    // A must be accepted before B connects. With both waiting at once, nothing here would tell
    // which new descriptor belongs to which client, and the expected texts below depend on that.
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    t.aside(
        "each socket is armed with fcntl: O_ASYNC, F_SETSIG SIGRTMIN, F_SETOWN; parley sleeps in "
        "sigwaitinfo");

    a.send("hello from A\n");
    // parley puts the sender's descriptor in front of the text: with fd_a at 4, both clients must
    // get "user name (4) hello from A".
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
    // B's next line goes out only after parley has closed A's descriptor, so its relay shows the
    // server working with A already forgotten.
    wait_closed(t, parley, fd_a);
    t.aside("the notification for A's end led to a read of 0 bytes; nobody is told");
    b.send("anyone?\n");
    b.expect("user name (" + std::to_string(fd_b) + ") anyone?\n");
    b.close();
    wait_closed(t, parley, fd_b);
    end_by_interrupt(t, parley);
}

// B resets while parley, stopped, has A's long paste waiting: parley's two
// reads of it each write to B; the first write fails with ECONNRESET, the
// second with EPIPE, and raises SIGPIPE.
void parley_sigpipe(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    expect_ignored(r, parley, SIGPIPE, "SIGPIPE");
    // The list has to be made while no client is connected; wait_accepted measures the new
    // descriptors against it.
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    // From here until resume parley can do nothing, so the paste and B's reset are both in place
    // before its first read. Running freely, it could relay the paste while B was still there, and
    // neither write would fail.
    if (!stop(t, parley)) return;
    // More than one read of 1024 bytes, so that parley writes to B twice. A shorter paste would
    // give one write, which fails with ECONNRESET and raises no signal.
    const std::string paste(1500, 'x');
    a.send(paste);
    // All 1500 bytes must be in parley's socket before it goes on. If only some had come, the
    // reads could split elsewhere than at 1024 and the two expected messages would not match.
    suite::wait_unread(suite::chat_port, a.local_port(), 1500);
    b.reset();
    // The reset has to reach parley's side too: a write made before that would succeed and use up
    // one of the two.
    suite::wait_gone(suite::chat_port, b.local_port());
    resume(t, parley);
    t.aside("parley reads A's paste in two reads, 1024 and 476 bytes, and writes each to A and to B;");
    t.aside(
        "B has gone: the first write to it fails with ECONNRESET, the second with EPIPE and raises SIGPIPE");
    // Each read becomes a message of its own, so this prefix comes twice, once before the first
    // 1024 bytes and once before the other 476.
    const std::string head = "user name (" + std::to_string(fd_a) + ") ";
    a.expect(head + paste.substr(0, 1024));
    a.expect(head + paste.substr(1024));
    // A having both parts does not prove that the second write to B is done. The wait ends when
    // parley has died or has let go of B's descriptor, whichever comes first.
    suite::eventually([&] { return !parley.process().running() || !suite::holds(parley.pid(), fd_b); });
    std::optional<suite::Exit> exit;
    r.seen = ending(parley, on_its_way_out(), exit);
    // Only death by SIGPIPE counts as the fault. An empty exit means that parley is still running,
    // and the scene goes on to show that A is still served.
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return a.reset();  // no connection of port 3600 is left waiting out its end
    r.seen = "parley still runs after both writes to B failed";
    a.send("still here\n");
    a.expect(head + "still here\n");
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

// A's line reaches its socket while parley, stopped, has not yet accepted
// it: the socket is armed only after it, so no notification comes for the
// line, and only the read right after the accept takes it.
void parley_read_after_accept(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    // parley is stopped before A connects. The kernel completes the connection and stores the
    // bytes without an accept, so A can connect and send all the same.
    if (!stop(t, parley)) return;
    Client a(t, "A", suite::chat_port);
    a.send("early\n");
    // Six bytes are the whole of "early" with its newline. Once they are there, the line has
    // certainly come before the accept.
    suite::wait_unread(suite::chat_port, a.local_port(), 6);
    resume(t, parley);
    t.aside("A's line came before parley accepted and armed its socket: no notification will name it");
    // The number is fixed because parley has accepted nobody yet: 0, 1 and 2 are taken, the
    // listener is 3, and the first client gets the lowest free number, 4.
    const std::string head = "user name (4) ";
    const std::string got = a.receive(head.size() + 6, suite::patience(1s));
    r.fault = got.empty();
    r.seen = got.empty() ? "nothing came for A's early line in 1 s" : "A's early line came back at once";
    if (r.fault) {
        t.aside("the line waits in A's socket until A sends again and that raises a notification");
        // The second line raises the notification that the first one lacked. One read then takes
        // both, which is why a single prefix stands before "early" and "again" below.
        a.send("again\n");
        a.expect(head + "early\nagain\n");
    }
    leave(t, parley, a, 4);
    end_by_interrupt(t, parley);
}

// The queue of real-time signals is filled while parley is stopped, so
// that A's line can raise no SIGRTMIN: the kernel raises SIGIO instead, and
// parley's sweep finds the line.
void parley_sigio_sweep(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    // Not read from SigBlk: while parley waits in sigwaitinfo, the signals it waits for show unblocked.
    const bool blocked = !r.without;
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    if (!stop(t, parley)) return;
    // The limit counts every signal queued for this user on the machine;
    // parley passes over those that another process sends.
    const long queued = suite::queued_signals(parley.pid());
    // Leaves room for three more signals: with 7 queued the limit is 10. A negative count is taken
    // as 0, since a negative sum would turn into a huge limit in the unsigned rlim_t.
    const auto limit = static_cast<rlim_t>(std::max(0L, queued) + 3);
    const rlimit few_more{limit, limit};
    prlimit(parley.pid(), RLIMIT_SIGPENDING, &few_more, nullptr);
    // Other processes of this user may take their signals meanwhile and
    // make room again: then A's line is announced after all, and the tour
    // fills the queue once more for the next one.
    std::string lines;
    bool sigio = false;
    // Each try fills the queue and then sends one line, until SIGIO is seen pending. After five
    // tries the loop gives up, and the check below reports it.
    for (int tries = 0; tries < 5 && !sigio; ++tries) {
        // sigqueue fails once parley's limit is reached, and that ends the filling. The bound of
        // 3000 ends it as well if the limit does not take hold.
        int sent = 0;
        while (sent < 3000 && sigqueue(parley.pid(), SIGRTMIN, sigval{}) == 0) ++sent;
        t.sync();
        t.event("the tour fills parley's queue of real-time signals: its limit made " +
                std::to_string(limit) + " (prlimit), and the tour queues " + std::to_string(sent) +
                " SIGRTMIN to it");
        const std::string line = "hello " + std::to_string(tries + 1) + "\n";
        a.send(line);
        // parley is stopped and reads nothing, so the lines of all tries pile up in its socket.
        // After two tries "hello 1" and "hello 2", each with its newline, make 16 unread bytes,
        // and the wait below asks for that total.
        lines += line;
        suite::wait_unread(suite::chat_port, a.local_port(), static_cast<long>(lines.size()));
        sigio = suite::pending_for_process(parley.pid(), SIGIO);
    }
    t.sync();
    t.event(sigio ? "A's line raised no SIGRTMIN: SIGIO waits instead (ShdPnd in /proc/PID/status)"
                  : "no SIGIO waits for parley");
    // Without a pending SIGIO the scene would prove nothing about the sweep, so this is checked
    // before parley goes on.
    t.check(sigio, "the queue overflowed into SIGIO", suite::signal_status(parley.pid()));
    resume(t, parley);
    if (blocked)
        t.aside(
            "SIGIO is blocked too, so its default action does not end parley: sigwaitinfo takes it, and the "
            "sweep accepts and reads everything that waits");
    else
        t.aside("SIGIO is not blocked: once parley goes on, its default action ends parley");
    // SIGIO comes before SIGRTMIN: the sweep's one read takes every line.
    const std::string relay = "user name (" + std::to_string(fd_a) + ") " + lines;
    // Asks for exactly as many bytes as one message with all the lines needs; anything shorter or
    // different counts as not relayed.
    const bool relayed = a.receive(relay.size()) == relay;
    std::optional<suite::Exit> exit;
    // ending is called only when the relay did not come. After a good relay exit stays empty, so
    // fault is false and the scene goes on to a normal close.
    r.seen = relayed ? "A's line, announced by no notification, was found by the sweep"
                     : ending(parley, suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGIO);
    t.check(r.fault || relayed, "the sweep relays A's lines, or SIGIO has ended parley");
    if (exit) return a.reset();
    const rlimit plenty{RLIM_INFINITY, RLIM_INFINITY};
    prlimit(parley.pid(), RLIMIT_SIGPENDING, &plenty, nullptr);
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

// Descriptors for two clients: a third waits in the listener's queue after
// its accept has failed with EMFILE, and is let in when a client leaves.
void parley_admit_waiting(Run& r) {
    Transcript& t = r.t;
    suite::Options options;
    // The limit is one above the highest number allowed: descriptors 0 to 5 exist, the two clients
    // get 4 and 5, and a third accept would need 6.
    options.limits = {{RLIMIT_NOFILE, 6}};  // 0, 1, 2, the listener and two clients
    Program parley(t, r.settings, "parley", options);
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    // Connecting works although parley has no descriptor left, because the kernel completes the
    // connection while it waits in the listener's queue.
    Client c(t, "C", suite::chat_port);
    // The error text shows that the accept for C has been tried and has failed. Closing A before
    // that could let C in by the ordinary way, and the scene would show nothing.
    t.check(parley.wait_errors("accept error : Too many open files\n"), "parley cannot accept C: EMFILE");
    c.send("let me in\n");
    t.aside(
        "C waits in the listener's queue: its notification has been taken, and a full queue would take "
        "no more connections that could announce it");
    a.close();  // its descriptor goes to C at once
    t.aside("A's leaving frees a descriptor, and parley accepts every connection that waits");
    // The only free number is the one A gave up, so C's message carries fd_a, although A has left.
    const std::string relayed = "user name (" + std::to_string(fd_a) + ") let me in\n";
    const bool in = c.expect(relayed);
    b.expect(relayed);
    r.fault = !in;
    r.seen = in ? "C was let in as soon as A had left" : "C was not let in";
    // C now holds fd_a, so that is the descriptor to see closed when C leaves.
    leave(t, parley, c, fd_a);
    leave(t, parley, b, fd_b);
    end_by_interrupt(t, parley);
}

// A's paste of 1500 bytes raises one notification: a read of 1024, then at
// once one of the other 476, each a message to every client, A included.
// One client, as in the tour's first run under strace that finds the read.
void parley_reads_in_a_row(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    const std::string paste(1500, 'x');
    const std::string head = "user name (" + std::to_string(fd_a) + ") ";
    a.send(paste);
    a.expect(head + paste.substr(0, 1024));
    // The second message has its own prefix and the 476 bytes that the first read left. If nothing
    // comes within the limit, the result is empty and the fault is recorded.
    const std::string rest = a.receive(head.size() + 476, suite::patience(1s));
    r.fault = rest.empty();
    r.seen =
        rest.empty() ? "the rest of the paste did not come in 1 s" : "the rest of the paste came at once";
    if (r.fault) {
        t.aside(
            "the paste raised one notification, and it has been taken: the other 476 bytes wait for A's "
            "next");
        a.send("!\n");
        // The new notification leads to one read of what waited and what was just sent, 476 + 2 =
        // 478 bytes, so both come behind a single prefix.
        a.expect(head + paste.substr(1024) + "!\n");
    }
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

}  // namespace

// Initialising this constant is what runs declare. A guard's way says how its protection is put to
// the test: by a preload library, by an error that strace injects, or, for at_work, by watching it
// work with nothing taken away. skipping_sig_ign and nagle_kept take a partly filled guard;
// nagle_kept sets way, how, library, preload, scene and survives itself. The keys of the notes are
// the program and the guard's name joined by a colon, so a renamed guard needs its note renamed
// too.
const bool declared = declare({
    .scenes = {
    {{"parley"},
     parley_scene,
     1.0,
     {{"parley", {{round_unit("one message to two clients", 0, 0, "rt_sigtimedwait")}, {}}}}},
    },
    .guards = {
        skipping_sig_ign(SIGPIPE, {.program = "parley",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends parley with SIGPIPE",
                                   .scene = parley_sigpipe,
                                   .survives = "parley survives, and the next line goes out",
                                   .fails = "parley is killed by signal 13 (SIGPIPE)",
                                   .source = "chat/parley.cpp"}),
        {.program = "parley",
         .name = "sigio-sweep",
         .prevents = "a full queue of real-time signals raises SIGIO, whose default action ends parley",
         .way = Way::preload,
         .how = "the harness's preload library takes SIGIO out of the set that parley's sigprocmask blocks, "
                "SIGRTMIN still blocked",
         .preload = {"FAULT_SIGPROCMASK_UNBLOCKED=" + std::to_string(SIGIO)},
         .scene = parley_sigio_sweep,
         .survives = "the line that raised SIGIO instead of a notification is relayed",
         .fails = "parley is killed by SIGIO",
         .source = "chat/parley.cpp"},
        {.program = "parley",
         .name = "read-after-accept",
         .prevents =
             "what a client sent before its socket was armed waits, since no notification comes for it",
         .way = Way::inject,
         .how = "strace makes the read right after the accept find nothing (EAGAIN), as if it were not made",
         .syscall = "read",
         .pattern = "read(",
         .action = "error=EAGAIN",
         .after = " accept(",
         .traced = "accept",
         .probe = probe_connected({}, suite::chat_port),
         .scene = parley_read_after_accept,
         .survives = "what came before the arming is relayed at once",
         .fails = "what came before the arming waits for the client's next notification",
         .source = "chat/parley.cpp"},
        {.program = "parley",
         .name = "reads-in-a-row",
         .prevents = "the rest of a long paste waits for the client's next notification",
         .way = Way::inject,
         .how = "strace makes the read that follows a full one find nothing (EAGAIN), as if it were not made",
         .syscall = "read",
         .pattern = "read(",
         .action = "error=EAGAIN",
         .after = ") = 1024",
         .probe = probe_connected({}, suite::chat_port, std::string(1500, 'x')),
         .scene = parley_reads_in_a_row,
         .survives = "both parts of the paste go out at once",
         .fails = "the rest of the paste waits for the client's next notification",
         .source = "chat/parley.cpp"},
        {.program = "parley",
         .name = "admit-waiting",
         .prevents = "after EMFILE, the connections left in a full queue are never taken",
         .way = Way::at_work,
         .how = "it is a flag of parley's own that main checks after each notification, which no call, "
                "limit or preload reaches",
         .scene = parley_admit_waiting,
         .survives = "the connection that waited is let in once a client leaves",
         .source = "chat/parley.cpp"},
        nagle_kept({.program = "parley",
                    .name = "nodelay",
                    .prevents = "a message to a client that is not sending waits up to 40 ms",
                    .fails = "messages wait for delayed acknowledgements: the 99th percentile of delivery is over 5 ms, "
                             "and at least 5 of them take over 20 ms",
                    .source = "chat/parley.cpp"}),
    },
    .notes = {
        {"parley:sigpipe",
         {.fault = "a client resets after its end of stream while parley has its paste to relay",
          .tests = "`ChatLeave.ClientGoneWhileMessagesGoOutCostsOnlyThatClient`"}},
        {"parley:sigio-sweep",
         {.fault = "the queue of real-time signals is full",
          .tests = "`ParleyTest.FullSignalQueueLosesNoClientAndNoMessage`"}},
        {"parley:read-after-accept",
         {.fault = "a client sends before parley has armed its socket",
          .tests = "`ChatEarly.ClientThatConnectsSendsAndEndsAtOnceIsRelayedAndClosed`, `ParleyTest.ConnectionPendingBeforeTheListenerIsArmedIsAccepted`"}},
        {"parley:reads-in-a-row",
         {.fault = "a paste of more than 1024 bytes raises one notification",
          .tests = "`ParleyTest.LongLineGoesOutAtOnceInReadsOf1024Bytes`, `ParleyTest.LongTextGoesOutWholeInTurnsWithTheOthersBetween`"}},
        {"parley:admit-waiting",
         {.fault = "accept finds no free descriptor, and the listener's queue fills",
          .tests = "`ParleyTest.ConnectionLeftWaitingWhenDescriptorsRanOutIsTakenWhenOneIsFree`, `ParleyTest.ConnectionLeftWaitingIsTakenWhenASweepFindsAClientGone`"}},
        {"parley:nodelay",
         {.fault = "a client that only listens delays its acknowledgements",
          .tests = "none"}},
    },
    .file = __FILE__,
});

}  // namespace tour
