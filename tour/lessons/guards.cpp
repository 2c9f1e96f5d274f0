#include <sys/socket.h>
#include <netinet/tcp.h>
#include <poll.h>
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
constexpr int sigpipe_ports[3] = {3623, 3624, 3625};
constexpr int canyon_ports[3] = {3626, 3627, 3628};
constexpr int chorus_ports[3] = {3629, 3630, 3631};
constexpr int canvass_ports[3] = {3632, 3633, 3634};
constexpr int carillon_ports[3] = {3635, 3636, 3637};
constexpr int slow_reader_ports[2] = {3638, 3639};  // chorus's and canvass's
constexpr int porter_ports[3] = {3640, 3641, 3642};
constexpr int porter_nodelay_ports[2] = {3643, 3644};
constexpr int holler_ports[3] = {3645, 3646, 3647};
// ---------------------------------------------------------------- the scenes

// B resets while parley, stopped, has A's long paste waiting: parley's two
// reads of it each write to B; the first write fails with ECONNRESET, the
// second with EPIPE, and raises SIGPIPE.
void parley_sigpipe(Run& r) {
    Transcript& t = r.t;
    Program parley(t, r.settings, "parley");
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    expect_ignored(r, parley, SIGPIPE, "SIGPIPE");
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    if (!stop(t, parley)) return;
    const std::string paste(1500, 'x');
    a.send(paste);
    suite::wait_unread(suite::chat_port, a.local_port(), 1500);
    b.reset();
    suite::wait_gone(suite::chat_port, b.local_port());
    resume(t, parley);
    t.aside("parley reads A's paste in two reads, 1024 and 476 bytes, and writes each to A and to B;");
    t.aside(
        "B has gone: the first write to it fails with ECONNRESET, the second with EPIPE and raises SIGPIPE");
    const std::string head = "user name (" + std::to_string(fd_a) + ") ";
    a.expect(head + paste.substr(0, 1024));
    a.expect(head + paste.substr(1024));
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
        int zombies = 0;
        return static_cast<int>(children(resound.pid(), &zombies).size()) == zombies;
    });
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
    r.fault = zombies > 0;
    r.seen = std::to_string(zombies) + " zombie" + (zombies == 1 ? "" : "s") + " after two clients";
    if (r.fault)
        t.aside("nobody waits for them: each zombie keeps its process ID and entry until resound ends");
    end_by_interrupt(t, resound);
}

// The descriptor on which the server holds the connection from the client
// at `client_port` to its `port`, found by the socket's inode; -1 for none.
int accepted_on(pid_t server, int port, int client_port) {
    const auto socket = suite::tcp_socket(port, client_port);
    if (!socket) return -1;
    for (const auto& [inode, fd] : suite::socket_descriptors(server))
        if (inode == socket->inode) return fd;
    return -1;
}

// Descriptors for one client beside the spare; then one client more than
// fit, B, and another, C, each of which sends a line. Every client stays
// connected until the tour closes it, so each descriptor's client is known.
// Each run has a port of its own: a connection that ricochet closed first
// waits out its end on ricochet's port, which a new listener without
// SO_REUSEADDR cannot take meanwhile.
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
    for (int fd : suite::descriptors(ricochet.pid()))
        spare = spare || (fd > 2 && suite::descriptor_kind(ricochet.pid(), fd) == "/dev/null");
    t.check(spare != r.without,
            r.without ? "no spare descriptor: the guard is gone" : "a spare descriptor on /dev/null");
    auto errors = [&] {
        int n = 0;
        for (const auto& line : ricochet.output_lines()) n += line == "Accept Error 24";
        return n;
    };
    auto where = [&](Client& c) {
        const int fd = accepted_on(ricochet.pid(), port, c.local_port());
        t.sync();
        t.event(c.name() + "'s connection: " +
                (fd < 0 ? "no descriptor of ricochet's holds it" : "ricochet holds it on descriptor " +
                                                                       std::to_string(fd)));
        return fd;
    };
    Client a(t, "A", port);
    a.send("hello\n");
    a.expect(padded("hello\n", 1024));
    const int fd_a = where(a);
    // B's turn, then C's: C connects once B has had its answer, or its end.
    std::optional<Client> b, c;
    std::string facts, c_got;
    int fd_b = -1, ended = 0;
    for (auto* slot : {&b, &c}) {
        Client* x = &slot->emplace(t, slot == &b ? "B" : "C", port);
        const int before = errors();
        const auto began = Clock::now();
        x->send("hello from " + x->name() + "\n");
        const std::string got = x->receive(1024, suite::patience(1s));
        if (slot == &c) c_got = got;
        ended += x->saw_end() ? 1 : 0;
        // As it is, the line for the connection turned away comes with its end.
        if (x->saw_end()) waited(t, ricochet.wait_output("Accept Error 24\n", suite::patience(2s), before + 1),
                                 "ricochet prints \"Accept Error 24\" for " + x->name());
        const int fd = x->saw_end() ? -1 : where(*x);
        if (slot == &b) fd_b = fd;
        if (fd >= 0) facts += (facts.empty() ? "" : "; ") + x->name() + " held on descriptor " + std::to_string(fd);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        char text[200];
        std::snprintf(text, sizeof text, "%s sent a line and in %.1f s got %s; ricochet printed \"Accept Error 24\" %d time%s",
                      x->name().c_str(), seconds,
                      x->saw_end() ? "the end" : got.empty() ? "nothing back and no end" : "its echo",
                      errors() - before, errors() - before == 1 ? "" : "s");
        t.sync();
        t.event(text);
        facts += (facts.empty() ? "" : "; ") + std::string(text);
        if (slot == &b && fd >= 0)
            t.aside(
                "B was taken, on the last descriptor free: from then on every pass's accept fails at once, "
                "whether a connection waits or not, and says so");
    }
    const int fd_c = accepted_on(ricochet.pid(), port, c->local_port());
    // Without the spare: A and B are held, C is never accepted and has no
    // answer for its line, and the loop printed its error over and over.
    r.fault = fd_a >= 0 && fd_b >= 0 && fd_c < 0 && !c->saw_end() && c_got.empty() && errors() > 10;
    r.seen = "A held on descriptor " + std::to_string(fd_a) + "; " + facts;
    if (r.fault)
        t.aside(
            "out of descriptors, accept fails at once on every pass while C's connection waits: the loop "
            "spins, and C's line waits with no answer and no end");
    else if (ended == 2)
        t.aside(
            "each connection too many was accepted with the spare given back for a moment, and closed: "
            "its client saw the end");
    c->close();
    b->close();
    a.close();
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

// A client's line and the end of its stream wait while the server is
// stopped, and the client resets: the write that answers the line fails
// with EPIPE and raises SIGPIPE.
void echo_sigpipe(Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const bool blocks = program == "ricochet" || program == "canyon";  // each reply is a 1024-byte block
    const int* ports = program == "canyon"     ? canyon_ports
                       : program == "canvass"  ? canvass_ports
                       : program == "carillon" ? carillon_ports
                       : program == "ricochet" ? sigpipe_ports
                                               : nullptr;  // on port 3600
    const int port = !ports ? suite::chat_port : r.without ? ports[1] : ports[0];
    const std::string host = program == "canyon" ? "::1" : "127.0.0.1";
    Program server(t, r.settings, program, ports ? arguments({std::to_string(port)}) : suite::Options{});
    if (!wait_until_listening(t, server, port)) return;
    expect_ignored(r, server, SIGPIPE, "SIGPIPE");
    const int idle = suite::open_descriptors(server.pid());
    Client a(t, "A", port, host);
    a.send("hello\n");
    a.receive(blocks ? 1024 : 6);
    if (!stop(t, server)) return;
    a.send("bye\n");
    a.shutdown_write();
    waited(t, suite::wait_unread(port, a.local_port(), 4, true), "A's line and end wait unread in " + program);
    a.reset();
    suite::wait_gone(port, a.local_port());
    resume(t, server);
    t.aside(program + " reads A's line and answers it with a write; A has ended its stream and then reset,");
    t.aside("so the write fails with EPIPE, which raises SIGPIPE");
    // Once the write has failed, the server closes A's connection and goes
    // on, or it has ended.
    waited(t, suite::eventually([&] {
               return !server.process().running() || suite::open_descriptors(server.pid()) <= idle;
           }),
           program + " lets go of A's connection");
    std::optional<suite::Exit> exit;
    r.seen = ending(server, server.process().running() ? on_its_way_out() : suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return;
    r.seen = r.guard.program + " still runs, with A's connection closed";
    Client b(t, "B", port, host);
    b.send("after\n");
    if (b.expect(blocks ? padded("after\n", 1024) : "after\n")) r.seen += ", and echoes B's line";
    b.shutdown_write();
    b.receive(1);
    end_by_interrupt(t, server);
}

// The same for a server whose children serve: A's child, stopped, has A's
// line and end waiting when A resets; its write fails with EPIPE, which
// raises SIGPIPE. How the child ends, if it does, strace's log says.
void echo_child_sigpipe(Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const bool pool = program == "chorus";  // its workers outlive their clients
    const bool activated = r.guard.activated;  // a super-server starts one for each connection
    const int* ports = pool ? chorus_ports : activated ? porter_ports : nullptr;
    const int port = ports ? ports[r.without ? 1 : 0] : suite::chat_port;
    if (activated && super_server().empty())
        return (void)t.check(false, "systemd-socket-activate, which starts " + program + " (apt-get install systemd)");
    Program server(t, r.settings, activated ? "systemd-socket-activate" : program,
                   activated ? super_server_options(r.settings, program, port)
                   : pool    ? arguments({std::to_string(port)})
                             : suite::Options{},
                   activated ? super_server() : "");
    if (!wait_until_listening(t, server, port)) return;
    if (!activated) expect_ignored(r, server, SIGPIPE, "SIGPIPE");
    Client a(t, "A", port);
    a.send("hello\n");
    a.receive(6);
    pid_t child = 0;
    int fd = -1;
    for (pid_t kid : suite::process_tree(server.pid()))
        if (kid != server.pid() && (fd = accepted_on(kid, port, a.local_port())) >= 0) {
            child = kid;
            break;
        }
    const std::string who = (pool ? "A's worker" : activated ? "A's " + program : "A's child") + " (pid " +
                            std::to_string(child) + ")";
    if (!t.check(child > 0, program + "'s process that serves A is found")) return;
    if (activated) expect_ignored(r, child, who, SIGPIPE, "SIGPIPE");
    if (!stop(t, child, who)) return;
    a.send("bye\n");
    a.shutdown_write();
    waited(t, suite::wait_unread(port, a.local_port(), 4, true), "A's line and end wait unread in " + who);
    a.reset();
    suite::wait_gone(port, a.local_port());
    t.sync();
    t.event("the tour lets " + who + " go on (SIGCONT)");
    kill(child, SIGCONT);
    t.aside(who + " reads A's line and answers it with a write; A has ended its stream and then reset,");
    t.aside("so the write fails with EPIPE, which raises SIGPIPE");
    // The write has failed once the child has let go of A's connection, by closing it or by ending.
    waited(t, suite::eventually([&] { return !suite::holds(child, fd) || !traced_end(server, child).empty(); }),
           who + " lets go of A's connection");
    // A process that ends by a signal has "killed by" in the log; the tracer
    // is quiet about one that exits.
    std::string end;
    suite::eventually(
        [&] { return !(end = traced_end(server, child)).empty() || suite::process_state(child) == 0; },
        pool ? suite::patience(500ms) : suite::patience(5s));
    if (end.empty() && suite::process_state(child) == 0) end = "has ended, by no signal (none in strace's log)";
    t.sync();
    t.event(who + (end.empty() ? " still runs" : " " + end) + " (strace's log of the run, and /proc)");
    r.fault = end == "killed by SIGPIPE";
    r.seen = who + (end.empty() ? " still runs, A's connection closed" : " " + end);
    if (activated) {
        const std::string said = server.process().errors();
        const size_t at = said.find("Child " + std::to_string(child) + " died");
        t.sync();
        t.event("systemd-socket-activate says: " +
                (at == std::string::npos ? std::string("nothing of it yet") : said.substr(at, said.find('\n', at) - at)));
    }
    if (!pool) return (void)end_by_interrupt(t, server);
    // The pool's parent takes ^C, ends every worker and then itself with status 0.
    const suite::Exit got = server.end_by_interrupt();
    t.check(got == suite::exited(0), "chorus ends with status 0 after ^C", got.describe());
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
    t.check((busy > idle) == r.without, r.without
                                            ? "the parent holds a copy of A's connection: the guard is gone"
                                            : "the parent holds no copy of A's connection");
    a.shutdown_write();
    a.receive(1, suite::patience(1s));
    const bool child_gone = suite::eventually([&] { return children(resound.pid()).empty(); });
    t.sync();
    t.event(child_gone ? "A's child has ended (seen in /proc)" : "A's child is still there");
    r.fault = child_gone && !a.saw_end();
    r.seen = a.saw_end() ? "A saw the end"
                         : "A waits for the end, its child gone, the parent holding the connection";
    if (r.fault) {
        t.aside(
            "the child closed its copy and ended, but the connection stays open while the parent's copy "
            "does");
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
    kill(doorbell.pid(), SIGRTMIN);
    std::optional<suite::Exit> exit;
    suite::eventually(
        [&] {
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
    if (!stop(t, parley)) return;
    Client a(t, "A", suite::chat_port);
    a.send("early\n");
    suite::wait_unread(suite::chat_port, a.local_port(), 6);
    resume(t, parley);
    t.aside("A's line came before parley accepted and armed its socket: no notification will name it");
    const std::string head = "user name (4) ";
    const std::string got = a.receive(head.size() + 6, suite::patience(1s));
    r.fault = got.empty();
    r.seen = got.empty() ? "nothing came for A's early line in 1 s" : "A's early line came back at once";
    if (r.fault) {
        t.aside("the line waits in A's socket until A sends again and that raises a notification");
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
    const auto limit = static_cast<rlim_t>(std::max(0L, queued) + 3);
    const rlimit few_more{limit, limit};
    prlimit(parley.pid(), RLIMIT_SIGPENDING, &few_more, nullptr);
    // Other processes of this user may take their signals meanwhile and
    // make room again: then A's line is announced after all, and the tour
    // fills the queue once more for the next one.
    std::string lines;
    bool sigio = false;
    for (int tries = 0; tries < 5 && !sigio; ++tries) {
        int sent = 0;
        while (sent < 3000 && sigqueue(parley.pid(), SIGRTMIN, sigval{}) == 0) ++sent;
        t.sync();
        t.event("the tour fills parley's queue of real-time signals: its limit made " +
                std::to_string(limit) + " (prlimit), and the tour queues " + std::to_string(sent) +
                " SIGRTMIN to it");
        const std::string line = "hello " + std::to_string(tries + 1) + "\n";
        a.send(line);
        lines += line;
        suite::wait_unread(suite::chat_port, a.local_port(), static_cast<long>(lines.size()));
        sigio = suite::pending_for_process(parley.pid(), SIGIO);
    }
    t.sync();
    t.event(sigio ? "A's line raised no SIGRTMIN: SIGIO waits instead (ShdPnd in /proc/PID/status)"
                  : "no SIGIO waits for parley");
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
    const bool relayed = a.receive(relay.size()) == relay;
    std::optional<suite::Exit> exit;
    r.seen = relayed ? "A's line, announced by no notification, was found by the sweep"
                     : ending(parley, suite::patience(5s), exit);
    r.fault = !relayed;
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
    options.limits = {{RLIMIT_NOFILE, 6}};  // 0, 1, 2, the listener and two clients
    Program parley(t, r.settings, "parley", options);
    if (!wait_until_listening(t, parley, suite::chat_port)) return;
    auto known = suite::descriptors(parley.pid());
    Client a(t, "A", suite::chat_port);
    const int fd_a = wait_accepted(t, parley, known, "A");
    Client b(t, "B", suite::chat_port);
    const int fd_b = wait_accepted(t, parley, known, "B");
    Client c(t, "C", suite::chat_port);
    t.check(parley.wait_errors("accept error : Too many open files\n"), "parley cannot accept C: EMFILE");
    c.send("let me in\n");
    t.aside(
        "C waits in the listener's queue: its notification has been taken, and a full queue would take "
        "no more connections that could announce it");
    a.close();  // its descriptor goes to C at once
    t.aside("A's leaving frees a descriptor, and parley accepts every connection that waits");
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
        a.send("!\n");
        a.expect(head + paste.substr(1024) + "!\n");
    }
    leave(t, parley, a, fd_a);
    end_by_interrupt(t, parley);
}

// Y's line waits while X ends its stream and then resets, X's socket in
// palaver becoming readable after Y's: the frame for Y's line goes to X
// first, and that send fails with EPIPE, which raises SIGPIPE unless the
// send says MSG_NOSIGNAL.
void palaver_sigpipe(Run& r) {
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
    waited(t, suite::wait_unread(suite::chat_port, y.local_port(), 3), "Y's line waits unread in palaver");
    x.shutdown_write();
    waited(t, suite::wait_unread(suite::chat_port, x.local_port(), 0, true), "X's end waits unread in palaver");
    x.reset();
    suite::wait_gone(suite::chat_port, x.local_port());
    resume(t, palaver);
    t.aside("palaver relays Y's line to every client, X (descriptor " + std::to_string(fd_x) +
            ") first: X has ended its stream and reset, so that send fails with EPIPE");
    const std::string frame = padded("user(" + std::to_string(fd_y) + ") hi\n", 1048);
    const bool relayed = y.receive(frame.size(), suite::patience(2s)) == frame;
    suite::eventually([&] { return !palaver.process().running() || !suite::holds(palaver.pid(), fd_x); });
    std::optional<suite::Exit> exit;
    r.seen = ending(palaver, on_its_way_out(), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return y.reset();
    r.seen = std::string("palaver still runs after the send to X failed; Y ") +
             (relayed ? "got its frame" : "did not get its frame");
    leave(t, palaver, y, fd_y);
    end_by_interrupt(t, palaver);
}

// S never reads; R sends line after line and reads every frame back. Once
// S's socket is full, palaver drops S and goes on relaying to R; a send
// that waits for room instead holds palaver, and R's frames stop.
void palaver_slow_reader(Run& r) {
    Transcript& t = r.t;
    constexpr int lines = 5000;
    Program palaver(t, r.settings, "palaver");
    if (!wait_until_listening(t, palaver, suite::chat_port)) return;
    auto known = suite::descriptors(palaver.pid());
    // S's socket is made small before it connects, so that a few frames fill it.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto to = suite::parse_address("127.0.0.1", suite::chat_port);
    if (!t.check(connect(s, to->get(), to->length) == 0, "S connects")) return (void)::close(s);
    suite::Connection s_held_here(s);  // closed when the scene ends
    const int fd_s = suite::new_descriptor(palaver.pid(), known, suite::patience(5s));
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
    const std::string head = "user(" + std::to_string(fd_r) + ") ";
    int relayed = 0;
    for (; relayed < lines; ++relayed) {
        const std::string line = "line " + std::to_string(relayed + 1) + "\n";
        if (!rd.send(line)) break;
        if (rd.read_up_to(1048, suite::patience(1s)).data != padded(head + line, 1048)) break;
    }
    const bool s_held = suite::holds(palaver.pid(), fd_s);
    const bool in_send = suite::current_syscall(palaver.pid()) == 44;  // sendto, where send goes
    t.sync();
    t.event("R got " + std::to_string(relayed) + " of those " + std::to_string(lines) + " frames; palaver " +
            (s_held ? "still holds S" : "has dropped S (descriptor " + std::to_string(fd_s) + " closed)") +
            (in_send ? ", and waits in a send (/proc/PID/syscall)" : ""));
    r.fault = relayed < lines && s_held;
    r.seen = "R got " + std::to_string(relayed) + " of " + std::to_string(lines) + " frames; S " +
             (s_held ? "still held" : "dropped") + (in_send ? ", palaver waiting in a send" : "");
    if (r.fault) {
        t.aside("palaver waits for room in S's socket, which S never makes: nobody gets anything any more");
        return;  // the interrupt that ends the run ends it where it waits
    }
    rd.close();
    waited(t, suite::wait_closed(palaver.pid(), fd_r, suite::patience(5s)), "palaver closes R's descriptor");
    end_by_interrupt(t, palaver);
}

// Ten clients take turns, fifty lines in all, each relayed to all ten; for
// each of the 500 deliveries, the time from the line's send to the relayed
// message's arrival. A client that only listens delays its acknowledgement,
// and with Nagle's algorithm the next small message to it waits for that.
void chat_nodelay(Run& r) {
    Transcript& t = r.t;
    constexpr int crowd = 10, turns = 50;
    const std::string& program = r.guard.program;
    const bool framed = program == "palaver";
    Program server(t, r.settings, program);
    if (!wait_until_listening(t, server, suite::chat_port)) return;
    auto known = suite::descriptors(server.pid());
    // Too many to show one by one: the tour's own sockets, summed up.
    std::vector<suite::Connection> clients;
    std::vector<int> fds;
    for (int i = 0; i < crowd; ++i) {
        clients.push_back(suite::Connection::open(suite::chat_port));
        fds.push_back(suite::new_descriptor(server.pid(), known, suite::patience(5s)));
        known.push_back(fds.back());
    }
    t.sync();
    t.event(std::to_string(crowd) + " clients connect, " + program + "'s descriptors " + std::to_string(fds.front()) +
            " to " + std::to_string(fds.back()) + "; they take turns, " + std::to_string(turns) +
            " lines in all, each relayed to all of them");
    std::vector<double> ms;
    bool lost = false;
    for (int turn = 0; turn < turns && !lost; ++turn) {
        const int from = turn % crowd;
        const std::string line = "turn " + std::to_string(turn + 1) + "\n";
        const std::string text = framed ? "user(" + std::to_string(fds[from]) + ") " + line
                                        : "user name (" + std::to_string(fds[from]) + ") " + line;
        const std::string message = framed ? padded(text, 1048) : text;
        const auto sent = Clock::now();
        clients[from].send(line);
        std::vector<pollfd> waiting;
        for (auto& c : clients) waiting.push_back({c.fd(), POLLIN, 0});
        std::vector<std::string> got(crowd);
        for (int left = crowd; left > 0 && !lost;) {
            if (poll(waiting.data(), waiting.size(), 2000) <= 0) lost = true;
            for (int i = 0; i < crowd; ++i) {
                if (waiting[i].fd < 0 || !(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                got[i] += clients[i].read_some(message.size() - got[i].size(), 0ms).data;
                if (got[i].size() < message.size()) continue;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                lost = lost || got[i] != message;
                waiting[i].fd = -1;
                --left;
            }
        }
    }
    if (!t.check(!lost, "every relayed message comes, whole, within 2 s")) return;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    int slow = 0;
    for (double m : ms) {
        sum += m;
        slow += m > 5.0 ? 1 : 0;
    }
    const double p99 = ms[(ms.size() * 99 + 99) / 100 - 1];
    char text[200];
    std::snprintf(text, sizeof text, "%zu deliveries: mean %.2f ms, p99 %.2f ms, slowest %.2f ms; %d over 5 ms",
                  ms.size(), sum / static_cast<double>(ms.size()), p99, ms.back(), slow);
    t.sync();
    t.event(text);
    r.seen = text;
    r.fault = p99 > 5.0;
    if (r.fault)
        t.aside("a message to a client that has not yet acknowledged the one before waits, up to 40 ms, "
                "for that acknowledgement, which a client that only listens delays");
    for (int i = 0; i < crowd; ++i) {
        clients[i].close();
        waited(t, suite::wait_closed(server.pid(), fds[i], suite::patience(5s)),
               program + " closes descriptor " + std::to_string(fds[i]));
    }
    end_by_interrupt(t, server);
}

// Ten clients come and go, one after another, each waiting for its echo;
// rebound's worker for each ends with it. How much rebound's address space
// grew after the first one shows whether their stacks were given back.
void rebound_detached(Run& r) {
    Transcript& t = r.t;
    constexpr int clients = 10;
    Program rebound(t, r.settings, "rebound");
    if (!wait_until_listening(t, rebound, suite::chat_port)) return;
    auto vm_kib = [&] { return std::strtol(suite::status_field(rebound.pid(), "VmSize").c_str(), nullptr, 10); };
    long after_first = 0;
    bool ended = true;
    for (int i = 1; i <= clients; ++i) {
        suite::Connection c = suite::Connection::open(suite::chat_port);
        c.send("hello " + std::to_string(i) + "\n");
        c.read_up_to(7 + std::to_string(i).size(), suite::patience(5s));
        c.close();
        ended = ended && suite::eventually([&] { return suite::thread_count(rebound.pid()) == 1; });
        if (i == 1) after_first = vm_kib();
    }
    const long grown = vm_kib() - after_first;
    const int threads = suite::thread_count(rebound.pid());
    char text[200];
    std::snprintf(text, sizeof text,
                  "after %d clients, one at a time, each worker ended (%d thread left); from the first client's "
                  "end to the last's, rebound's address space grew by %.1f MiB (VmSize)",
                  clients, threads, static_cast<double>(grown) / 1024.0);
    t.sync();
    t.event(text);
    waited(t, ended, "each worker ends with its client");
    r.seen = text;
    r.fault = ended && grown >= (clients - 1) * 1024;  // a thread's stack is a MiB or more
    if (r.fault)
        t.aside("a worker that nobody joins and that is not detached keeps its stack when it ends: "
                "each connection leaves one behind");
    else
        t.aside("each detached worker's stack went back as it ended, and the next worker took it again");
    end_by_interrupt(t, rebound);
}

// A's child serves A; the tour kills the parent. As it is, nothing listens
// any more, and B's connection is refused; with the child's copy of the
// listener kept, B's connection is taken into a queue that nobody reads.
void resound_child_close_listener(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    t.event("resound's descriptors: " + descriptor_table(resound.pid()));
    Client a(t, "A", suite::chat_port);
    a.send("hello\n");
    a.expect("hello\n");
    const auto kids = children(resound.pid());
    t.check(kids.size() == 1, "resound has one child, A's");
    const pid_t child = kids.empty() ? 0 : kids.front();
    t.sync();
    t.event("A's child (pid " + std::to_string(child) + ") holds " + descriptor_table(child));
    t.event("the tour kills resound's parent alone (SIGKILL)");
    kill(resound.pid(), SIGKILL);
    // Its child keeps the terminal, so the parent's end is read from /proc, not from the output's end.
    waited(t, suite::eventually([&] {
               const char state = suite::process_state(resound.pid());
               return state == 0 || state == 'Z';
           }),
           "resound's parent ends");
    const bool listening = suite::is_listening(suite::chat_port);
    suite::Connection b = suite::Connection::try_open(suite::chat_port);
    const bool refused = b.fd() < 0;
    t.sync();
    t.event(std::string("port 3600 is ") + (listening ? "still listening" : "no longer listening") +
            "; B connects: " + (refused ? "refused" : "the kernel takes the connection into the queue"));
    std::string answer;
    if (!refused) {
        b.send("hello from B\n");
        answer = b.read_up_to(13, suite::patience(1s)).data;
        t.sync();
        t.event("B sent a line and in 1 s got " + (answer.empty() ? std::string("nothing back") : "its echo"));
    }
    a.send("still here\n");
    const bool served = a.expect("still here\n");
    r.fault = !refused && answer.empty();
    r.seen = std::string("the parent killed, A's child ") + (served ? "still serves A" : "does not serve A") +
             "; B's connection " + (refused ? "is refused" : answer.empty() ? "is taken and B's line gets nothing back" : "is served");
    if (r.fault)
        t.aside("the child never accepts, yet its copy keeps the listener open: B waits in a queue nobody reads");
    b.close();
    a.close();
    waited(t, suite::eventually([&] { return suite::process_state(child) == 0 || suite::process_state(child) == 'Z'; }),
           "A's child ends once A has closed");
    if (child > 0 && suite::process_state(child) != 0) kill(child, SIGKILL);
}

// S sends and never reads, until its own socket is full; then L sends a
// line. Against chorus with one worker, the worker waits in write to S and
// L waits in the queue; against canvass, which holds what S does not take
// and goes on, L's echo comes at once.
void chorus_slow_reader(Run& r) {
    Transcript& t = r.t;
    std::string facts;
    bool held = false, served_elsewhere = false;
    for (const char* name : {"chorus", "canvass"}) {
        const bool pool = name == std::string("chorus");
        const int port = pool ? slow_reader_ports[0] : slow_reader_ports[1];
        Program server(t, r.settings, name,
                       pool ? arguments({std::to_string(port), "1"}) : arguments({std::to_string(port)}));
        if (!wait_until_listening(t, server, port)) return;
        // S's socket is made small before it connects, so that little fills it.
        suite::Connection s(socket(AF_INET, SOCK_STREAM, 0));
        const int small = 4096;
        setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto to = suite::parse_address("127.0.0.1", port);
        if (!t.check(connect(s.fd(), to->get(), to->length) == 0, "S connects to " + std::string(name))) return;
        // S sends until nothing more goes for 200 ms: the server has stopped taking its bytes.
        const std::string block(65536, 's');
        long sent = 0;
        for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 200ms;) {
            const ssize_t n = ::send(s.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                quiet_since = Clock::now();
            } else {
                pollfd room{s.fd(), POLLOUT, 0};
                poll(&room, 1, 10);  // until there is room again, or 10 ms
            }
        }
        std::string worker_text;
        if (pool) {
            const auto kids = children(server.pid());
            const pid_t worker = kids.empty() ? 0 : kids.front();
            const bool in_write = worker > 0 && suite::current_syscall(worker) == 1;
            held = in_write;
            worker_text = in_write ? "; its one worker waits in write (/proc/PID/syscall)" : "";
        }
        t.sync();
        t.event("S sent " + std::to_string(sent / 1024) + " KiB and read nothing, until " + name +
                " took no more" + worker_text);
        Client l(t, "L", port);
        l.send("hello\n");
        const std::string got = l.receive(6, suite::patience(1s));
        const std::string fact = std::string("against ") + name + (pool ? " (1 worker)" : "") + ": " +
                                 (got.empty() ? "L's line got nothing back in 1 s" : "L's echo came at once") +
                                 worker_text;
        if (!pool) served_elsewhere = !got.empty();
        held = held && (!pool || got.empty());
        t.sync();
        t.event(fact);
        facts += (facts.empty() ? "" : "; ") + fact;
        l.close();
        s.reset();
        if (pool) {
            const suite::Exit got_exit = server.end_by_interrupt();
            t.check(got_exit == suite::exited(0), "chorus ends with status 0 after ^C", got_exit.describe());
        } else {
            end_by_interrupt(t, server);
        }
    }
    r.fault = held && served_elsewhere;
    r.seen = facts;
    if (r.fault)
        t.aside("a client that stops reading holds its worker in write for as long as it likes: one such "
                "client per worker stops the pool, while a server that keeps what it cannot send goes on");
}

// Under a super-server, A sends lines of 1024 bytes, one at a time, each
// waiting for its echo: porter reads 1023 bytes and writes them, then the
// last byte, a short write that Nagle's algorithm holds until A
// acknowledges the first, which A, sending nothing meanwhile, delays.
void porter_nodelay(Run& r) {
    Transcript& t = r.t;
    constexpr int lines = 10;
    const int port = porter_nodelay_ports[r.without ? 1 : 0];
    if (super_server().empty())
        return (void)t.check(false, "systemd-socket-activate, which starts porter (apt-get install systemd)");
    Program server(t, r.settings, "systemd-socket-activate", super_server_options(r.settings, "porter", port),
                   super_server());
    if (!wait_until_listening(t, server, port)) return;
    suite::Connection a = suite::Connection::open(port);
    const std::string line = std::string(1023, 'x') + "\n";
    std::vector<double> ms;
    for (int i = 0; i < lines; ++i) {
        const auto sent = Clock::now();
        if (!a.send(line) || a.read_up_to(line.size(), suite::patience(2s)).data != line) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    if (!t.check(ms.size() == lines, "every line comes back whole within 2 s")) return;
    std::sort(ms.begin(), ms.end());
    int slow = 0;
    for (double m : ms) slow += m > 5.0 ? 1 : 0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "A sent %d lines of 1024 bytes, one at a time: each echo in a median %.2f ms, the slowest "
                  "%.2f ms; %d over 5 ms",
                  lines, ms[ms.size() / 2], ms.back(), slow);
    t.sync();
    t.event(text);
    r.seen = text;
    r.fault = slow >= 3;
    if (r.fault)
        t.aside("porter's second, one-byte write waited for A's acknowledgement of the first, which A delays");
    a.close();
    end_by_interrupt(t, server);
}

// The tour plays holler's server: it answers the first frame, then ends its
// stream and resets while holler waits for input. holler's next frame is a
// write to a connection reset after its end, which fails with EPIPE and
// raises SIGPIPE.
void holler_sigpipe(Run& r) {
    Transcript& t = r.t;
    const int port = holler_ports[r.without ? 1 : 0];
    std::optional<suite::Listener> listener;
    try {
        listener.emplace(AF_INET6, port);
    } catch (const std::exception& e) {
        return (void)t.check(false, "the tour listens on ::1 port " + std::to_string(port), e.what());
    }
    t.event("the tour listens on ::1 port " + std::to_string(port) + ", as holler's server");
    suite::Options o = arguments({"::1", std::to_string(port)});
    o.input = suite::Options::Input::pipe;
    Program holler(t, r.settings, "holler", o);
    if (!holler.started()) return;
    suite::Connection server = listener->accept(suite::patience(5s));
    t.sync();
    t.event("the tour takes holler's connection");
    t.event("holler's standard input gets one\\n");
    holler.process().write_input("one\n");
    const std::string frame = server.read_exactly(1024, suite::patience(5s));
    server.send("one\n");
    t.sync();
    t.event("the tour gets holler's frame of 1024 bytes and answers one\\n");
    waited(t, holler.wait_output("one"), "holler prints the answer");
    expect_ignored(r, holler, SIGPIPE, "SIGPIPE");
    const int holler_port = suite::bound_port(server.fd()) == port ? server.remote_port() : -1;
    server.shutdown_write();
    waited(t, suite::wait_state(holler_port, port, TCP_CLOSE_WAIT), "holler's socket has the tour's end");
    server.reset();
    t.sync();
    t.event("the tour ends its stream, then resets the connection");
    waited(t, suite::wait_gone(holler_port, port), "holler's socket takes the reset");
    t.event("holler's standard input gets two\\n");
    holler.process().write_input("two\n");
    t.aside("holler writes the frame for two\\n to a connection reset after its end: the write fails with "
            "EPIPE, which raises SIGPIPE");
    std::optional<suite::Exit> exit;
    r.seen = ending(holler, suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit && *exit == suite::exited(1) && holler.wait_errors("write error: Broken pipe\n", 0ms))
        r.seen += ", after \"write error: Broken pipe\"";
}

// abacus to its end; the late run's workers all take the lock after the broadcast.
void abacus_late(Run& r) {
    Transcript& t = r.t;
    const auto began = Clock::now();
    Program abacus(t, r.settings, "abacus");
    if (!abacus.started()) return;
    std::optional<suite::Exit> exit;
    r.seen = ending(abacus, suite::patience(10s), exit);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto lines = abacus.output_lines();
    const bool sum = !lines.empty() && lines.back() == "SUM (0-99) : 4950";
    r.fault = !(exit && *exit == suite::exited(0) && sum);
    char text[96];
    std::snprintf(text, sizeof text, ", SUM (0-99) : 4950 %s, after %.2f s", sum ? "printed" : "missing",
                  seconds);
    r.seen += text;
    if (r.without) {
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
    const std::string name = signal == SIGPIPE ? "SIGPIPE" : "SIGCHLD";
    g.way = Way::inject;
    g.how = "strace skips signal(" + name + ", SIG_IGN): the call returns 0 and changes nothing";
    g.syscall = "rt_sigaction";
    g.pattern = "(" + name + ", {sa_handler=SIG_IGN";
    g.action = "retval=0";
    return g;
}

}  // namespace

// A server that also sends with MSG_NOSIGNAL: the harness's preload
// library takes the flag out of every send as well.
Guard without_nosignal(Guard g) {
    g.how += ", and the harness's preload library makes every send without MSG_NOSIGNAL";
    g.preload = {"FAULT_SEND_WITHOUT=MSG_NOSIGNAL"};
    return g;
}

// A guard that sets TCP_NODELAY, taken away alike everywhere: the
// benchmark's preload library keeps Nagle's algorithm on every connection
// the program accepts, and passes over its setsockopt.
Guard nagle_kept(Guard g) {
    g.way = Way::preload;
    g.how = "the benchmark's preload library keeps Nagle's algorithm on every connection the program "
            "accepts and passes over its setsockopt; ten clients take turns";
    g.library = "bench_nodelay.so";
    g.preload = {"BENCH_NODELAY=0"};
    g.scene = chat_nodelay;
    g.survives = "the 99th percentile of delivery is under 5 ms";
    return g;
}

const std::vector<Guard>& guards() {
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
         .way = Way::at_work,
         .how = "it is a flag of parley's own that main checks after each notification, which no call, "
                "limit or preload reaches",
         .scene = parley_admit_waiting,
         .survives = "the connection that waited is let in once a client leaves",
         .source = "chat/parley.cpp"},
        nagle_kept({.program = "parley",
                    .name = "nodelay",
                    .prevents = "a message to a client that is not sending waits up to 40 ms",
                    .fails = "the 99th percentile of delivery is over 5 ms",
                    .source = "chat/parley.cpp"}),
        {.program = "palaver",
         .name = "batch",
         .prevents = "an event later in the same batch, for a client already dropped, is served from its "
                     "released record",
         .way = Way::at_work,
         .how = "the invalidation is a loop over palaver's own array, which no call, limit or preload reaches",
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
                    .fails = "the 99th percentile of delivery is over 5 ms",
                    .source = "chat/palaver.cpp"}),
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
         .way = Way::preload,
         .how = "the harness's preload library makes pthread_detach return 0 and detach nothing",
         .preload = {"FAULT_PTHREAD_DETACH_NOOP=1"},
         .scene = rebound_detached,
         .survives = "each worker's stack goes back as it ends: the address space does not grow",
         .fails = "each connection leaves its worker's stack: the address space grows by one for each",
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
         .way = Way::preload,
         .how = "the harness's preload library skips the child's first close of the listener, "
                "descriptor 3: it returns 0 and closes nothing",
         .preload = {"FAULT_CHILD_CLOSE_SKIP_FD=3"},
         .scene = resound_child_close_listener,
         .survives = "with the parent gone, a new client is refused at once",
         .fails = "with the parent gone, a new client is taken into the queue and its line gets nothing back",
         .source = "echo/resound.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "resound",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends its child with SIGPIPE",
                                   .fate_traced = true,
                                   .scene = echo_child_sigpipe,
                                   .survives = "the child's write fails, and the child ends with status 0",
                                   .fails = "the child is killed by SIGPIPE (strace's log; the parent, which "
                                            "ignores SIGCHLD, never learns it)",
                                   .source = "echo/resound.cpp"}),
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
         .provoked = true,
         .scene = doorbell_block,
         .survives = "the ring waits in the queue for sigwaitinfo",
         .fails = "doorbell is killed by SIGRTMIN",
         .source = "concurrency/doorbell.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "chorus",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends its worker with SIGPIPE",
                                   .probe_args = {std::to_string(chorus_ports[2])},
                                   .fate_traced = true,
                                   .scene = echo_child_sigpipe,
                                   .survives = "the worker's write fails, and it goes back to accept",
                                   .fails = "the worker is killed by SIGPIPE (strace's log), and the parent "
                                            "makes another",
                                   .source = "echo/chorus.cpp"}),
        {.program = "chorus",
         .name = "slow-reader",
         .prevents = "a client that sends but never reads holds its worker in write for ever",
         .way = Way::unguarded,
         .how = "a client sends and reads nothing, and a later one waits; the same clients against canvass, "
                "which it does not hold",
         .scene = chorus_slow_reader,
         .fails = "chorus's worker waits in write, and the later client gets nothing; against canvass it gets "
                  "its echo",
         .source = "echo/chorus.cpp",
         .marker = "Echoes what the client sends until it ends its stream or resets"},
        without_nosignal(skipping_sig_ign(SIGPIPE, {.program = "canvass",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends canvass with SIGPIPE",
                                   .probe_args = {std::to_string(canvass_ports[2])},
                                   .scene = echo_sigpipe,
                                   .survives = "canvass survives and serves the next client",
                                   .fails = "canvass is killed by signal 13 (SIGPIPE)",
                                   .source = "echo/canvass.cpp"})),
        // io_uring's sends never raise SIGPIPE: the kernel makes each with
        // MSG_NOSIGNAL, whatever the entry asks. Without the guard, carillon
        // still survives, and the run says why.
        skipping_sig_ign(SIGPIPE, {.program = "carillon",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone would end carillon with SIGPIPE; "
                                               "its sends go through io_uring, which never raises it",
                                   .probe_args = {std::to_string(carillon_ports[2])},
                                   .scene = echo_sigpipe,
                                   .survives = "carillon survives and serves the next client: the kernel makes "
                                               "every io_uring send with MSG_NOSIGNAL",
                                   .source = "echo/carillon.cpp"}),
        skipping_sig_ign(SIGPIPE, {.program = "canyon",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends canyon with SIGPIPE",
                                   .probe_args = {std::to_string(canyon_ports[2])},
                                   .scene = echo_sigpipe,
                                   .survives = "canyon survives and serves the next client",
                                   .fails = "canyon is killed by signal 13 (SIGPIPE)",
                                   .source = "inet6/canyon.cpp"}),
        skipping_sig_ign(SIGPIPE,
                         {.program = "holler",
                          .name = "sigpipe",
                          .prevents = "a frame written after the server has closed and reset ends holler with SIGPIPE",
                          .probe_args = {"::1", std::to_string(holler_ports[2])},
                          .probe_server = true,
                          .scene = holler_sigpipe,
                          .survives = "holler says \"write error: Broken pipe\" and ends with status 1",
                          .fails = "holler is killed by signal 13 (SIGPIPE)",
                          .source = "inet6/holler.cpp"}),
        skipping_sig_ign(
            SIGPIPE,
            {.program = "porter",
             .name = "sigpipe",
             .prevents = "a write to a client that has gone ends porter by a signal instead of with status 1",
             .probe_client = true,
             .probe_args = {std::to_string(porter_ports[2])},
             .fate_traced = true,
             .activated = true,
             .scene = echo_child_sigpipe,
             .survives = "porter's write fails, and it ends with status 1",
             .fails = "porter is killed by SIGPIPE",
             .source = "echo/porter.cpp"}),
        {.program = "porter",
         .name = "nodelay",
         .prevents = "the second, short write of a 1024-byte line waits up to 40 ms",
         .way = Way::preload,
         .how = "the benchmark's preload library, given to the super-server and so to porter, keeps Nagle's "
                "algorithm on descriptor 0 and passes over porter's setsockopt",
         .preload = {"BENCH_NODELAY=0"},
         .library = "bench_nodelay.so",
         .scene = porter_nodelay,
         .survives = "every 1024-byte line comes back at once",
         .fails = "lines of 1024 bytes come back late, their last byte held",
         .source = "echo/porter.cpp"},
        {.program = "abacus",
         .name = "predicate",
         .prevents = "a worker that arrives after the broadcast waits for it for ever",
         .way = Way::preload,
         .how = "the predicate is abacus's own loop condition, which nothing at run time can take away; the harness's "
                "preload library holds each new thread back 200 ms, so that every worker comes after the "
                "broadcast, and abacus still works: that is what the predicate is for",
         .preload = {"FAULT_PTHREAD_CREATE_DELAY_MS=200"},
         .provoked = true,
         .scene = abacus_late,
         .survives = "abacus prints SUM (0-99) : 4950",
         .source = "concurrency/abacus.cpp"},
    };
    return all;
}

}  // namespace tour
