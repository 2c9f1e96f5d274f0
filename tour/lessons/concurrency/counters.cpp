// turnstile and freewheel side by side: one counter under a mutex, one with no lock.
#include "counter_lines.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// Runs turnstile and freewheel over the same seven seconds and compares how their counters grow.
// Their output is polled into one CounterWatch each, which remembers how far it has read and what
// it has found, so that a lost increment can be pointed out while the programs run. After the
// interrupt the last lines are taken in, and only then are the totals checked: strict counting for
// the locked program, pace and losses for the unlocked one.
constexpr auto counters_run = 7s;  // long enough for main's reports at about 0, 2, 4 and 6 s

// What the lines of a counter program show so far.
struct CounterWatch {
    // Index of the first line not yet taken. output_lines gives the whole output again at each
    // poll, and without this mark old lines would be counted twice.
    size_t seen = 0;
    std::vector<long> worker_values;
    std::set<unsigned long> workers;
    // The set above has no memory of the order in which the threads appeared; this list keeps it
    // for the numbering in name_workers.
    std::vector<unsigned long> first_seen;  // the workers' thread IDs, as they first printed
    std::vector<long> reports;
    long lost = 0;  // freewheel: increments lost so far, as main's reports reveal them
    // Turns false at the first line that cannot be parsed and stays so; both check functions then
    // fail.
    bool parsed = true;
};

// Takes the new lines of turnstile or freewheel; for freewheel, points out lost increments.
void follow_counter(Transcript& t, Program& p, CounterWatch& w, bool unlocked) {
    const auto lines = p.output_lines();
    for (; w.seen < lines.size(); ++w.seen) {
        const auto parsed = suite::parse_counter_line(lines[w.seen]);
        // The bad line is noted and passed over, so the ones after it are still counted.
        if (!parsed) {
            w.parsed = false;
            continue;
        }
        const suite::CounterLine& l = *parsed;
        if (!l.from_main) {
            // Two worker lines in a row with the same value, say 5 and 5, mean that both read the
            // counter before either had written. Whether an increment is really gone shows only in
            // main's next report.
            if (unlocked && !w.worker_values.empty() && w.worker_values.back() == l.value) {
                t.sync();
                t.aside("both workers printed " + std::to_string(l.value) +
                        ": they read the counter at the same moment, so one increment may be lost");
            }
            w.worker_values.push_back(l.value);
            // insert tells whether the thread is new, so each ID enters the list once, at its
            // first line.
            if (w.workers.insert(l.thread).second) w.first_seen.push_back(l.thread);
            continue;
        }
        w.reports.push_back(l.value);
        if (!unlocked) continue;
        // Each worker line comes just before its step's increment, so with
        // nothing lost main sees one more for every line so far.
        const long lost = static_cast<long>(w.worker_values.size()) - l.value;
        // With 8 worker lines and a counter of 7, one increment is lost. Only a loss greater than
        // the one already told is reported, so the same missing step is not announced again at the
        // next report.
        if (lost > w.lost) {
            t.sync();
            t.aside("lost increment: " + std::to_string(w.worker_values.size()) +
                    " steps so far, but the counter is " + std::to_string(l.value));
            w.lost = lost;
        }
    }
}

// A worker's line starts with its thread's ID, not its number: which is which.
void name_workers(Transcript& t, const CounterWatch& w) {
    // With no worker line there is no ID to name, and the sentence below would have a hole in it.
    if (w.first_seen.empty()) return;
    std::string names;
    for (size_t i = 0; i < w.first_seen.size(); ++i)
        names += std::string(i ? ", " : "") + std::to_string(w.first_seen[i]) +
                 (i ? " worker " : " is worker ") + std::to_string(i + 1);
    t.aside("a worker's line is its pthread_self() and the counter: " + names +
            " (numbered as they first printed)");
}

void check_turnstile(Transcript& t, const CounterWatch& w, bool traced) {
    // Starts false when no worker line came, so that an empty output cannot pass. Then the line at
    // index 0 must show 1, the next 2 and so on; one value repeated or skipped fails the check.
    bool in_order = !w.worker_values.empty();
    for (size_t i = 0; i < w.worker_values.size(); ++i)
        in_order = in_order && w.worker_values[i] == long(i) + 1;
    t.check(w.parsed && in_order, "the worker lines show 1, 2, 3 ... each once, in order");
    bool rising = true;
    // Equal neighbours are accepted: a report may repeat the one before, but must not fall below
    // it.
    for (size_t i = 1; i < w.reports.size(); ++i) rising = rising && w.reports[i] >= w.reports[i - 1];
    // About four reports fit into the run; asking for three leaves room for a slow start.
    t.check(w.reports.size() >= 3 && rising, "main reports every 2 s, never lower than before");
    t.aside("m_lock is held from the read through the 1 s sleep to the write: one step a second, none lost");
    name_workers(t, w);
    // Which worker gets the mutex is not checked, only explained, since either outcome is correct.
    if (w.workers.size() == 1)
        t.aside(
            "all steps came from one worker: it takes m_lock again the moment it lets go, and the mutex "
            "promises no fairness");
    else if (traced)
        t.aside(
            "here the steps came from both workers: strace stops each call on its way in and out, so the "
            "worker that lets go of m_lock is slow to take it again, and the one it woke gets it first now "
            "and "
            "then; untraced, one worker usually keeps it");
}

void check_freewheel(Transcript& t, const CounterWatch& w, double seconds) {
    const auto steps = static_cast<double>(w.worker_values.size());
    // Two workers at one line a second give about 14 lines in 7 s. The bounds allow 11 to 16, for
    // a late start and for the lines printed while the program is being ended.
    t.check(w.parsed && w.workers.size() == 2 && steps >= 2 * (seconds - 1.5) && steps <= 2 * (seconds + 1),
            "two workers, about one line a second each");
    bool rising = true;
    for (size_t i = 1; i < w.reports.size(); ++i) rising = rising && w.reports[i] >= w.reports[i - 1];
    t.check(w.reports.size() >= 3 && rising, "main reports every 2 s, never lower than before");
    name_workers(t, w);
    // A run without loss is no failure: the race may or may not strike, so the scene explains this
    // instead of checking it.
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
    // A null pointer stands for a program that the tour does not show; the scene tests for it
    // before each use.
    if (!stage.wanted(name)) return nullptr;
    return std::make_unique<Program>(stage[name], stage.settings, name);
}

void counters_scene(Stage& stage) {
    // Both are started before either is polled, so that they run over the same stretch of time and
    // their last reports can be compared.
    auto turnstile = start_if(stage, "turnstile");
    auto freewheel = start_if(stage, "freewheel");
    if (turnstile && freewheel) {
        stage["turnstile"].aside("running side by side with freewheel");
        stage["freewheel"].aside("running side by side with turnstile");
    }
    CounterWatch locked, unlocked;
    const auto began = Clock::now();
    while (Clock::now() - began < counters_run) {
        if (turnstile) follow_counter(stage["turnstile"], *turnstile, locked, false);
        if (freewheel) follow_counter(stage["freewheel"], *freewheel, unlocked, true);
        std::this_thread::sleep_for(20ms);  // the programs' own pace is the subject here
    }
    // Measured before the programs are interrupted, so the time they take to end does not raise
    // the number of lines expected of freewheel.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (turnstile) {
        end_by_interrupt(stage["turnstile"], *turnstile);
        // Takes the lines that came after the last poll. It must follow the end of the program and
        // precede the check, or the last steps would be missing from the totals.
        follow_counter(stage["turnstile"], *turnstile, locked, false);
        check_turnstile(stage["turnstile"], locked, !stage.settings.strace.empty());
    }
    if (freewheel) {
        end_by_interrupt(stage["freewheel"], *freewheel);
        follow_counter(stage["freewheel"], *freewheel, unlocked, true);
        check_freewheel(stage["freewheel"], unlocked, seconds);
    }
    // back() on an empty list is undefined, so the comparison is made only when both mains have
    // reported at least once.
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

}  // namespace

// Neither program has a guard to take away, so each is listed as unguarded with its reason, and
// the two share a single scene.
const bool declared = declare({
    .scenes = {
    {{"turnstile", "freewheel"},
     counters_scene,
     7.5,
     {{"turnstile", {{round_unit("one step", 0, 1, "clock_nanosleep", false)}, {"mutex m_lock"}}},
      {"freewheel", {{round_unit("one step", 0, 1, "clock_nanosleep", false)}, {}}}}},
    },
    .unguarded = {
        {"turnstile", "holds its mutex across each step"},
        {"freewheel", "shows what is lost without one (its load and store are two instructions with no system call between them, so the tour cannot force the interleaving that loses an increment without changing the file)"},
    },
    .file = __FILE__,
});

}  // namespace tour
