// The thread and signal demonstrations: they take no input, so the tour
// watches them, and rings the doorbell.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "counter_lines.hpp"
#include "proc.hpp"
#include "lessons/scenes.hpp"

namespace tour {

namespace {

// The checks ask for at least three reports. Four are due in this time, so a late one does no
// harm.
constexpr auto counters_run = 7s;  // long enough for main's reports at about 0, 2, 4 and 6 s
constexpr int doorbell_rings = 3;

// What the lines of a counter program show so far.
struct CounterWatch {
    // Index of the first line not yet taken. output_lines gives the whole output at each call, so
    // this is what keeps a line from being counted twice.
    size_t seen = 0;
    // In the order printed. Its size is also the number of steps so far, from which the lost
    // increments are worked out.
    std::vector<long> worker_values;
    std::set<unsigned long> workers;
    std::vector<long> reports;
    long lost = 0;  // freewheel: increments lost so far, as main's reports reveal them
    // Goes false at the first line that does not parse and stays so; the checks at the end read
    // it.
    bool parsed = true;
};

// Takes the new lines of turnstile or freewheel; for freewheel, points out lost increments.
void follow_counter(Transcript& t, Program& p, CounterWatch& w, bool unlocked) {
    const auto lines = p.output_lines();
    for (; w.seen < lines.size(); ++w.seen) {
        const auto parsed = suite::parse_counter_line(lines[w.seen]);
        if (!parsed) {
            // The line is passed over, not fatal: the watch goes on, and the final check reports
            // the failure.
            w.parsed = false;
            continue;
        }
        const suite::CounterLine& l = *parsed;
        if (!l.from_main) {
            // Two neighbouring worker lines with the same value, say 5 and 5, mean that both
            // workers read 5 before either wrote 6. Under turnstile's lock this is left to
            // check_turnstile, whose sequence test would fail on it.
            if (unlocked && !w.worker_values.empty() && w.worker_values.back() == l.value) {
                t.sync();
                t.aside("both workers printed " + std::to_string(l.value) +
                        ": they read the counter at the same moment, so one increment may be lost");
            }
            w.worker_values.push_back(l.value);
            w.workers.insert(l.thread);
            continue;
        }
        w.reports.push_back(l.value);
        if (!unlocked) continue;
        // Each worker line comes just before its step's increment, so with
        // nothing lost main sees one more for every line so far.
        const long lost = static_cast<long>(w.worker_values.size()) - l.value;
        // With 12 worker lines and a report of 11, lost is 1 and the aside is written. A later
        // report that is again one behind adds nothing; one that is two behind is told anew. A
        // difference of zero or less is no loss.
        if (lost > w.lost) {
            t.sync();
            t.aside("lost increment: " + std::to_string(w.worker_values.size()) +
                    " steps so far, but the counter is " + std::to_string(l.value));
            w.lost = lost;
        }
    }
}

void check_turnstile(Transcript& t, const CounterWatch& w) {
    // Starts false when there are no worker lines, so a program that printed nothing cannot pass.
    bool in_order = !w.worker_values.empty();
    // The line at index 0 must show 1, the next 2, and so on: a gap, a repeat or a swap breaks the
    // equality.
    for (size_t i = 0; i < w.worker_values.size(); ++i)
        in_order = in_order && w.worker_values[i] == long(i) + 1;
    t.check(w.parsed && in_order, "the worker lines show 1, 2, 3 ... each once, in order");
    bool rising = true;
    // Equal neighbours are allowed, since main may report twice between two steps.
    for (size_t i = 1; i < w.reports.size(); ++i) rising = rising && w.reports[i] >= w.reports[i - 1];
    t.check(w.reports.size() >= 3 && rising, "main reports every 2 s, never lower than before");
    t.aside("m_lock is held from the read through the 1 s sleep to the write: one step a second, none lost");
    if (w.workers.size() == 1)
        t.aside(
            "all steps came from one worker: it takes m_lock again the moment it lets go, and the mutex "
            "promises no fairness");
}

void check_freewheel(Transcript& t, const CounterWatch& w, double seconds) {
    const auto steps = static_cast<double>(w.worker_values.size());
    // Two workers at a line a second give about 2 * seconds lines, with slack for start-up and for
    // lines printed after the clock was read. For 7 s the range is 11 to 16.
    t.check(w.parsed && w.workers.size() == 2 && steps >= 2 * (seconds - 1.5) && steps <= 2 * (seconds + 1),
            "two workers, about one line a second each");
    bool rising = true;
    for (size_t i = 1; i < w.reports.size(); ++i) rising = rising && w.reports[i] >= w.reports[i - 1];
    t.check(w.reports.size() >= 3 && rising, "main reports every 2 s, never lower than before");
    // Zero means that no report revealed a loss, so the scene explains the absence instead of
    // failing: a loss depends on timing.
    if (w.lost == 0) {
        t.aside(
            "no increment was lost this time: the two workers' steps fall about 5 ms apart, so a loss is "
            "rare,"
            " but nothing prevents it");
        // The same reason as in tour --without's list.
        t.aside("the tour cannot force one without changing the file: the load and the store are two "
                "instructions with no system call between them, and strace can hold back a call, not an "
                "instruction");
    }
}

// Starts the program if the tour shows it; `started()` tells.
std::unique_ptr<Program> start_if(Stage& stage, const std::string& name) {
    // A null pointer stands for a program not asked for; counters_scene tests it before each use,
    // so either counter can be shown alone.
    if (!stage.wanted(name)) return nullptr;
    return std::make_unique<Program>(stage[name], stage.settings, name);
}

void abacus_scene(Stage& stage) {
    Transcript& t = stage["abacus"];
    Program abacus(t, stage.settings, "abacus");
    if (!check_exit(t, abacus, suite::exited(0))) return;
    const auto lines = abacus.output_lines();
    // Compared as multisets because the threads may print in any order, while a line missing or
    // printed twice still shows.
    std::multiset<std::string> got(lines.begin(), lines.end()), expected;
    for (int i = 0; i < 4; ++i) {
        expected.insert("Start " + std::to_string(i) + " Thread");
        // Worker 1 sums 25 to 49: (25 + 49) * 25 / 2 = 925. The four sums are 300, 925, 1550 and
        // 2175, together 4950. The product is even for every i, so the division loses nothing.
        const int first = 25 * i, last = first + 24;
        expected.insert("(" + std::to_string(i) + ") " + std::to_string((first + last) * 25 / 2));
    }
    expected.insert("SUM (0-99) : 4950");
    t.check(got == expected && lines.size() == 9,
            "nine lines: four Start lines, four partial sums, the total",
            std::to_string(lines.size()) + " lines");
    t.check(!lines.empty() && lines.back() == "SUM (0-99) : 4950", "the total comes last");
    for (int i = 0; i < 4; ++i) {
        // A Start line that is missing leaves this at the end of the list, and the comparison
        // below then fails.
        auto start = std::find(lines.begin(), lines.end(), "Start " + std::to_string(i) + " Thread");
        auto sum = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            // rfind from position 0 matches at the start of the line or not at all.
            return l.rfind("(" + std::to_string(i) + ") ", 0) == 0;
        });
        t.check(start < sum, "worker " + std::to_string(i) + "'s Start line comes before its sum");
    }
    t.aside("the workers wait on t_cond until main has filled the array, then sum their quarters at once;");
    t.aside("their lines interleave in whatever order the threads run");
}

void counters_scene(Stage& stage) {
    auto turnstile = start_if(stage, "turnstile");
    auto freewheel = start_if(stage, "freewheel");
    if (turnstile && freewheel) {
        stage["turnstile"].aside("running side by side with freewheel");
        stage["freewheel"].aside("running side by side with turnstile");
    }
    // One watch per program, kept across all polls: the line index and the counts must carry over
    // from one call to the next.
    CounterWatch locked, unlocked;
    const auto began = Clock::now();
    while (Clock::now() - began < counters_run) {
        if (turnstile) follow_counter(stage["turnstile"], *turnstile, locked, false);
        if (freewheel) follow_counter(stage["freewheel"], *freewheel, unlocked, true);
        std::this_thread::sleep_for(20ms);  // the programs' own pace is the subject here
    }
    // Read before the programs are interrupted, so the time it takes to end them does not widen
    // the range check_freewheel accepts.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (turnstile) {
        end_by_interrupt(stage["turnstile"], *turnstile);
        // Takes the lines that came between the last poll and the end of the program; it has to
        // run before the check, which judges the complete output.
        follow_counter(stage["turnstile"], *turnstile, locked, false);
        check_turnstile(stage["turnstile"], locked);
    }
    if (freewheel) {
        end_by_interrupt(stage["freewheel"], *freewheel);
        follow_counter(stage["freewheel"], *freewheel, unlocked, true);
        check_freewheel(stage["freewheel"], unlocked, seconds);
    }
    // Both lists must hold a report, since back() on an empty vector is undefined.
    if (turnstile && freewheel && !locked.reports.empty() && !unlocked.reports.empty()) {
        char compare[200];
        std::snprintf(
            compare, sizeof compare,
            "side by side: turnstile's main last saw %ld, freewheel's %ld: one locked step a second "
            "against two unlocked ones",
            locked.reports.back(), unlocked.reports.back());
        stage["freewheel"].aside(compare);
    }
}

void doorbell_scene(Stage& stage) {
    Transcript& t = stage["doorbell"];
    Program doorbell(t, stage.settings, "doorbell");
    if (!doorbell.started()) return;
    // doorbell's own pid is part of the text, so the line is built after the program has started.
    const std::string pid_line = "My pid " + std::to_string(doorbell.pid()) + "\n";
    t.check(doorbell.wait_output(pid_line), "doorbell prints \"" + suite::escape(pid_line) + "\"");
    // A SIGRTMIN that came before the block would end it: wait for the block.
    const bool blocked = suite::eventually([&] { return suite::blocks_signal(doorbell.pid(), SIGRTMIN); });
    t.sync();
    t.event("SIGRTMIN (" + std::to_string(SIGRTMIN) + ") is blocked in doorbell (SigBlk in /proc/" +
            std::to_string(doorbell.pid()) + "/status)");
    if (!t.check(blocked, "doorbell blocks SIGRTMIN")) return;
    for (int i = 0; i < doorbell_rings; ++i) {
        // Both times are taken before kill, so the record cannot be stamped later than doorbell's
        // reaction to the signal.
        Fact ring{Fact::signalled, Clock::now(), Clock::now()};
        kill(doorbell.pid(), SIGRTMIN);
        ring.client = ring.who = "the tour";
        ring.pid = doorbell.pid();
        ring.name = "SIGRTMIN";
        ring.result = std::to_string(SIGRTMIN);
        ring.text = "sends SIGRTMIN to doorbell (kill)";
        t.record(std::move(ring));
    }
    t.event("the tour (pid " + std::to_string(getpid()) + ") sends SIGRTMIN to doorbell " +
            std::to_string(doorbell_rings) + " times with kill");
    t.aside("real-time signals queue: all three wait, and doorbell takes one every 5 s");
    // doorbell names the signal and its sender, here the tour itself: with SIGRTMIN 34 and a tour
    // of pid 4711 the line is "34 : 4711".
    const std::string ring = std::to_string(SIGRTMIN) + " : " + std::to_string(getpid()) + "\n";
    // The three lines are identical, so the wait is for the i-th occurrence. Ten seconds leave
    // room for the 5 s between two rings.
    for (int i = 1; i <= doorbell_rings; ++i)
        t.check(doorbell.wait_output(ring, suite::patience(10s), i),
                "doorbell prints \"" + suite::escape(ring) + "\" (" + std::to_string(i) + ")");
    end_by_interrupt(t, doorbell);
}

}  // namespace

// The seconds follow from the scenes' own waits: the counters are watched for 7 s, and three rings
// 5 s apart take about 15 s.
const std::vector<Scene> concurrency_scenes = {
    {{"abacus"},
     abacus_scene,
     0.5,
     {{"abacus",
       {{other_unit("the start signal, from the broadcast until each worker holds t_lock",
                    Unit::start_signal)},
        {"mutex t_lock", "condition variable t_cond", "worker 0"}}}}},
    {{"turnstile", "freewheel"},
     counters_scene,
     7.5,
     {{"turnstile", {{round_unit("one step", 0, 1, "clock_nanosleep", false)}, {"mutex m_lock"}}},
      {"freewheel", {{round_unit("one step", 0, 1, "clock_nanosleep", false)}, {}}}}},
    {{"doorbell"},
     doorbell_scene,
     16.0,
     {{"doorbell", {{round_unit("one ring", 0, 0, "rt_sigtimedwait", false)}, {}}}}},
};

}  // namespace tour
