// canyon: IPv6 echo, one client at a time, 1024-byte frames.
#include <csignal>
#include <fstream>

#include "lessons/echo_sigpipe.hpp"
#include "lessons/inet6/inet6.hpp"
#include "lessons/accept_pause.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int canyon_port = 3603;  // its guards' runs too, each in a network namespace of its own

// True needs three things: the file opens, it holds a number, and that number is 0. A missing or
// unreadable file counts as no, and so the scene leaves out its IPv4 client instead of failing
// over it.
bool accepts_ipv4_mapped() {
    std::ifstream in("/proc/sys/net/ipv6/bindv6only");
    int only = 1;
    return (in >> only) && only == 0;
}

// Clients are taken strictly in turn, and canyon prints the same line for each, so the scene tells
// them apart by how often that line has come: once for A, twice for B, three times for C. A client
// added in between shifts the later counts.
void canyon_scene(Stage& stage) {
    Transcript& t = stage["canyon"];
    if (!ports_free(stage, t, {canyon_port})) return;
    Program canyon(t, stage.settings, "canyon", arguments({std::to_string(canyon_port)}));
    if (!wait_until_listening(t, canyon, canyon_port)) return;
    // A has to stay connected until B's silence has been checked, since an earlier close would let
    // canyon move on to B.
    Client a(t, "A", canyon_port, "::1");
    t.check(canyon.wait_output("IP VERSION 10 10\n"), "canyon prints \"IP VERSION 10 10\" for A");
    t.aside("10 is AF_INET6: the family of the listener and of the address accept delivered");
    a.send("hello\n");
    a.expect(padded("hello\n", frame));
    t.aside("each piece canyon reads goes back as one frame: the bytes read, then zero bytes up to 1024");

    Client b(t, "B", canyon_port, "::1");
    b.send("me too\n");
    // B's connect and send succeed even so, because the kernel completes the handshake and holds
    // the 7 bytes before any accept. Only the missing answer shows that B waits.
    b.expect_nothing(600ms, "canyon serves A; B's connection waits in the backlog");
    a.close();
    // The count of 2 matters: A's line is already in the output and would satisfy a wait for a
    // single one at once.
    t.check(canyon.wait_output("IP VERSION 10 10\n", suite::patience(5s), 2),
            "canyon takes B once A has gone");
    b.expect(padded("me too\n", frame));
    b.close();
    // With bindv6only at 1, a listener that keeps the system's default takes no IPv4 connection,
    // and C would fail for a reason that lies in the machine's settings.
    if (accepts_ipv4_mapped()) {
        Client c(t, "C", canyon_port, "127.0.0.1");
        t.check(canyon.wait_output("IP VERSION 10 10\n", suite::patience(5s), 3),
                "canyon takes the IPv4 client C");
        t.aside(
            "an IPv4 client reaches the IPv6 listener as an IPv4-mapped address (::ffff:127.0.0.1), family "
            "10");
        // These 3 bytes come back followed by 1021 zero bytes, the same frame as over IPv6.
        c.send("v4\n");
        c.expect(padded("v4\n", frame));
        c.close();
    }
    end_by_interrupt(t, canyon);
}

}  // namespace

// The initializer runs as the program starts, before any scene is played. A const at namespace
// scope is local to its source file, so other lessons can use the same name. The keys under notes
// join program and guard name with a colon and have to match the guards above.
const bool declared = declare({
    .scenes = {
    {{"canyon"}, canyon_scene, 2.0, {{"canyon", {{round_unit("one frame", 0, 0, "read")}, {}}}}},
    },
    .guards = {
        skipping_sig_ign(SIGPIPE, {.program = "canyon",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends canyon with SIGPIPE",
                                   .probe = probe_started({std::to_string(canyon_port)}),
                                   .scene = echo_sigpipe({.port = canyon_port, .block = frame, .host = "::1"}),
                                   .survives = "canyon survives and serves the next client",
                                   .fails = "canyon is killed by signal 13 (SIGPIPE)",
                                   .source = "inet6/canyon.cpp"}),
        {.program = "canyon",
         .name = "accept-pause",
         .prevents = "out of descriptors, every accept fails at once and canyon spins until a descriptor is free",
         .way = Way::inject,
         .how = "strace skips every nanosleep: it returns 0 and waits for nothing",
         .syscall = "clock_nanosleep",
         .action = "retval=0",
         .every_call = true,
         .scene = accept_pause({.port = canyon_port, .one_first = false,
                                .host = "::1", .block = frame}),
         .survives = "canyon pauses: next to no processor time while the client waits, which is let in once "
                     "a descriptor is free",
         .fails = "canyon spins: over a tenth of the second of processor time while the client waits",
         .source = "inet6/canyon.cpp"},
    },
    .notes = {
        {"canyon:sigpipe",
         {.fault = "a client ends its stream and resets before its frame is written",
          .tests = "`CanyonTest.ClientThatHalfClosesAndResetsBeforeItsFrameIsWrittenCostsOnlyThatClient`"}},
        {"canyon:accept-pause",
         {.fault = "accept finds no free descriptor, and the connection waits in the queue",
          .tests = "`Servers/OutOfDescriptors.WaitsWithoutSpinningAndServesTheWaitingClientOnceADescriptorIsFree/canyon`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
