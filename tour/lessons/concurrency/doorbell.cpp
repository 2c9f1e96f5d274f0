// doorbell: queued SIGRTMIN blocked and taken with sigwaitinfo, no handler.
#include <signal.h>

#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int doorbell_rings = 3;

void doorbell_scene(Stage& stage) {
    Transcript& t = stage["doorbell"];
    Program doorbell(t, stage.settings, "doorbell");
    if (!doorbell.started()) return;
    const std::string pid_line = "My pid " + std::to_string(doorbell.pid()) + "\n";
    t.check(doorbell.wait_output(pid_line), "doorbell prints \"" + suite::escape(pid_line) + "\"");
    // A SIGRTMIN that came before the block would end it: wait for the block.
    const bool blocked = suite::eventually([&] { return suite::blocks_signal(doorbell.pid(), SIGRTMIN); });
    t.sync();
    t.event("SIGRTMIN (" + std::to_string(SIGRTMIN) + ") is blocked in doorbell (SigBlk in /proc/" +
            std::to_string(doorbell.pid()) + "/status)");
    if (!t.check(blocked, "doorbell blocks SIGRTMIN")) return;
    for (int i = 0; i < doorbell_rings; ++i) {
        const auto at = Clock::now();
        kill(doorbell.pid(), SIGRTMIN);
        t.add(event_of({"the tour", 0, 0, "the tour"}, at, at,
                       Signalled{"SIGRTMIN", SIGRTMIN, doorbell.pid(), "sends SIGRTMIN to doorbell (kill)"}));
    }
    t.event("the tour (pid " + std::to_string(getpid()) + ") sends SIGRTMIN to doorbell " +
            std::to_string(doorbell_rings) + " times with kill");
    t.aside("real-time signals queue: all three wait, and doorbell takes one every 5 s");
    const std::string ring = std::to_string(SIGRTMIN) + " : " + std::to_string(getpid()) + "\n";
    for (int i = 1; i <= doorbell_rings; ++i)
        t.check(doorbell.wait_output(ring, suite::patience(10s), i),
                "doorbell prints \"" + suite::escape(ring) + "\" (" + std::to_string(i) + ")");
    end_by_interrupt(t, doorbell);
}

// A ring sent once doorbell has printed its process ID: blocked, it waits
// in the queue; while the block is still to come, it ends doorbell, as
// SIGRTMIN's default action does.
void doorbell_block(Run& r) {
    Transcript& t = r.t;
    Program doorbell(t, r.settings, "doorbell");
    if (!doorbell.wait_output("My pid ")) return (void)t.check(false, "doorbell prints its process ID");
    // The line comes before the block, so even a ring sent at once may beat
    // it on a busy machine: as it is, the ring goes once the block is there.
    const bool blocked =
        r.without ? suite::blocks_signal(doorbell.pid(), SIGRTMIN)
                  : suite::eventually([&] { return suite::blocks_signal(doorbell.pid(), SIGRTMIN); });
    t.sync();
    t.event(
        std::string("the tour rings: SIGRTMIN to ") + std::to_string(doorbell.pid()) + ", " +
        (blocked ? "which blocks it by now (SigBlk in /proc/PID/status)" : "which does not block it yet"));
    kill(doorbell.pid(), SIGRTMIN);
    std::optional<suite::Exit> exit;
    suite::eventually(
        [&] {
            return !doorbell.process().running() || (suite::pending_for_process(doorbell.pid(), SIGRTMIN) &&
                                                     suite::blocks_signal(doorbell.pid(), SIGRTMIN));
        },
        suite::patience(2s));
    r.seen = ending(doorbell, 0ms, exit);
    r.fault = exit && *exit == suite::killed_by(SIGRTMIN);
    if (exit) return;
    t.sync();
    t.event("the ring waits in doorbell's queue, blocked (ShdPnd and SigBlk in /proc/" +
            std::to_string(doorbell.pid()) + "/status)");
    r.seen = "the ring waits in the queue, blocked";
    end_by_interrupt(t, doorbell);
}

}  // namespace

const bool declared = declare({
    .scenes =
        {
            {{"doorbell"},
             doorbell_scene,
             16.0,
             {{"doorbell", {{round_unit("one ring", 0, 0, "rt_sigtimedwait", false)}, {}}}}},
        },
    .guards =
        {
            {.program = "doorbell",
             .name = "block",
             .prevents =
                 "a ring that comes before SIGRTMIN is blocked ends doorbell, as the signal's default action "
                 "does",
             .way = Way::provoked,
             .how =
                 "strace holds doorbell back 300 ms on its way out of the write of its process ID line, so "
                 "that the ring the tour sends on seeing that line comes before the block: the race its page "
                 "names, provoked",
             .syscall = "write",
             .pattern = "\"My pid ",
             .action = "delay_exit=300000",
             .scene = doorbell_block,
             .survives = "the ring waits in the queue for sigwaitinfo",
             .fails = "doorbell is killed by SIGRTMIN",
             .source = "concurrency/doorbell.cpp"},
        },
    .notes = {
        {"doorbell:block",
         {.fault = "a ring comes right after the process ID line",
          .tests = "none"}},
    },
    .file = __FILE__,
});

}  // namespace tour
