// ricochet: echo from one thread polling nonblocking sockets, never sleeping.
#include <csignal>

#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int ricochet_port = 3601;
// The ports of the scenes whose program takes one, for each guard: the run
// as it is, the run without the guard, the tour's first run under strace.
constexpr int spare_ports[3] = {3620, 3621, 3622};
constexpr int sigpipe_ports[3] = {3623, 3624, 3625};

constexpr size_t ricochet_block = 1024;

void ricochet_scene(Stage& stage) {
    Transcript& t = stage["ricochet"];
    if (!ports_free(stage, t, {ricochet_port})) return;
    Program ricochet(t, stage.settings, "ricochet", arguments({std::to_string(ricochet_port)}));
    if (!wait_until_listening(t, ricochet, ricochet_port)) return;
    Client a(t, "A", ricochet_port);
    Client b(t, "B", ricochet_port);

    a.send("hello\n");
    a.expect(padded("hello\n", ricochet_block));
    t.check(ricochet.wait_output("Read Data hello\n"), "ricochet prints \"Read Data hello\"");
    b.send("abc\n");
    b.expect(padded("abc\n", ricochet_block));
    t.check(ricochet.wait_output("Read Data abc\n"), "ricochet prints \"Read Data abc\"");
    t.aside("every read is answered with the whole 1024-byte buffer, zeroed before each read,");
    t.aside("so B's block holds nothing of A's");

    // Traced, ricochet stops for strace at every call: the processor goes to the two of them.
    const pid_t tracer = tracer_of(ricochet.pid());
    auto busy_seconds = [&] { return cpu_seconds(ricochet.pid()) + (tracer > 0 ? cpu_seconds(tracer) : 0); };
    const double cpu_before = busy_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(1s);  // real time is what is measured here
    const double cpu = busy_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    char busy[160];
    std::snprintf(busy, sizeof busy, "ricochet%s used %.2f s of processor time in %.2f s, with %d thread(s)",
                  tracer > 0 ? " and its tracer" : "", cpu, wall, suite::thread_count(ricochet.pid()));
    t.sync();
    t.event(busy);
    t.aside("its loop tries accept and a read on every client, over and over: it never blocks or sleeps");
    t.check(cpu > 0.2 * wall, "ricochet keeps a processor busy", busy);

    a.close();
    bool closed = ricochet.wait_output("close ");
    const auto lines = ricochet.output_lines();
    const std::string last = lines.empty() ? "" : lines.back();
    const bool number = last.size() > 6 && last.find_first_not_of("0123456789", 6) == std::string::npos;
    t.check(closed && last.rfind("close ", 0) == 0 && number, "ricochet prints \"close\" and a number", last);
    t.aside(
        "the number is errno's value at that moment (11 is EAGAIN, left by the accept just before), not the "
        "descriptor");
    b.close();
    ricochet.wait_output("close ", suite::patience(5s), 2);
    end_by_interrupt(t, ricochet);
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
    for (int fd : suite::descriptors(ricochet.pid()))
        spare = spare || (fd > 2 && suite::descriptor_kind(ricochet.pid(), fd) == "/dev/null");
    t.check(spare != r.without,
            r.without ? "no spare descriptor: the guard is gone" : "a spare descriptor on /dev/null");
    Client a(t, "A", port);
    a.send("hello\n");
    a.expect(padded("hello\n", 1024));
    auto errors = [&] {
        int n = 0;
        for (const auto& line : ricochet.output_lines()) n += line == "Accept Error 24";
        return n;
    };
    int turned_away = 0;
    bool all_ended = true;
    for (const char* name : {"B", "C"}) {
        Client c(t, name, port);
        const int before = errors();
        const auto began = Clock::now();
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

}  // namespace

const bool declared = declare({
    .scenes = {
    {{"ricochet"},
     ricochet_scene,
     2.5,
     {{"ricochet", {{round_unit("one echoed line", 0, 0, "read|accept")}, {}}}}},
    },
    .guards = {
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
                                   .scene = echo_sigpipe({.ports = {sigpipe_ports[0], sigpipe_ports[1]}, .block = ricochet_block}),
                                   .survives = "ricochet survives and serves the next client",
                                   .fails = "ricochet is killed by signal 13 (SIGPIPE)",
                                   .source = "echo/ricochet.cpp"}),
    },
    .ports = {ricochet_port, spare_ports[0], spare_ports[1], spare_ports[2], sigpipe_ports[0], sigpipe_ports[1], sigpipe_ports[2]},
    .file = __FILE__,
});

}  // namespace tour
