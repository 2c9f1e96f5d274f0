// carillon: echo from one thread on io_uring.
#include <algorithm>
#include <csignal>
#include <optional>

#include "lessons/echo/echo.hpp"
#include "lessons/accept_pause.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int carillon_port = 3611;  // its guards' runs too, each in a network namespace of its own

// Sorts out first whether carillon can run here at all: a program that was not built or a missing
// io_uring skips the scene, while other failures to listen fail a check. The echo part then
// follows two clients from connection to departure.
void carillon_scene(Stage& stage) {
    Transcript& t = stage["carillon"];
    // Comes before anything is started, so a missing binary ends in a skip with its reason and not
    // in a failed start.
    if (access((stage.settings.bin_dir + "/carillon").c_str(), X_OK) != 0)
        return t.skip("carillon is not built: liburing-dev was not installed when the build was configured");
    if (!ports_free(stage, t, {carillon_port})) return;
    Program carillon(t, stage.settings, "carillon", arguments({std::to_string(carillon_port)}));
    // Waits for either outcome, listening or exit. Waiting for the port alone would spend the
    // whole 5 s on a carillon that had already given up, and would not tell the two apart.
    if (!suite::eventually(
            [&] { return suite::is_listening(carillon_port) || !carillon.process().running(); },
            suite::patience(5s))) {
        // Reached when carillon still runs but has not opened its port in time, so there is no
        // exit status or error text to explain it.
        wait_until_listening(t, carillon, carillon_port);  // says it does not
        return;
    }
    // A wait of 0 ms just asks whether carillon has already ended. If it has, its status and error
    // text decide below between a skip and a failure.
    if (auto exit = carillon.wait_exit(0ms)) {
        carillon.drain();
        const std::string errors = carillon.process().errors();
        // Both signs are needed: status 1 and an error text that begins with this phrase (rfind
        // from position 0 is a prefix test). Another status, or status 1 with other words, falls
        // through to the failed check. The skip quotes the first line of the text, or all of it if
        // it has no newline.
        if (*exit == suite::exited(1) && errors.rfind("io_uring not available", 0) == 0)
            return t.skip("io_uring is not available here: " + errors.substr(0, errors.find('\n')));
        t.check(false, "carillon listens on port " + std::to_string(carillon_port), exit->describe());
        return;
    }
    wait_until_listening(t, carillon, carillon_port);
    // Taken before A connects, so the ring and the listener count as known and a later descriptor
    // can be matched to its client.
    auto known = suite::descriptors(carillon.pid());
    t.aside("descriptors: " + descriptor_table(carillon.pid()));
    t.aside("the ring's queues are shared with the kernel; one multishot accept was submitted once");

    // B connects after A's descriptor has been found; connecting both first would leave two new
    // descriptors with no way to say which is A's.
    Client a(t, "A", carillon_port);
    const int fd_a = wait_accepted(t, carillon, known, "A");
    Client b(t, "B", carillon_port);
    const int fd_b = wait_accepted(t, carillon, known, "B");
    a.send("hello\n");
    a.expect("hello\n");
    t.aside(
        "a receive that named no buffer: the kernel took one from the provided ring, and the send went "
        "back from it");
    // 5000 = 4 * 1024 + 904, so the loop below expects four full pieces and one of 904 bytes.
    // Taking the smaller of the two sizes also brings the unsigned count to exactly 0; subtracting
    // 1024 from 904 would wrap round and the loop would go on.
    b.send(std::string(5000, 'b'));
    // B takes its echo a buffer at a time, as carillon sends it back: the
    // pieces show where each receive ended, also when they came together.
    for (size_t left = 5000; left > 0; left -= std::min<size_t>(left, 1024))
        b.expect(std::string(std::min<size_t>(left, 1024), 'b'));
    t.aside("B's 5000 bytes: five receives into 1024-byte buffers, each sent back before the next receive");
    t.aside(
        "one call submits what the last completions asked for and waits for the next: with one client a line "
        "costs two, the send's and the receive's; with many, one call serves many");
    // A leaves while B is still connected, so the first descriptor to close is checked with
    // another client's still open.
    leaves(t, carillon, a, fd_a,
           "A's receive completed with the end of its stream, and A's descriptor is closed");
    leaves(t, carillon, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, carillon);
}

// A's line echoed and B's after it: in the run with the fault provoked, the
// first io_uring_enter has been refused with EBUSY, and carillon reaped and
// submitted again.
void carillon_ring_busy(Run& r) {
    // Tells two ways of failing apart from success: carillon ended, or it lives but an echo was
    // missing. Both set r.fault, and r.seen says which it was.
    Transcript& t = r.t;
    const int port = carillon_port;
    Program carillon(t, r.settings, "carillon", arguments({std::to_string(port)}));
    if (!wait_until_listening(t, carillon, port)) return;
    // Starts true and turns false for good at the first echo that does not come back.
    bool served = true;
    for (const char* name : {"A", "B"}) {
        Client c(t, name, port);
        const std::string line = std::string("hello from ") + name + "\n";
        c.send(line);
        // The call to expect stands on the left so that it runs for B even when A's echo failed;
        // with the operands swapped, a false served would skip it and B's result would be missing
        // from the transcript.
        served = c.expect(line) && served;
        // A is gone before B connects, so B's echo also shows that carillon still accepts a new
        // client after the refused call.
        c.close();
    }
    std::optional<suite::Exit> exit;
    // With no time to wait, exit stays empty if carillon is still running. The text from ending
    // stands in r.seen for the case where it has ended, and is replaced further down otherwise.
    r.seen = ending(carillon, 0ms, exit);
    r.fault = exit.has_value() || !served;
    // An ended carillon leaves nothing to interrupt, and r.seen already holds how it ended.
    if (exit) return;
    r.seen = std::string("carillon ") + (served ? "echoed A's line and B's" : "did not echo both lines") +
             " and still runs";
    end_by_interrupt(t, carillon);
}

}  // namespace

// None of the three guards gives a .fails text: the outcome described for each is a carillon that
// keeps running. The start limit of 6 counts descriptors carillon holds by itself plus one client,
// so a change in what it opens at startup must change that number too, or A would not be the last
// client to fit. Keys in .notes repeat program:name of the guards.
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
        // io_uring's sends never raise SIGPIPE: the kernel makes each with
        // MSG_NOSIGNAL, whatever the entry asks. Without the guard, carillon
        // still survives, and the run says why.
        skipping_sig_ign(SIGPIPE, {.program = "carillon",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone would end carillon with SIGPIPE; "
                                               "its sends go through io_uring, which never raises it",
                                   .probe = probe_started({std::to_string(carillon_port)}),
                                   .scene = echo_sigpipe({.port = carillon_port,
                                                          .why = "so the send fails with EPIPE; io_uring makes every "
                                                                 "send with MSG_NOSIGNAL, and raises no SIGPIPE"}),
                                   .survives = "carillon survives and serves the next client: the kernel makes "
                                               "every io_uring send with MSG_NOSIGNAL",
                                   .source = "echo/carillon.cpp"}),
        {.program = "carillon",
         .name = "accept-pause",
         .prevents = "out of descriptors, each accept fails at once and is asked for again: carillon spins "
                     "in io_uring_enter while a client waits in the queue",
         .way = Way::at_work,
         .how = "the pause is a flag of carillon's own that decides whether it asks for an accept again, "
                "which no call, limit or preload reaches; started with a descriptor limit of 6 (0, 1, 2, the "
                "ring, the listener and A), a second client waits while the tour measures carillon's "
                "processor time",
         // 0, 1, 2, the ring, the listener and A.
         .scene = accept_pause({.port = carillon_port, .start_limit = 6}),
         .survives = "carillon pauses: next to no processor time while the client waits, which is let in "
                     "once a descriptor is free",
         .source = "echo/carillon.cpp"},
        {.program = "carillon",
         .name = "ring-busy",
         .prevents = "an io_uring_enter refused with EBUSY or EAGAIN ends carillon, every client with it",
         .way = Way::provoked,
         .how = "strace makes carillon's first io_uring_enter fail with EBUSY, as a ring whose completions "
                "are not reaped makes it: the answer is carillon's own loop, which no call reaches",
         .syscall = "io_uring_enter",
         .pattern = "io_uring_enter(",
         .action = "error=EBUSY",
         .probe = probe_started({std::to_string(carillon_port)}),
         .scene = carillon_ring_busy,
         .survives = "carillon reaps, submits again and echoes every line",
         .source = "echo/carillon.cpp"},
    },
    .notes = {
        {"carillon:ring-busy",
         {.fault = "io_uring_enter refuses with EBUSY or EAGAIN",
          .tests = "`Sites/FaultSweep.DoesWhatItsPageSays/carillon_io_uring_enter_EBUSY`, `Sites/FaultSweep.DoesWhatItsPageSays/carillon_io_uring_enter_EAGAIN`"}},
        {"carillon:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`ExactEcho.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
        {"carillon:accept-pause",
         {.fault = "accept finds no free descriptor while a client waits",
          .tests = "`OneThread.OutOfDescriptorsTheNextClientWaitsUntilOneLeaves`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
