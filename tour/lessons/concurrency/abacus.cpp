// abacus: a sum over four threads released together by one broadcast.
#include "faults.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// Runs abacus to its end in two scenes and judges it by its exit status and its printed lines. The
// first compares an ordinary run with the full expected output, leaving the order between threads
// open. The second times a run and, when the threads are held back, checks that the delay really
// happened, since only then does the result say something about the predicate.
void abacus_scene(Stage& stage) {
    Transcript& t = stage["abacus"];
    Program abacus(t, stage.settings, "abacus");
    if (!check_exit(t, abacus, suite::exited(0))) return;
    const auto lines = abacus.output_lines();
    // Multisets ignore the order, which the threads are free to change, but still count a line
    // that is missing or printed twice.
    std::multiset<std::string> got(lines.begin(), lines.end()), expected;
    for (int i = 0; i < 4; ++i) {
        expected.insert("Start " + std::to_string(i) + " Thread");
        // Worker 1 has 25 to 49, so its sum is (25 + 49) * 25 / 2 = 925. The four sums 300, 925,
        // 1550 and 2175 make 4950.
        const int first = 25 * i, last = first + 24;
        expected.insert("(" + std::to_string(i) + ") " + std::to_string((first + last) * 25 / 2));
    }
    expected.insert("SUM (0-99) : 4950");
    t.check(got == expected && lines.size() == 9,
            "nine lines: four Start lines, four partial sums, the total",
            std::to_string(lines.size()) + " lines");
    t.check(!lines.empty() && lines.back() == "SUM (0-99) : 4950", "the total comes last");
    for (int i = 0; i < 4; ++i) {
        auto start = std::find(lines.begin(), lines.end(), "Start " + std::to_string(i) + " Thread");
        auto sum = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("(" + std::to_string(i) + ") ", 0) == 0;
        });
        // A Start line that is missing leaves start at the end of the list, so the comparison
        // fails then too.
        t.check(start < sum, "worker " + std::to_string(i) + "'s Start line comes before its sum");
    }
    t.aside("the workers wait on t_cond until main has filled the array, then sum their quarters at once;");
    t.aside("their lines interleave in whatever order the threads run");
}

// abacus to its end; the late run's workers all take the lock after the broadcast.
void abacus_late(Run& r) {
    Transcript& t = r.t;
    const auto began = Clock::now();
    Program abacus(t, r.settings, "abacus");
    if (!abacus.started()) return;
    std::optional<suite::Exit> exit;
    // The wait is bounded because a worker that missed the broadcast could sleep for ever. In that
    // case exit stays empty, and the next test takes it as the fault.
    r.seen = ending(abacus, suite::patience(10s), exit);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto lines = abacus.output_lines();
    const bool sum = !lines.empty() && lines.back() == "SUM (0-99) : 4950";
    r.fault = !(exit && *exit == suite::exited(0) && sum);
    char text[96];
    std::snprintf(text, sizeof text, ", SUM (0-99) : 4950 %s, after %.2f s", sum ? "printed" : "missing",
                  seconds);
    r.seen += text;
    if (r.without) {
        // Each new thread is held back 200 ms, so a shorter run means that the delay did not take
        // effect and that the late arrival was not tested.
        t.check(seconds >= 0.2, "the workers came late (the run takes at least 0.2 s)", r.seen);
        t.aside("each worker took the lock after the broadcast, found started true and never waited:");
        t.aside(
            "with a bare pthread_cond_wait it would have waited for a broadcast long gone, and abacus never "
            "ended");
    }
}

}  // namespace

// The predicate cannot be removed from outside, so this guard is provoked: the preload setting
// creates the situation it exists for, and the scene expects abacus to survive.
const bool declared = declare({
    .scenes = {
    {{"abacus"},
     abacus_scene,
     0.5,
     {{"abacus",
       {{other_unit("the start signal, from the broadcast until each worker holds t_lock",
                    Unit::start_signal)},
        {"mutex t_lock", "condition variable t_cond", "worker 0"}}}}},
    },
    .guards = {
        {.program = "abacus",
         .name = "predicate",
         .prevents = "a worker that arrives after the broadcast waits for it for ever",
         .way = Way::provoked,
         .how = "the predicate is abacus's own loop condition, which nothing at run time can take away; the harness's "
                "preload library holds each new thread back 200 ms, so that every worker comes after the "
                "broadcast, and abacus still works: that is what the predicate is for",
         .preload = {"FAULT_PTHREAD_CREATE_DELAY_MS=200"},
         .scene = abacus_late,
         .survives = "abacus prints SUM (0-99) : 4950",
         .source = "concurrency/abacus.cpp"},
    },
    .notes = {
        {"abacus:predicate",
         {.fault = "a worker takes the lock after the broadcast",
          .tests = "`Abacus.WorkersThatArriveAfterTheReleaseStillRun`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
