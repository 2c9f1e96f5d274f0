#include "lessons/accept_pause.hpp"

#include <cstdio>
#include <optional>

#include "lessons/scenes.hpp"
#include "proc.hpp"

namespace tour {

namespace {

void accept_pause(const AcceptPause& how, Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const bool own_port = how.port != 0;
    const int port = own_port ? how.port : suite::chat_port;
    suite::Options options = own_port ? arguments({std::to_string(port)}) : suite::Options{};
    if (how.start_limit > 0) options.limits = {{RLIMIT_NOFILE, how.start_limit, true}};
    Program server(t, r.settings, program, options);
    server.sum_repeats();
    if (!wait_until_listening(t, server, port)) return;
    const int idle = suite::open_descriptors(server.pid());
    auto reply = [&](const std::string& line) { return how.block ? padded(line, how.block) : line; };
    // What came back holds the line: an echo, or a chat server's message with it.
    auto answers = [&](const std::string& got, const std::string& line) {
        return how.chat ? got.find(line) != std::string::npos : got == reply(line);
    };
    std::optional<Client> a;
    if (how.one_first) {
        a.emplace(t, "A", port, how.host);
        a->send("hello\n");
        t.check(answers(a->receive(reply("hello\n").size()), "hello\n"), "A's line comes back");
    }
    const int open = suite::open_descriptors(server.pid());
    if (how.start_limit > 0) {
        t.sync();
        t.event(program + "'s descriptor limit is " + std::to_string(how.start_limit) +
                " from its start; what it holds now: " + descriptor_table(server.pid()));
        t.aside("the tour set this limit before " + program +
                " started: an accept submitted once to a ring keeps the limit of its submission, so a "
                "limit lowered later would not reach it");
        t.check(open >= static_cast<int>(how.start_limit),
                program + " holds as many descriptors as its limit allows",
                std::to_string(open) + " descriptors");
    } else {
        // Room for what it holds now, and nothing more.
        suite::set_descriptor_limit(server.pid(), static_cast<rlim_t>(open));
        t.sync();
        t.event(program + "'s descriptor limit made " + std::to_string(open) +
                ", what it holds now (prlimit): " + descriptor_table(server.pid()));
    }
    // An accept already waiting when the limit came down may still take F
    // in (a blocking accept had its descriptor before), and F's connection
    // ends at once where the server serves one client at a time. A server
    // that accepts only once the listener is ready has no descriptor for F.
    Client f(t, "F", port, how.host);
    bool f_taken = false;
    if (!how.one_first) {
        f.shutdown_write();
        f_taken = f.expect_end();
    }
    Client b(t, "B", port, how.host);
    b.send("hello from B\n");
    const double before = suite::cpu_seconds(server.pid());
    const size_t wanted = reply("hello from B\n").size();
    const std::string got = b.receive(wanted, suite::patience(1s));
    const double cpu = suite::cpu_seconds(server.pid()) - before;
    // B waited: the server really had no descriptor for it.
    const bool b_waited = got.empty();
    const std::string held = descriptor_table(server.pid());
    f_taken = f_taken || suite::open_descriptors(server.pid()) > open + (b_waited ? 0 : 1);
    t.aside(f_taken ? "F was taken in, by an accept already waiting when the limit came down"
                    : "no descriptor was free for F: it waits in the listener's queue, as B does");
    char text[200];
    std::snprintf(text, sizeof text, "in the second that B waited, %s used %.2f s of processor time",
                  program.c_str(), cpu);
    t.sync();
    t.event(text);
    r.fault = cpu > 0.1;  // a pause takes next to nothing; a spin, under strace too, a good part of it
    r.seen = text;
    if (!b_waited) {
        t.check(false, "B waits while " + program + " has no descriptor for it",
                "B's line came back while the limit held: " + program + " holds " + held);
        r.seen += "; B's line came back while the limit held: " + program + " did not run out of descriptors";
        r.fault = true;
    }
    if (cpu > 0.1)
        t.aside("out of descriptors, every accept fails at once, and " + program + " asks again at once");
    suite::set_descriptor_limit(server.pid(), 1024);
    if (a) a->close();
    f.close();
    t.sync();
    t.event("the tour gives " + program + " its descriptors back (prlimit)");
    if (b_waited) {
        const bool served = answers(b.receive(wanted, suite::patience(3s)), "hello from B\n");
        r.seen += served ? "; B's line was echoed once a descriptor was free" : "; B's line was never echoed";
        r.fault = r.fault || !served;
    }
    b.close();
    // Every client closed first, and the server's side after: no connection
    // of its port is left waiting out its end, for the next run's bind.
    waited(t, suite::eventually([&] { return suite::open_descriptors(server.pid()) <= idle; }),
           program + " closes every client's descriptor");
    end_by_interrupt(t, server);
}

}  // namespace

std::function<void(Run&)> accept_pause(AcceptPause how) {
    return [how](Run& r) { accept_pause(how, r); };
}

}  // namespace tour
