// carillon: echo from one thread on io_uring.
#include "lessons/echo/echo.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int carillon_port = 3611;

void carillon_scene(Stage& stage) {
    Transcript& t = stage["carillon"];
    if (access((stage.settings.bin_dir + "/carillon").c_str(), X_OK) != 0)
        return t.skip("carillon is not built: liburing-dev was not installed when the build was configured");
    if (!ports_free(stage, t, {carillon_port})) return;
    Program carillon(t, stage.settings, "carillon", arguments({std::to_string(carillon_port)}));
    if (!suite::eventually(
            [&] { return suite::is_listening(carillon_port) || !carillon.process().running(); },
            suite::patience(5s))) {
        wait_until_listening(t, carillon, carillon_port);  // says it does not
        return;
    }
    if (auto exit = carillon.wait_exit(0ms)) {
        carillon.drain();
        const std::string errors = carillon.process().errors();
        if (*exit == suite::exited(1) && errors.rfind("io_uring not available", 0) == 0)
            return t.skip("io_uring is not available here: " + errors.substr(0, errors.find('\n')));
        t.check(false, "carillon listens on port " + std::to_string(carillon_port), exit->describe());
        return;
    }
    wait_until_listening(t, carillon, carillon_port);
    auto known = suite::descriptors(carillon.pid());
    t.aside("descriptors: " + descriptor_table(carillon.pid()));
    t.aside("the ring's queues are shared with the kernel; one multishot accept was submitted once");

    Client a(t, "A", carillon_port);
    const int fd_a = wait_accepted(t, carillon, known, "A");
    Client b(t, "B", carillon_port);
    const int fd_b = wait_accepted(t, carillon, known, "B");
    a.send("hello\n");
    a.expect("hello\n");
    t.aside(
        "a receive that named no buffer: the kernel took one from the provided ring, and the send went "
        "back from it");
    b.send(std::string(5000, 'b'));
    b.expect(std::string(5000, 'b'));
    t.aside("B's 5000 bytes: five receives into 1024-byte buffers, each sent back before the next receive");
    t.aside(
        "one call submits what the last completions asked for and waits for the next: with one client a line "
        "costs two, the send's and the receive's; with many, one call serves many");
    leaves(t, carillon, a, fd_a,
           "A's receive completed with the end of its stream, and A's descriptor is closed");
    leaves(t, carillon, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, carillon);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    // Every operation goes through the queues: a batch, whatever it holds,
    // is one io_uring_enter.
    {{"carillon"},
     carillon_scene,
     1.0,
     {{"carillon", {{round_unit("one batch of completions", 0, 0, "io_uring_enter", false)}, {}}}}},
    },
    .guards = {
        {.program = "carillon",
         .name = "sigpipe",
         .prevents = "a write to a client that has gone, made without MSG_NOSIGNAL, ends carillon with SIGPIPE",
         .way = Way::later,
         .how = "strace is to skip signal(SIGPIPE, SIG_IGN) while a client resets with its line still to be "
                "answered; every send in the ring still says MSG_NOSIGNAL, so carillon is to survive that run "
                "too",
         .source = "echo/carillon.cpp"},
        {.program = "carillon",
         .name = "accept-pause",
         .prevents = "out of descriptors, each accept fails at once and is asked for again: carillon spins "
                     "in io_uring_enter while a client waits in the queue",
         .way = Way::later,
         .how = "the tour is to lower carillon's descriptor limit (prlimit) below what a client more needs, "
                "and to count its io_uring_enter calls while the client waits",
         .source = "echo/carillon.cpp"},
    },
    .ports = {carillon_port},
    .file = __FILE__,
});

}  // namespace tour
