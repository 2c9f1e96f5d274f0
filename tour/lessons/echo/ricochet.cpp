// ricochet: echo from one thread polling nonblocking sockets, never sleeping.
#include <csignal>

#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int ricochet_port = 3601;  // its guards' runs too, each in a network namespace of its own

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
    auto busy_seconds = [&] { return suite::cpu_seconds(ricochet.pid()) + (tracer > 0 ? suite::cpu_seconds(tracer) : 0); };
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
// fit, B, and another, C, each of which sends a line. Every client stays
// connected until the tour closes it, so each descriptor's client is known.
// Each run has a network namespace of its own: a connection that ricochet
// closed first waits out its end on ricochet's port, which a new listener
// without SO_REUSEADDR could not take meanwhile.
void ricochet_spare(Run& r) {
    Transcript& t = r.t;
    constexpr rlim_t limit = 6;  // 0, 1, 2, the listener, the spare and one client
    const int port = ricochet_port;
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
        // As it is, the line for a connection turned away comes with its end,
        // unless it came in while ricochet was still turning the one before
        // away, with the spare given back: then both went under one line.
        if (x->saw_end()) ricochet.wait_output("Accept Error 24\n", suite::patience(500ms), before + 1);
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
         .probe = probe_started({std::to_string(ricochet_port)}),
         .scene = ricochet_spare,
         .survives = "each client too many sees the end at once",
         .fails = "the accept loop spins, and the client gets no end",
         .source = "echo/ricochet.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "ricochet",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends ricochet with SIGPIPE",
                                   .probe = probe_started({std::to_string(ricochet_port)}),
                                   .scene = echo_sigpipe({.port = ricochet_port, .block = ricochet_block}),
                                   .survives = "ricochet survives and serves the next client",
                                   .fails = "ricochet is killed by signal 13 (SIGPIPE)",
                                   .source = "echo/ricochet.cpp"}),
    },
    .notes = {
        {"ricochet:spare-descriptor",
         {.fault = "accept fails with EMFILE",
          .tests = "`Ricochet.OutOfDescriptorsItShedsNewClientsAndGoesOnServingItsOwn`"}},
        {"ricochet:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`Ricochet.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
