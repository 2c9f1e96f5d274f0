/*
 * Stages a run of a program for one of its guards, brings about the condition the guard is there
 * for, and judges from outside whether the fault showed. A scene takes a Run, starts the program,
 * puts clients and program into a fixed order, often by stopping the program while data and resets
 * pile up, and leaves its verdict in r.fault and its wording in r.seen. Which of the two runs it
 * is in, r.without tells; some scenes read it, others do not need to. The table at the end ties
 * programs and guards to these scenes and says how a guard is taken away, or why it is kept.
 */
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "faults.hpp"
#include "files.hpp"
#include "lessons/scenes.hpp"
#include "proc.hpp"
#include "stage/without.hpp"

namespace tour {

namespace {

// The ports of the scenes whose program takes one, for each guard: the run
// as it is, the run without the guard, the tour's first run under strace.
constexpr int spare_ports[3] = {3620, 3621, 3622};
// Taken by ricochet in echo_sigpipe: 3623 with the guard, 3624 without it, and 3625 through
// probe_args in the table. None of the nine ports in these three arrays is used twice, so a
// connection waiting out its end after one run cannot hinder the listener of another.
constexpr int sigpipe_ports[3] = {3623, 3624, 3625};
constexpr int canyon_ports[3] = {3626, 3627, 3628};
// ---------------------------------------------------------------- the scenes

// B resets while parley, stopped, has A's long paste waiting: parley's two
// reads of it each write to B; the first write fails with ECONNRESET, the
// second with EPIPE, and raises SIGPIPE.
void parley_sigpipe(Run& r) {
    // The verdict is narrow: only an end by SIGPIPE sets r.fault. Any other end is still told in
    // r.seen by ending(), and the scene returns early, since there is no parley left to send a
    // further line to.
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    expect_ignored(r, parley, SIGPIPE, "SIGPIPE");
    // The descriptors open before any client comes. A's connection is waited for before B
    // connects, so that each new descriptor can be put down to its client; the numbers matter
    // later, as fd_a stands in every line parley relays for A and fd_b shows when B has been
    // dropped.
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    if (!stop(t, parley)) return;
    // The length makes parley write to B exactly twice: 1500 is one full read of 1024 and a rest
    // of 476. A paste of 1024 bytes or fewer would give one write, which fails with ECONNRESET and
    // raises no signal, and the guard would not be put to the test.
    const std::string paste(1500, 'x');
    a.send(paste);
    // The whole paste must be in parley's socket before B resets and parley goes on. If part of it
    // were still on its way, the reads could split at other places than 1024, and the two texts
    // expected below would not match.
    suite::wait_unread(suite::chat_port, a.local_port(), 1500);
    b.reset();
    suite::wait_gone(suite::chat_port, b.local_port());
    resume(t, parley);
    t.aside("parley reads A's paste in two reads, 1024 and 476 bytes, and writes each to A and to B;");
    t.aside(
        "B has gone: the first write to it fails with ECONNRESET, the second with EPIPE and raises SIGPIPE");
    const std::string head = "user name (" + std::to_string(fd_a) + ") ";
    // These two hold in both runs as long as A is written to before B: the second part has gone
    // out to A by the time the second write to B raises SIGPIPE. The head comes twice because
    // parley puts it before what each read brought, not before each line.
    a.expect(head + paste.substr(0, 1024));
    a.expect(head + paste.substr(1024));
    // Either outcome ends the wait: parley has gone, or it has closed B's descriptor after a
    // failed write. Looking for an exit without this wait could come before parley had got to the
    // second write.
    suite::eventually([&] { return !parley.process().running() || !suite::holds(parley.pid(), fd_b); });
    std::optional<suite::Exit> exit;
    r.seen = ending(parley, on_its_way_out(), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return a.reset();  // no connection of port 3600 is left waiting out its end
    r.seen = "parley still runs after both writes to B failed";
    a.send("still here\n");
    a.expect(head + "still here\n");
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

// Two clients come and go; each one's child ends.
void resound_sigchld(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    expect_ignored(r, resound, SIGCHLD, "SIGCHLD");
    // One client after the other: each sees its echo and then the end of its stream before the
    // next connects. Reading the end means that its child has closed the connection, not yet that
    // the child has ended, which is why the waits below are needed.
    for (const char* name : {"A", "B"}) {
        Client c(t, name, suite::chat_port);
        c.send(std::string("hello from ") + name + "\n");
        c.expect(std::string("hello from ") + name + "\n");
        c.shutdown_write();
        c.expect_end();
    }
    // Both children have ended once each is gone or a zombie; a child is a
    // zombie for a moment on its way out even when the kernel reaps it, so
    // one counts as left unreaped only when it is still there a second on.
    suite::eventually([&] {
        // True once no child is still running. With both left as zombies it is 2 == 2, with none
        // left 0 == 0; one zombie beside one running child gives 2 against 1, and the wait goes
        // on.
        int zombies = 0;
        return static_cast<int>(children(resound.pid(), &zombies).size()) == zombies;
    });
    // The result is not used, for both outcomes are judged from the fresh count below. With the
    // guard this ends as soon as the last child is reaped; without it the zombies stay, so the
    // wait runs to the end of its patience.
    suite::eventually([&] { return children(resound.pid()).empty(); }, suite::patience(1s));
    int zombies = 0;
    const auto kids = children(resound.pid(), &zombies);
    std::string list;
    for (pid_t k : kids) list += (list.empty() ? "" : ", ") + std::to_string(k);
    t.sync();
    if (kids.empty())
        t.event("resound has no child process left: the kernel reaped each child as it ended");
    else
        t.event("resound has child processes " + list + ", " + std::to_string(zombies) +
                " of them zombies (state Z in /proc/PID/stat): ended, never reaped");
    // Zombies are counted here, not children: a child that was merely slow to end would appear in
    // the list above, but it is not the fault this guard prevents.
    r.fault = zombies > 0;
    r.seen = std::to_string(zombies) + " zombie" + (zombies == 1 ? "" : "s") + " after two clients";
    if (r.fault)
        t.aside("nobody waits for them: each zombie keeps its process ID and entry until resound ends");
    end_by_interrupt(t, resound);
}

// Descriptors for one client beside the spare; then one client more than
// fit, and another. Each run has a port of its own: a connection that
// ricochet closed first waits out its end on ricochet's port, which a new
// listener without SO_REUSEADDR cannot take meanwhile.
void ricochet_spare(Run& r) {
    Transcript& t = r.t;
    constexpr rlim_t limit = 6;  // 0, 1, 2, the listener, the spare and one client
    const int port = r.without ? spare_ports[1] : spare_ports[0];
    suite::Options options = arguments({std::to_string(port)});
    options.limits = {{RLIMIT_NOFILE, limit}};
    Program ricochet(t, r.settings, "ricochet", options);
    ricochet.sum_repeats();
    if (!wait_until_listening(t, ricochet, port)) return;
    t.event("ricochet's descriptors (limit " + std::to_string(limit) +
            "): " + descriptor_table(ricochet.pid()));
    bool spare = false;
    // The standard descriptors 0 to 2 are passed over because the program may have been started
    // with one of them on /dev/null, which would pass for the spare even in the run where its open
    // was made to fail.
    for (int fd : suite::descriptors(ricochet.pid()))
        spare = spare || (fd > 2 && suite::descriptor_kind(ricochet.pid(), fd) == "/dev/null");
    t.check(spare != r.without,
            r.without ? "no spare descriptor: the guard is gone" : "a spare descriptor on /dev/null");
    // A is the one client the limit has room for. With the spare, 0 to 4 are in use and A takes 5,
    // the last below the limit of 6; without it A takes 4, and 5 is left for one client more. A
    // stays connected while the others try.
    Client a(t, "A", port);
    a.send("hello\n");
    a.expect(padded("hello\n", 1024));
    // Counts whole lines equal to the text, each comparison adding 1 or 0. It reads the output so
    // far, so two calls a moment apart can differ while ricochet is still printing.
    auto errors = [&] {
        int n = 0;
        for (const auto& line : ricochet.output_lines()) n += line == "Accept Error 24";
        return n;
    };
    // The number of clients that saw their end so far, used as the number of error lines to wait
    // for: with the guard, B's end waits for the first line and C's for the second, so C is not
    // satisfied by the line that belongs to B.
    int turned_away = 0;
    bool all_ended = true;
    for (const char* name : {"B", "C"}) {
        Client c(t, name, port);
        const int before = errors();
        const auto began = Clock::now();
        // The client sends nothing, so no byte is due back to it. The call comes back on the end
        // of the stream or when the patience has run out, and saw_end() tells the two apart.
        c.receive(1, suite::patience(1s));
        if (c.saw_end()) ricochet.wait_output("Accept Error 24\n", suite::patience(2s), ++turned_away);
        all_ended = all_ended && c.saw_end();
        if (!c.saw_end() && name == std::string("B"))
            t.aside(
                "B was taken, on the last descriptor free: from then on every pass's accept fails at once, "
                "whether a connection waits or not, and says so");
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        char text[160];
        std::snprintf(text, sizeof text, "%s: in %.1f s ricochet printed \"Accept Error 24\" %d time%s", name,
                      seconds, errors() - before, errors() - before == 1 ? "" : "s");
        t.sync();
        t.event(text);
        r.seen = text;
    }
    // Both halves are needed. With the guard every client too many sees its end, so the first half
    // is false whatever was printed; and a client that got no end counts only together with a
    // spinning loop, which goes far past the one line for each of the two clients.
    r.fault = !all_ended && errors() > 10;  // as it is, one line for each connection turned away
    if (r.fault)
        t.aside(
            "out of descriptors, accept fails at once on every pass while C's connection waits: the loop "
            "spins, and C waits with no answer and no end");
    else
        t.aside(
            "each connection too many was accepted with the spare given back for a moment, and closed: "
            "its client saw the end");
    end_by_interrupt(t, ricochet);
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
    // Y's line has to be there before X's reset. The order of the two in the batch follows the
    // order in which they became ready, and the guard matters only if X is dropped while its own
    // event is still to come. The other way round, palaver would drop X on X's own event and
    // nothing stale would be left.
    y.send("hi\n");
    suite::wait_unread(suite::chat_port, y.local_port(), 3);
    x.reset();
    suite::wait_gone(suite::chat_port, x.local_port());
    resume(t, palaver);
    t.aside(
        "one epoll_wait returns both: Y readable first, then X; relaying Y's line, the send to X "
        "(descriptor " +
        std::to_string(fd_x) + ") fails and X is dropped, its record released");
    // Y gets its own line back although the send to X failed in the same relay: one lost client
    // must not cut the round short for the others.
    y.expect(padded("user(" + std::to_string(fd_y) + ") hi\n", 1048));
    const bool closed = suite::wait_closed(palaver.pid(), fd_x, suite::patience(5s));
    // A second line, sent after the batch has been worked through, shows that palaver still serves
    // Y and has not just got out the first answer before going wrong.
    y.send("still here\n");
    const bool answered = y.expect(padded("user(" + std::to_string(fd_y) + ") still here\n", 1048));
    t.aside("X's event, later in the same batch, had been cleared: palaver passed over it");
    std::optional<suite::Exit> exit;
    r.seen = ending(palaver, 0ms, exit);
    // Any of three signs will do: palaver ended, for whatever reason, or X's descriptor is still
    // open, or Y's second line was not answered. A stale record need not end the program at once,
    // so an exit alone would be too little to look for.
    r.fault = exit.has_value() || !closed || !answered;
    if (exit) return y.reset();
    leave(t, palaver, y, fd_y);
    end_by_interrupt(t, palaver);
}

// A client's line and the end of its stream wait while the server is
// stopped, and the client resets: the write that answers the line fails
// with EPIPE and raises SIGPIPE.
void echo_sigpipe(Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    // Decides the form of the replies and also whether the program is given a port. For rebound it
    // is false: it is started without arguments on the chat port, and its six bytes \"hello\" with
    // a newline come back as they were sent.
    const bool blocks = program == "ricochet" || program == "canyon";  // each reply is a 1024-byte block
    const int* ports = program == "canyon" ? canyon_ports : sigpipe_ports;
    // For example, ricochet listens on 3623 with its guard and on 3624 without it, canyon on 3626
    // and 3627; a program that takes no port stays on the chat port in both runs.
    const int port = !blocks ? suite::chat_port : r.without ? ports[1] : ports[0];
    const std::string host = program == "canyon" ? "::1" : "127.0.0.1";
    Program server(t, r.settings, program, blocks ? arguments({std::to_string(port)}) : suite::Options{});
    if (!wait_until_listening(t, server, port)) return;
    expect_ignored(r, server, SIGPIPE, "SIGPIPE");
    // Taken while the server listens and has no client, so that falling back to this number later
    // means A's connection has been let go. The wait below tests for at most this many, not for
    // exactly as many, because a process on its way out has closed more than A's connection.
    const int idle = suite::open_descriptors(server.pid());
    Client a(t, "A", port, host);
    a.send("hello\n");
    // The whole first answer is taken, a block of 1024 bytes or the 6 bytes of the line, so that A
    // is known to be accepted and served before the server is stopped.
    a.receive(blocks ? 1024 : 6);
    if (!stop(t, server)) return;
    a.send("bye\n");
    // The end of the stream has to come before the reset. After a bare reset the first write fails
    // with ECONNRESET and raises nothing, as in parley's scene; on a connection whose peer had
    // already ended its stream it fails with EPIPE. This server writes once for the one line, so
    // that write has to be the one that raises SIGPIPE.
    a.shutdown_write();
    suite::wait_unread(port, a.local_port(), 4, true);
    a.reset();
    suite::wait_gone(port, a.local_port());
    resume(t, server);
    t.aside(program + " reads A's line and answers it with a write; A has ended its stream and then reset,");
    t.aside("so the write fails with EPIPE, which raises SIGPIPE");
    // Once the write has failed, the server closes A's connection and goes
    // on, or it has ended.
    suite::eventually(
        [&] { return !server.process().running() || suite::open_descriptors(server.pid()) <= idle; });
    std::optional<suite::Exit> exit;
    // A killed process can have its descriptors closed before it is seen to have ended, so a
    // server that still seems to run gets the time it may need on its way out. One that is already
    // gone is given up to 5 s for its exit to be collected.
    r.seen = ending(server, server.process().running() ? on_its_way_out() : suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return;
    r.seen = r.guard.program + " still runs after the write failed";
    // Running on is not the whole of what the guard promises: a second client connects and must
    // get its echo from the same process. Afterwards B ends its stream and waits for the server's
    // end, so that ^C finds no client connected.
    Client b(t, "B", port, host);
    b.send("after\n");
    b.expect(blocks ? padded("after\n", 1024) : "after\n");
    b.shutdown_write();
    b.receive(1);
    end_by_interrupt(t, server);
}

// A client half-closes: its child answers with the end of the stream,
// unless the parent still holds a copy of the connection.
void resound_parent_close(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    const int idle = suite::open_descriptors(resound.pid());
    Client a(t, "A", suite::chat_port);
    a.send("hello\n");
    a.expect("hello\n");
    const int busy = suite::open_descriptors(resound.pid());
    t.sync();
    t.event("resound's own descriptors with A's child at work: " + descriptor_table(resound.pid()));
    // The two sides must agree: without the guard the parent holds one descriptor more than when
    // idle, say 5 against 4, and with it the same number. This makes sure that strace skipped the
    // intended close before anything is concluded from what A sees.
    t.check((busy > idle) == r.without, r.without
                                            ? "the parent holds a copy of A's connection: the guard is gone"
                                            : "the parent holds no copy of A's connection");
    a.shutdown_write();
    a.receive(1, suite::patience(1s));
    // An empty list does mean that the child has ended: resound goes on ignoring SIGCHLD in this
    // run, so the kernel reaps the child and no zombie stays in the list.
    const bool child_gone = suite::eventually([&] { return children(resound.pid()).empty(); });
    t.sync();
    t.event(child_gone ? "A's child has ended (seen in /proc)" : "A's child is still there");
    // A missing end counts only once the child has gone. While the child still runs it may simply
    // not have closed yet, and the parent's copy could not be blamed.
    r.fault = child_gone && !a.saw_end();
    r.seen = a.saw_end() ? "A saw the end"
                         : "A waits for the end, its child gone, the parent holding the connection";
    if (r.fault) {
        t.aside(
            "the child closed its copy and ended, but the connection stays open while the parent's copy "
            "does");
        // The parent would go on holding the connection, and A would wait for an end that does not
        // come. The reset does away with the connection before resound is ended.
        a.reset();
    }
    end_by_interrupt(t, resound);
}

// A ring sent once doorbell has printed its process ID: blocked, it waits
// in the queue; while the block is still to come, it ends doorbell, as
// SIGRTMIN's default action does.
void doorbell_block(Run& r) {
    Transcript& t = r.t;
    Program doorbell(t, r.settings, "doorbell");
    if (!doorbell.wait_output("My pid ")) return (void)t.check(false, "doorbell prints its process ID");
    // The line comes before the block, so even a ring sent at once may beat
    // it on a busy machine: as it is, the ring goes once the block is there.
    const bool blocked =
        r.without ? suite::blocks_signal(doorbell.pid(), SIGRTMIN)
                  : suite::eventually([&] { return suite::blocks_signal(doorbell.pid(), SIGRTMIN); });
    t.sync();
    t.event(
        std::string("the tour rings: SIGRTMIN to ") + std::to_string(doorbell.pid()) + ", " +
        (blocked ? "which blocks it by now (SigBlk in /proc/PID/status)" : "which does not block it yet"));
    // In the run without the guard this has to fall within the 300 ms for which strace holds
    // doorbell in its write. That is why the mask was looked at just once above in that run:
    // waiting for the block would use up the gap the ring is meant to hit.
    kill(doorbell.pid(), SIGRTMIN);
    std::optional<suite::Exit> exit;
    suite::eventually(
        [&] {
            // Pending alone would not settle it: a signal that is not blocked can be seen pending
            // for a moment before its default action ends the process. Pending and blocked
            // together mean that it stays in the queue.
            return !doorbell.process().running() || (suite::pending_for_process(doorbell.pid(), SIGRTMIN) &&
                                                     suite::blocks_signal(doorbell.pid(), SIGRTMIN));
        },
        suite::patience(2s));
    r.seen = ending(doorbell, 0ms, exit);
    r.fault = exit && *exit == suite::killed_by(SIGRTMIN);
    if (exit) return;
    t.sync();
    t.event("the ring waits in doorbell's queue, blocked (ShdPnd and SigBlk in /proc/" +
            std::to_string(doorbell.pid()) + "/status)");
    r.seen = "the ring waits in the queue, blocked";
    end_by_interrupt(t, doorbell);
}

// A's line reaches its socket while parley, stopped, has not yet accepted
// it: the socket is armed only after it, so no notification comes for the
// line, and only the read right after the accept takes it.
void parley_read_after_accept(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    // Stopped before A connects, not after: the kernel completes the connection and takes in the
    // line on its own, while parley cannot yet accept. A client that connected first might have
    // been accepted and armed by the time its line came, and a notification would then announce
    // it.
    if (!stop(t, parley)) return;
    Client a(t, "A", suite::chat_port);
    a.send("early\n");
    suite::wait_unread(suite::chat_port, a.local_port(), 6);
    resume(t, parley);
    t.aside("A's line came before parley accepted and armed its socket: no notification will name it");
    // The number is written out because parley is stopped when A connects and there is no accepted
    // descriptor to look up. 0, 1, 2 and the listener take the first four, so the first client
    // gets 4.
    const std::string head = "user name (4) ";
    const std::string got = a.receive(head.size() + 6, suite::patience(1s));
    r.fault = got.empty();
    r.seen = got.empty() ? "nothing came for A's early line in 1 s" : "A's early line came back at once";
    if (r.fault) {
        t.aside("the line waits in A's socket until A sends again and that raises a notification");
        // The new line raises the notification that the early one lacked. The read it leads to
        // takes both lines together, so they come back as one message under a single head.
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
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    if (!stop(t, parley)) return;
    // The limit counts every signal queued for this user on the machine;
    // parley passes over those that another process sends.
    const long queued = suite::queued_signals(parley.pid());
    // Room for three more signals than are queued now: with 2 queued the limit is 5, and a
    // negative count is treated as 0 and gives 3. A low limit lets a few signals fill the queue,
    // where the usual one could take thousands.
    const auto limit = static_cast<rlim_t>(std::max(0L, queued) + 3);
    const rlimit few_more{limit, limit};
    prlimit(parley.pid(), RLIMIT_SIGPENDING, &few_more, nullptr);
    // Other processes of this user may take their signals meanwhile and
    // make room again: then A's line is announced after all, and the tour
    // fills the queue once more for the next one.
    std::string lines;
    bool sigio = false;
    // Five tries at most, each with a fresh filling and a line of its own. If SIGIO waits after
    // the first, the rest are not made.
    for (int tries = 0; tries < 5 && !sigio; ++tries) {
        // Counts what the queue took. sigqueue fails once the limit is reached, which ends the
        // loop; 3000 bounds it in case room keeps being made or the lowered limit did not take
        // hold.
        int sent = 0;
        while (sent < 3000 && sigqueue(parley.pid(), SIGRTMIN, sigval{}) == 0) ++sent;
        t.sync();
        t.event("the tour fills parley's queue of real-time signals: its limit made " +
                std::to_string(limit) + " (prlimit), and the tour queues " + std::to_string(sent) +
                " SIGRTMIN to it");
        const std::string line = "hello " + std::to_string(tries + 1) + "\n";
        a.send(line);
        lines += line;
        // Waits for the sum of all tries, since the stopped parley reads nothing in between: 8
        // bytes after \"hello 1\" with its newline, 16 after the second line. Looking for SIGIO
        // before the line has arrived would find nothing and cost a try.
        suite::wait_unread(suite::chat_port, a.local_port(), static_cast<long>(lines.size()));
        sigio = suite::pending_for_process(parley.pid(), SIGIO);
    }
    t.sync();
    t.event(sigio ? "A's line raised no SIGRTMIN: SIGIO waits instead (ShdPnd in /proc/PID/status)"
                  : "no SIGIO waits for parley");
    t.check(sigio, "the queue overflowed into SIGIO", suite::signal_status(parley.pid()));
    resume(t, parley);
    t.aside(
        "SIGIO is blocked too, so its default action does not end parley: sigwaitinfo takes it, and the "
        "sweep accepts and reads everything that waits");
    // SIGIO comes before SIGRTMIN: the sweep's one read takes every line.
    const bool relayed = a.expect("user name (" + std::to_string(fd_a) + ") " + lines);
    std::optional<suite::Exit> exit;
    r.seen = relayed ? "A's line, announced by no notification, was found by the sweep"
                     : ending(parley, 0ms, exit);
    // Judged by whether the lines came back, not by an exit: if they did, ending() is not even
    // called and the exit stays empty. If they did not, r.seen tells what had become of parley.
    r.fault = !relayed;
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
    options.limits = {{RLIMIT_NOFILE, 6}};  // 0, 1, 2, the listener and two clients
    Program parley(t, r.settings, "parley", options);
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    Client c(t, "C", suite::chat_port);
    // This has to come before A leaves. The error line shows that C's notification has been taken
    // and its accept has failed; had A left earlier, C would have been accepted in the ordinary
    // way, and the scene would show nothing about the guard.
    t.check(parley.wait_errors("accept error : Too many open files\n"), "parley cannot accept C: EMFILE");
    c.send("let me in\n");
    t.aside(
        "C waits in the listener's queue: its notification has been taken, and a full queue would take "
        "no more connections that could announce it");
    a.close();  // its descriptor goes to C at once
    t.aside("A's leaving frees a descriptor, and parley accepts every connection that waits");
    // C's line is expected under A's number because a new descriptor gets the lowest one free:
    // with A on 4 and B on 5, A's leaving frees 4 and C is accepted on it. For the same reason C
    // is later seen off under fd_a.
    const std::string relayed = "user name (" + std::to_string(fd_a) + ") let me in\n";
    const bool in = c.expect(relayed);
    b.expect(relayed);
    r.fault = !in;
    r.seen = in ? "C was let in as soon as A had left" : "C was not let in";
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
    // Longer than one read and shorter than two: the first takes 1024 bytes and is full, the
    // second the remaining 476. The full read is what tells parley to read again at once, and what
    // strace's rule for this guard looks for.
    const std::string paste(1500, 'x');
    const std::string head = "user name (" + std::to_string(fd_a) + ") ";
    a.send(paste);
    a.expect(head + paste.substr(0, 1024));
    const std::string rest = a.receive(head.size() + 476, suite::patience(1s));
    r.fault = rest.empty();
    r.seen =
        rest.empty() ? "the rest of the paste did not come in 1 s" : "the rest of the paste came at once";
    if (r.fault) {
        t.aside(
            "the paste raised one notification, and it has been taken: the other 476 bytes wait for A's "
            "next");
        // The notification for this short line makes parley read again, and that read finds the
        // rest in front of it: 476 and 2 bytes come as one message of 478 under a single head.
        a.send("!\n");
        a.expect(head + paste.substr(1024) + "!\n");
    }
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

// abacus to its end; the late run's workers all take the lock after the broadcast.
void abacus_late(Run& r) {
    Transcript& t = r.t;
    suite::Options options;
    // Nothing is taken away in this run. The preload library makes the awkward order of events
    // happen, every worker after the broadcast, and the predicate stays in place, so abacus is
    // expected to succeed both times.
    if (r.without) options = suite::with_faults(r.guard.preload);
    const auto began = Clock::now();
    Program abacus(t, r.settings, "abacus", options);
    if (!abacus.started()) return;
    std::optional<suite::Exit> exit;
    r.seen = ending(abacus, suite::patience(10s), exit);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto lines = abacus.output_lines();
    // The result has to be the last line of the output and match in full. 0 to 99 add up to 99 *
    // 100 / 2 = 4950; no output at all counts as a missing sum.
    const bool sum = !lines.empty() && lines.back() == "SUM (0-99) : 4950";
    // All three are required: abacus ended within the 10 s, with status 0, and printed the sum. A
    // worker that waits for ever leaves the exit empty, which is the fault the guard is there to
    // prevent.
    r.fault = !(exit && *exit == suite::exited(0) && sum);
    char text[96];
    std::snprintf(text, sizeof text, ", SUM (0-99) : 4950 %s, after %.2f s", sum ? "printed" : "missing",
                  seconds);
    r.seen += text;
    if (r.without) {
        // Shows that the delay took hold. Each new thread is held back 200 ms, so a shorter run
        // would mean that the library was not at work and that a correct sum proves nothing about
        // late workers.
        t.check(seconds >= 0.2, "the workers came late (the run takes at least 0.2 s)", r.seen);
        t.aside("each worker took the lock after the broadcast, found started true and never waited:");
        t.aside(
            "with a bare pthread_cond_wait it would have waited for a broadcast long gone, and abacus never "
            "ended");
    }
}
// ---------------------------------------------------------------- the table

// A guard that ignores a signal, taken away alike everywhere: strace skips
// the program's signal(SIG, SIG_IGN).
Guard skipping_sig_ign(int signal, Guard g) {
    // Knows two signals: anything but SIGPIPE is named SIGCHLD here, so a guard on a third signal
    // needs its name added first, or the pattern would match the wrong call.
    const std::string name = signal == SIGPIPE ? "SIGPIPE" : "SIGCHLD";
    g.way = Way::inject;
    g.how = "strace skips signal(" + name + ", SIG_IGN): the call returns 0 and changes nothing";
    g.syscall = "rt_sigaction";
    // For SIGPIPE this gives \"(SIGPIPE, {sa_handler=SIG_IGN\", the start of the arguments as
    // strace prints them. The handler is part of it so that another rt_sigaction for the same
    // signal, one that sets or restores a different action, is left alone.
    g.pattern = "(" + name + ", {sa_handler=SIG_IGN";
    // The program is told that its call succeeded and goes on, while the signal keeps its default
    // action. That is why the scenes also look at the running process with expect_ignored, and do
    // not go by the call's result.
    g.action = "retval=0";
    return g;
}

}  // namespace

// Way::inject entries name the system call, the text that picks it out and what strace does to it;
// where one call among many alike is meant, .after gives text that comes before it. For
// reads-in-a-row that is \") = 1024\", so of the paste's two reads the second is hit. Way::kept
// entries may still have a scene, which then shows the guard at work. Way::later entries have
// none, and .how says what stands in the way.
const std::vector<Guard>& guards() {
    // Fields are named in the order in which Guard declares them, as C++ requires of designated
    // initializers, and those left out keep their defaults. An entry given to skipping_sig_ign
    // leaves out the way, how, syscall, pattern and action, which that function sets over whatever
    // was there.
    static const std::vector<Guard> all = {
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
         .way = Way::kept,
         .how =
             "one sigprocmask blocks SIGIO together with SIGRTMIN: skipping it would unblock both, and the "
             "first notification would end parley, which is not this guard's fault",
         .scene = parley_sigio_sweep,
         .survives = "the line that raised SIGIO instead of a notification is relayed",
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
         .probe_client = true,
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
         .probe_client = true,
         .probe_send = std::string(1500, 'x'),
         .scene = parley_reads_in_a_row,
         .survives = "both parts of the paste go out at once",
         .fails = "the rest of the paste waits for the client's next notification",
         .source = "chat/parley.cpp"},
        {.program = "parley",
         .name = "admit-waiting",
         .prevents = "after EMFILE, the connections left in a full queue are never taken",
         .way = Way::kept,
         .how = "no call to skip: it is a flag that main checks after each notification",
         .scene = parley_admit_waiting,
         .survives = "the connection that waited is let in once a client leaves",
         .source = "chat/parley.cpp"},
        {.program = "parley",
         .name = "nodelay",
         .prevents = "a message to a client that is not sending waits up to 40 ms",
         .way = Way::later,
         .how =
             "with setsockopt skipped, the tour could not yet make a client's delayed acknowledgement hold a "
             "message back on the loopback, where the kernel acknowledges at once",
         .source = "chat/parley.cpp"},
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
        {.program = "ricochet",
         .name = "spare-descriptor",
         .prevents =
             "out of descriptors, accept fails on every pass: the loop spins and the client waits with "
             "no answer",
         .way = Way::inject,
         .how = "strace makes its open of /dev/null for the spare fail with EMFILE",
         .syscall = "openat",
         .pattern = "\"/dev/null\", O_RDONLY",
         .action = "error=EMFILE",
         .probe_args = {std::to_string(spare_ports[2])},
         .scene = ricochet_spare,
         .survives = "each client too many sees the end at once",
         .fails = "the accept loop spins, and the client gets no end",
         .source = "echo/ricochet.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "ricochet",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends ricochet with SIGPIPE",
                                   .probe_args = {std::to_string(sigpipe_ports[2])},
                                   .scene = echo_sigpipe,
                                   .survives = "ricochet survives and serves the next client",
                                   .fails = "ricochet is killed by signal 13 (SIGPIPE)",
                                   .source = "echo/ricochet.cpp"}),
        {.program = "rebound",
         .name = "detached",
         .prevents = "each connection leaves a thread's stack behind, never freed",
         .way = Way::kept,
         .how = "pthread_detach is no system call: strace cannot skip it, and the preload library does not "
                "reach it",
         .source = "echo/rebound.cpp"},
        skipping_sig_ign(
            SIGPIPE,
            {.program = "rebound",
             .name = "sigpipe",
             .prevents =
                 "a write to a client that has gone ends rebound, every connection with it, with SIGPIPE",
             .scene = echo_sigpipe,
             .survives = "rebound survives and serves the next client",
             .fails = "rebound is killed by signal 13 (SIGPIPE)",
             .source = "echo/rebound.cpp"}),
        skipping_sig_ign(SIGCHLD, {.program = "resound",
                                   .name = "sigchld",
                                   .prevents = "every child that ends stays a zombie",
                                   .scene = resound_sigchld,
                                   .survives = "no zombie: the kernel reaps each child",
                                   .fails = "the children stay zombies",
                                   .source = "echo/resound.cpp"}),
        {.program = "resound",
         .name = "parent-close",
         .prevents = "the client never sees the end: the parent holds a copy of its connection",
         .way = Way::inject,
         .how = "strace skips the parent's close of the connection after the fork: it returns 0 and closes "
                "nothing",
         .syscall = "close",
         .pattern = "close(",
         .action = "retval=0",
         .after = " accept(",
         .traced = "accept",
         .probe_client = true,
         .scene = resound_parent_close,
         .survives = "the client sees the end once its child has closed the connection",
         .fails = "the client never sees the end; the parent holds the connection",
         .source = "echo/resound.cpp"},
        {.program = "resound",
         .name = "child-close-listener",
         .prevents = "once the parent is gone, new clients wait in a queue nobody reads",
         .way = Way::later,
         .how =
             "strace counts each process's calls from its own start, and the child's close of the listener "
             "has the number of one of the loader's in the parent",
         .source = "echo/resound.cpp"},
        {.program = "resound",
         .name = "sigpipe",
         .prevents = "a write to a client that has gone ends its child with SIGPIPE",
         .way = Way::kept,
         .how =
             "the child would die of SIGPIPE instead of ending, and the parent, which ignores SIGCHLD, never "
             "learns how: there is nothing to see but in a trace",
         .source = "echo/resound.cpp"},
        {.program = "doorbell",
         .name = "block",
         .prevents =
             "a ring that comes before SIGRTMIN is blocked ends doorbell, as the signal's default action "
             "does",
         .way = Way::inject,
         .how = "strace holds doorbell back 300 ms on its way out of the write of its process ID line, so "
                "that the ring the tour sends on seeing that line comes before the block: the race its page "
                "names, provoked",
         .syscall = "write",
         .pattern = "\"My pid ",
         .action = "delay_exit=300000",
         .scene = doorbell_block,
         .survives = "the ring waits in the queue for sigwaitinfo",
         .fails = "doorbell is killed by SIGRTMIN",
         .source = "concurrency/doorbell.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "canyon",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends canyon with SIGPIPE",
                                   .probe_args = {std::to_string(canyon_ports[2])},
                                   .scene = echo_sigpipe,
                                   .survives = "canyon survives and serves the next client",
                                   .fails = "canyon is killed by signal 13 (SIGPIPE)",
                                   .source = "inet6/canyon.cpp"}),
        {.program = "holler",
         .name = "sigpipe",
         .prevents = "a frame written after the server has closed and reset ends holler with SIGPIPE",
         .way = Way::later,
         .how = "holler's scene needs its server behind a relay on a link-local address",
         .source = "inet6/holler.cpp"},
        {.program = "porter",
         .name = "sigpipe",
         .prevents = "a write to a client that has gone ends porter by a signal instead of with status 1",
         .way = Way::later,
         .how = "porter runs under xinetd, and the tour does not yet trace xinetd's children for it",
         .source = "echo/porter.cpp"},
        {.program = "porter",
         .name = "nodelay",
         .prevents = "the second, short write of a 1024-byte line waits up to 40 ms",
         .way = Way::later,
         .how = "porter runs under xinetd, and the tour does not yet trace xinetd's children for it",
         .source = "echo/porter.cpp"},
        {.program = "abacus",
         .name = "predicate",
         .prevents = "a worker that arrives after the broadcast waits for it for ever",
         .way = Way::preload,
         .how = "the predicate is a loop condition that nothing at run time can take away; the harness's "
                "preload library holds each new thread back 200 ms, so that every worker comes after the "
                "broadcast, and abacus still works: that is what the predicate is for",
         .preload = {"FAULT_PTHREAD_CREATE_DELAY_MS=200"},
         .scene = abacus_late,
         .survives = "abacus prints SUM (0-99) : 4950",
         .source = "concurrency/abacus.cpp"},
    };
    // The table is built on the first call and lives until the program ends, so references and
    // pointers to its entries stay good; being const, it cannot be changed by a caller.
    return all;
}

}  // namespace tour
