// canvass: echo from one thread and one poll call over every client.
#include "lessons/echo/echo.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int canvass_port = 3610;

void canvass_scene(Stage& stage) {
    Transcript& t = stage["canvass"];
    if (!ports_free(stage, t, {canvass_port})) return;
    Program canvass(t, stage.settings, "canvass", arguments({std::to_string(canvass_port)}));
    if (!wait_until_listening(t, canvass, canvass_port)) return;
    auto known = suite::descriptors(canvass.pid());
    t.aside("descriptors: " + descriptor_table(canvass.pid()));

    Client a(t, "A", canvass_port);
    const int fd_a = wait_accepted(t, canvass, known, "A");
    Client b(t, "B", canvass_port);
    const int fd_b = wait_accepted(t, canvass, known, "B");
    t.aside("one thread, one poll call: its array holds the listener, A and B, and goes to the kernel whole");

    a.send("hello\n");
    a.expect("hello\n");
    b.send(std::string(3000, 'b'));
    b.expect(std::string(3000, 'b'));
    t.aside("B's 3000 bytes took three reads of at most 1024 and three sends; every byte comes back");
    leaves(t, canvass, a, fd_a, "A's descriptor closed, its record gone from the array");
    leaves(t, canvass, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, canvass);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    {{"canvass"}, canvass_scene, 1.0, {{"canvass", {{round_unit("one echoed line", 0, 0, "poll")}, {}}}}},
    },
    .guards = {
        {.program = "canvass",
         .name = "sigpipe",
         .prevents = "a write to a client that has gone, made without MSG_NOSIGNAL, ends canvass with SIGPIPE",
         .way = Way::later,
         .how = "strace is to skip signal(SIGPIPE, SIG_IGN) while a client resets with its line still to be "
                "answered; every send still says MSG_NOSIGNAL, so canvass is to survive that run too",
         .source = "echo/canvass.cpp"},
        {.program = "canvass",
         .name = "accept-pause",
         .prevents = "out of descriptors, the listener stays ready and every poll returns at once: canvass "
                     "spins while a client waits in the queue",
         .way = Way::later,
         .how = "the harness's preload library is to make accept fail with EMFILE while a client waits, and "
                "the tour to count canvass's poll calls meanwhile",
         .source = "echo/canvass.cpp"},
    },
    .ports = {canvass_port},
    .file = __FILE__,
});

}  // namespace tour
