#include "lessons/echo_sigpipe.hpp"

#include <csignal>
#include <optional>

#include "net.hpp"
#include "proc.hpp"

namespace tour {

namespace {

// A client's line and the end of its stream wait while the server is
// stopped, and the client resets: the write that answers the line fails
// with EPIPE and raises SIGPIPE.
void echo_sigpipe(const EchoSigpipe& how, Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const bool blocks = how.block > 0;
    const bool own_port = how.port != 0;
    const int port = own_port ? how.port : suite::chat_port;
    const std::string& host = how.host;
    Program server(t, r.settings, program, own_port ? arguments({std::to_string(port)}) : suite::Options{});
    if (!wait_until_listening(t, server, port)) return;
    expect_ignored(r, server, SIGPIPE, "SIGPIPE");
    const int idle = suite::open_descriptors(server.pid());
    Client a(t, "A", port, host);
    a.send("hello\n");
    a.receive(blocks ? how.block : 6);
    if (!stop(t, server)) return;
    a.send("bye\n");
    a.shutdown_write();
    waited(t, suite::wait_unread(port, a.local_port(), 4, true), "A's line and end wait unread in " + program);
    a.reset();
    suite::wait_gone(port, a.local_port());
    resume(t, server);
    t.aside(program + " reads A's line and answers it with a write; A has ended its stream and then reset,");
    t.aside(how.why);
    // Once the write has failed, the server closes A's connection and goes
    // on, or it has ended.
    const bool let_go =
        waited(t, suite::eventually([&] {
                   return !server.process().running() || suite::open_descriptors(server.pid()) <= idle;
               }),
               program + " lets go of A's connection");
    std::optional<suite::Exit> exit;
    r.seen = ending(server, server.process().running() ? on_its_way_out() : suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return;
    r.seen = r.guard.program + " still runs, with A's connection " + (let_go ? "closed" : "still open");
    Client b(t, "B", port, host);
    b.send("after\n");
    if (b.expect(blocks ? padded("after\n", how.block) : "after\n")) r.seen += ", and echoes B's line";
    b.shutdown_write();
    b.receive(1);
    end_by_interrupt(t, server);
}

// The same for a server whose children serve: A's child, stopped, has A's
// line and end waiting when A resets; its write fails with EPIPE, which
// raises SIGPIPE. How the child ends, if it does, strace's log says.
void echo_child_sigpipe(const EchoSigpipe& how, Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const bool pool = how.pool;
    const bool activated = how.activated;  // a super-server starts one for each connection
    const bool own_port = how.port != 0;
    const int port = own_port ? how.port : suite::chat_port;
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
    resume(t, child, who);
    t.aside(who + " reads A's line and answers it with a write; A has ended its stream and then reset,");
    t.aside(how.why);
    // The write has failed once the child has let go of A's connection, by closing it or by ending.
    const bool let_go = waited(
        t, suite::eventually([&] { return !suite::holds(child, fd) || !traced_end(server, child).empty(); }),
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
    r.seen = who + (!end.empty() ? " " + end
                    : let_go     ? " still runs, A's connection closed"
                                 : " still runs, A's connection still open");
    if (activated) {
        const std::string said = server.process().errors();
        const size_t at = said.find("Child " + std::to_string(child) + " died");
        t.sync();
        t.event("systemd-socket-activate says: " +
                (at == std::string::npos ? std::string("nothing of it yet") : said.substr(at, said.find('\n', at) - at)));
    }
    // The pool's parent takes ^C, ends every worker and then itself with status 0.
    if (pool)
        end_by_interrupt(t, server, suite::exited(0));
    else
        end_by_interrupt(t, server);
}

}  // namespace

int accepted_on(pid_t server, int port, int client_port) {
    const auto socket = suite::tcp_socket(port, client_port);
    if (!socket) return -1;
    for (const auto& [inode, fd] : suite::socket_descriptors(server))
        if (inode == socket->inode) return fd;
    return -1;
}

std::function<void(Run&)> echo_child_sigpipe(EchoSigpipe how) {
    return [how](Run& r) { echo_child_sigpipe(how, r); };
}

std::function<void(Run&)> echo_sigpipe(EchoSigpipe how) {
    return [how](Run& r) { echo_sigpipe(how, r); };
}

Guard without_nosignal(Guard g) {
    g.how += ", and the harness's preload library makes every send without MSG_NOSIGNAL";
    g.preload = {"FAULT_SEND_WITHOUT=MSG_NOSIGNAL"};
    return g;
}

}  // namespace tour
