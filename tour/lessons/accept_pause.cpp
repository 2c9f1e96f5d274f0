#include "lessons/accept_pause.hpp"

#include <cstdio>
#include <unistd.h>

#include "lessons/scenes.hpp"
#include "proc.hpp"

namespace tour {

namespace {

void accept_pause(int base, Run& r) {
    Transcript& t = r.t;
    const std::string& program = r.guard.program;
    const int port = base + (r.without ? 1 : 0);
    Program server(t, r.settings, program, arguments({std::to_string(port)}));
    if (!wait_until_listening(t, server, port)) return;
    Client a(t, "A", port);
    a.send("hello\n");
    a.expect("hello\n");
    // Room for A and nothing more.
    const int open = suite::open_descriptors(server.pid());
    suite::set_descriptor_limit(server.pid(), static_cast<rlim_t>(open));
    t.sync();
    t.event(program + "'s descriptor limit made " + std::to_string(open) + ", what it holds now (prlimit): " +
            descriptor_table(server.pid()));
    Client b(t, "B", port);
    b.send("hello from B\n");
    const long before = suite::cpu_ticks(server.pid());
    const std::string got = b.receive(13, suite::patience(1s));
    const double cpu = static_cast<double>(suite::cpu_ticks(server.pid()) - before) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
    char text[200];
    std::snprintf(text, sizeof text, "in the second that B waited, %s used %.2f s of processor time", program.c_str(),
                  cpu);
    t.sync();
    t.event(text);
    r.fault = cpu > 0.5;
    r.seen = text;
    if (r.fault) t.aside("out of descriptors, every accept fails at once, and " + program + " asks again at once");
    suite::set_descriptor_limit(server.pid(), 1024);
    a.close();
    const bool served = got == "hello from B\n" || b.expect("hello from B\n", suite::patience(3s));
    r.seen += served ? "; B's line was echoed once a descriptor was free" : "; B's line was never echoed";
    r.fault = r.fault || !served;
    b.close();
    end_by_interrupt(t, server);
}

}  // namespace

std::function<void(Run&)> accept_pause(int port) {
    return [port](Run& r) { accept_pause(port, r); };
}

}  // namespace tour
