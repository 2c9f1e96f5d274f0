// turnstile and freewheel: one counter, two workers, main reporting every two
// seconds; under a mutex (one step a second, nothing lost) and with none (two
// steps a second). The lines are stamped as they appear, so the tests check
// the pace as well as the values.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "concurrency_helpers.hpp"
#include "counter_lines.hpp"
#include "faults.hpp"

namespace {

using concurrency::Clock;
using concurrency::seconds;
using concurrency::TimedLine;
using concurrency::TimedLines;
using suite::Options;
using suite::Process;
using namespace std::chrono_literals;

// How far a line may stray from its expected moment: much less than half of
// the shortest period, so that one period is never taken for another.
constexpr double slack_s = 0.4;

struct Report {
    bool from_main;
    unsigned long thread;  // a worker's pthread_self(), as printed
    int value;
    Clock::time_point at;
};
using Reports = std::vector<Report>;

// A line as one of the three threads prints it; fails the test on anything else.
Report parse(const TimedLine& line) {
    if (auto l = suite::parse_counter_line(line.text))
        return {l->from_main, l->thread, static_cast<int>(l->value), line.at};
    ADD_FAILURE() << "unexpected line \"" << suite::escape(line.text) << "\"";
    return {true, 0, 0, line.at};
}

Reports parse_all(const TimedLines& lines) {
    Reports all;
    for (const TimedLine& line : lines) all.push_back(parse(line));
    return all;
}

Reports only(const Reports& all, bool from_main) {
    Reports some;
    for (const Report& r : all)
        if (r.from_main == from_main) some.push_back(r);
    return some;
}

Reports of_thread(const Reports& all, unsigned long thread) {
    Reports some;
    for (const Report& r : all)
        if (!r.from_main && r.thread == thread) some.push_back(r);
    return some;
}

// Watches p until it has printed at least `main_reports` main lines and
// `worker_lines` worker lines.
Reports watch(const Process& p, size_t main_reports, size_t worker_lines) {
    TimedLines lines = p.watch_output(
        [&](const TimedLines& seen) {
            size_t from_main = 0;
            for (const TimedLine& l : seen) from_main += l.text.rfind("Main Thread : ", 0) == 0;
            return from_main >= main_reports && seen.size() - from_main >= worker_lines;
        },
        suite::patience(30s));
    Reports all = parse_all(lines);
    EXPECT_GE(only(all, true).size(), main_reports) << p.output();
    EXPECT_GE(only(all, false).size(), worker_lines) << p.output();
    return all;
}

// Checks that report k came about k periods after report 0.
void expect_paced(const Reports& reports, double period_s, const std::string& what) {
    for (size_t k = 1; k < reports.size(); ++k) {
        double offset = seconds(reports[k].at - reports[0].at);
        EXPECT_NEAR(offset, period_s * static_cast<double>(k), slack_s) << what << " line " << k;
    }
}

// Checks the worker thread IDs: at most two, each pthread_self() as an
// unsigned decimal, which on this C library is an address in the process.
void expect_worker_ids(const Process& p, const Reports& workers) {
    std::set<unsigned long> ids;
    for (const Report& r : workers) ids.insert(r.thread);
    EXPECT_LE(ids.size(), 2U);
    for (unsigned long id : ids) {
        EXPECT_NE(id, static_cast<unsigned long>(p.pid()));
        EXPECT_TRUE(concurrency::address_mapped(p.pid(), id)) << id << " is not a pthread_t of the process";
    }
}

// Checks that successive main reports never go down and differ by `low` to `high`.
void expect_main_steps(const Reports& reports, int low, int high) {
    for (size_t k = 1; k < reports.size(); ++k) {
        int step = reports[k].value - reports[k - 1].value;
        EXPECT_GE(step, low) << "main report " << k << " shows " << reports[k].value;
        EXPECT_LE(step, high) << "main report " << k << " shows " << reports[k].value;
    }
}

using Arguments = std::vector<std::string>;
const auto argument_cases = testing::Values(Arguments{}, Arguments{"--help", "-1", "extra words"});

// A counter program started with the parameter's arguments and watched
// until it has printed enough lines, which are then sorted by who printed them.
class CounterRun : public testing::TestWithParam<Arguments> {
protected:
    void watch_run(const char* program, size_t main_reports, size_t worker_lines) {
        Options options;
        options.args = GetParam();
        p = std::make_unique<Process>(program, options);
        all = watch(*p, main_reports, worker_lines);
        from_main = only(all, true);
        workers = only(all, false);
    }

    void TearDown() override {
        if (p) {
            EXPECT_EQ(p->errors(), "");
        }
    }

    std::unique_ptr<Process> p;
    Reports all, from_main, workers;
};

class Turnstile : public CounterRun {};

// Five steps: the worker lines count 1 to 5, one a second, while main shows
// 0 first (a worker is asleep in its first step) and then every two seconds.
TEST_P(Turnstile, CountsOneStepASecondAndMainReportsEveryTwo) {
    watch_run("turnstile", 3, 5);
    ASSERT_FALSE(HasFailure());

    EXPECT_TRUE(all.front().from_main && all.front().value == 0) << p->output();
    for (size_t k = 0; k < workers.size(); ++k)
        EXPECT_EQ(workers[k].value, static_cast<int>(k) + 1) << p->output();
    expect_worker_ids(*p, workers);

    EXPECT_NEAR(seconds(workers[0].at - from_main[0].at), 1.0, slack_s);
    expect_paced(workers, 1.0, "worker");
    expect_paced(from_main, 2.0, "main");
    expect_main_steps(from_main, 1, 3);
}

INSTANTIATE_TEST_SUITE_P(Counter, Turnstile, argument_cases);

TEST(Turnstile, MutexThatCannotBeInitialisedIsReportedAndEndsWithStatusOne) {
    Options options = suite::with_faults({"FAULT_PTHREAD_MUTEX_INIT=*"});
    Process p("turnstile", options);
    ASSERT_EQ(p.wait_exit(), suite::exited(1));
    EXPECT_EQ(p.errors(), std::string("Mutex Init failure: ") + std::strerror(ENOMEM) + "\n");
    EXPECT_EQ(p.output(), "");
}

// In a normal start the first worker prints 0, the second (5 ms later) 1,
// and main (5 ms after that) 2. A worker that a busy machine keeps waiting
// longer misses its slot and the lines come in another order, so this takes
// a few starts to see a normal one; no amount of waiting makes a program
// that increments before printing, or shares one step between the workers,
// show it.
TEST(Freewheel, NormalStartShowsZeroThenOneThenMainTwo) {
    constexpr int attempts = 5;
    std::string seen;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        Process p("freewheel");
        Reports first = parse_all(p.watch_output(
            [](const TimedLines& lines) { return lines.size() >= 3; }, suite::patience(5s)));
        ASSERT_GE(first.size(), 3U) << p.output();
        if (!first[0].from_main && first[0].value == 0 && !first[1].from_main && first[1].value == 1 &&
            first[0].thread != first[1].thread && first[2].from_main && first[2].value == 2)
            return;
        seen += suite::escape(p.output()) + "\n";
    }
    ADD_FAILURE() << "no normal start in " << attempts << " attempts:\n" << seen;
}

class Freewheel : public CounterRun {};

// Two steps a second with no lock: each worker prints a line a second, each
// showing the counter before its own increment, and main's reports grow by
// about 4 (less only when an increment was lost).
TEST_P(Freewheel, CountsTwoStepsASecondWithNoLock) {
    watch_run("freewheel", 3, 10);
    ASSERT_FALSE(HasFailure());

    // No increment comes before its worker's first line.
    EXPECT_EQ(workers[0].value, 0) << p->output();
    expect_worker_ids(*p, workers);
    std::set<unsigned long> ids;
    for (const Report& r : workers) ids.insert(r.thread);
    EXPECT_EQ(ids.size(), 2U) << p->output();
    for (unsigned long id : ids) {
        Reports mine = of_thread(all, id);
        EXPECT_GE(mine.size(), 4U) << "thread " << id << " in " << p->output();
        expect_paced(mine, 1.0, "worker " + std::to_string(id));
    }
    // The values climb by one from line to line, barring a lost increment
    // or an increment that lands between another worker's load and its line.
    for (size_t k = 1; k < workers.size(); ++k) {
        EXPECT_GE(workers[k].value, workers[k - 1].value) << p->output();
        EXPECT_LE(workers[k].value, workers[k - 1].value + 2) << p->output();
    }
    expect_paced(from_main, 2.0, "main");
    expect_main_steps(from_main, 3, 5);
}

INSTANTIATE_TEST_SUITE_P(Counter, Freewheel, argument_cases);

class Counters : public testing::TestWithParam<const char*> {};

// Neither program ends by itself or handles a signal: ^C ends it by the
// default action, even while a worker sleeps holding the mutex.
TEST_P(Counters, TerminalInterruptEndsIt) {
    Process p(GetParam());
    ASSERT_TRUE(p.wait_output("Main Thread : "));
    EXPECT_TRUE(p.running());
    p.terminal_interrupt();
    EXPECT_EQ(p.wait_exit(), suite::killed_by(SIGINT));
    EXPECT_EQ(p.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Counter, Counters, testing::Values("turnstile", "freewheel"));

}  // namespace
