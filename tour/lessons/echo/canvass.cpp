// canvass: echo from one thread and one poll call over every client.
#include <csignal>
#include <optional>

#include "lessons/echo/echo.hpp"
#include "lessons/accept_pause.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// One constant feeds the command line, the clients, the probe and both guard scenes, so the port
// canvass is told to open and the port they use cannot drift apart.
constexpr int canvass_port = 3610;  // its guards' runs too, each in a network namespace of its own

// Stops before starting canvass if the port is taken, and before connecting a client if canvass
// does not listen. After that it goes from two connections to two echoes to two departures, with
// the interrupt last, when no client is left.
void canvass_scene(Stage& stage) {
    Transcript& t = stage["canvass"];
    if (!ports_free(stage, t, {canvass_port})) return;
    Program canvass(t, stage.settings, "canvass", arguments({std::to_string(canvass_port)}));
    if (!wait_until_listening(t, canvass, canvass_port)) return;
    // Read while canvass listens but before A connects: the listener is already in this list, so a
    // descriptor that shows up later can be put down to a client.
    auto known = suite::descriptors(canvass.pid());
    t.aside("descriptors: " + descriptor_table(canvass.pid()));

    // A must be accepted before B connects. With both on their way at once, two new descriptors
    // could appear together and nothing would tell whose is whose.
    Client a(t, "A", canvass_port);
    const int fd_a = wait_accepted(t, canvass, known, "A");
    Client b(t, "B", canvass_port);
    const int fd_b = wait_accepted(t, canvass, known, "B");
    t.aside("one thread, one poll call: its array holds the listener, A and B, and goes to the kernel whole");

    a.send("hello\n");
    a.expect("hello\n");
    // Larger than one read on purpose: 3000 = 1024 + 1024 + 952, so the echo is right only if
    // canvass keeps its place over several rounds.
    b.send(std::string(3000, 'b'));
    b.expect(std::string(3000, 'b'));
    t.aside("B's 3000 bytes took three reads of at most 1024 and three sends; every byte comes back");
    leaves(t, canvass, a, fd_a, "A's descriptor closed, its record gone from the array");
    leaves(t, canvass, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, canvass);
}

}  // namespace

// The call to declare runs as this constant is initialised, and being const at namespace scope it
// is private to its file, so other lessons can use the same name. A key in .notes is program:name
// of a guard above, so renaming a guard means renaming its note.
const bool declared = declare({
    .scenes = {
    {{"canvass"}, canvass_scene, 1.0, {{"canvass", {{round_unit("one echoed line", 0, 0, "poll")}, {}}}}},
    },
    .guards = {
        without_nosignal(skipping_sig_ign(SIGPIPE, {.program = "canvass",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends canvass with SIGPIPE",
                                   .probe = probe_started({std::to_string(canvass_port)}),
                                   .scene = echo_sigpipe({.port = canvass_port}),
                                   .survives = "canvass survives and serves the next client",
                                   .fails = "canvass is killed by signal 13 (SIGPIPE)",
                                   .source = "echo/canvass.cpp"})),
        {.program = "canvass",
         .name = "accept-pause",
         .prevents = "out of descriptors, the listener stays ready and every poll returns at once: canvass "
                     "spins while a client waits in the queue",
         .way = Way::at_work,
         .how = "the pause is a flag of canvass's own that its poll loop reads, which no call, limit or "
                "preload reaches; its descriptor limit lowered to what it holds, a second client waits while "
                "the tour measures canvass's processor time",
         .scene = accept_pause({.port = canvass_port}),
         .survives = "canvass pauses: next to no processor time while the client waits, which is let in "
                     "once a descriptor is free",
         .source = "echo/canvass.cpp"},
    },
    .notes = {
        {"canvass:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`ExactEcho.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
        {"canvass:accept-pause",
         {.fault = "accept finds no free descriptor while a client waits",
          .tests = "`OneThread.OutOfDescriptorsTheNextClientWaitsUntilOneLeaves`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
