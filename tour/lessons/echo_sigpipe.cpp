#include "lessons/echo_sigpipe.hpp"

#include <csignal>
#include <optional>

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
    const bool own_port = how.ports.size() >= 2;
    const int port = !own_port ? suite::chat_port : r.without ? how.ports[1] : how.ports[0];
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
    r.seen = ending(server, server.process().running() ? on_its_way_out() : suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit) return;
    r.seen = r.guard.program + " still runs after the write failed";
    Client b(t, "B", port, host);
    b.send("after\n");
    b.expect(blocks ? padded("after\n", how.block) : "after\n");
    b.shutdown_write();
    b.receive(1);
    end_by_interrupt(t, server);
}

}  // namespace

std::function<void(Run&)> echo_sigpipe(EchoSigpipe how) {
    return [how](Run& r) { echo_sigpipe(how, r); };
}

}  // namespace tour
