// abacus: four workers released together sum 0 to 99; what a run prints,
// run after run, and what it does when memory or threads run out.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "process.hpp"
#include "faults.hpp"

namespace {

using suite::Options;
using suite::Process;
using suite::with_faults;
using namespace std::chrono_literals;

constexpr int workers = 4;

// The partial sum of worker i: the values 25i to 25i + 24.
int quarter_sum(int i) {
    return 625 * i + 300;
}

std::string start_line(int i) {
    return "Start " + std::to_string(i) + " Thread";
}
std::string sum_line(int i) {
    return "(" + std::to_string(i) + ") " + std::to_string(quarter_sum(i));
}

// Checks that the output of the ended run p holds exactly the lines of
// workers 0 to created-1, each Start line once and before the same worker's
// right partial sum; and then the total last, when all four workers ran.
void expect_worker_lines(const Process& p, int created) {
    const bool complete = created == workers;
    const size_t expected = 2 * static_cast<size_t>(created) + (complete ? 1 : 0);
    const std::string out = p.output();
    std::vector<std::string> lines;
    for (const suite::TimedLine& line : p.lines(suite::Stream::output)) lines.push_back(line.text);
    ASSERT_EQ(lines.size(), expected) << suite::escape(out);
    for (int i = 0; i < created; ++i) {
        auto start = std::find(lines.begin(), lines.end(), start_line(i));
        auto sum = std::find(lines.begin(), lines.end(), sum_line(i));
        ASSERT_NE(start, lines.end()) << "no \"" << start_line(i) << "\" in " << suite::escape(out);
        ASSERT_NE(sum, lines.end()) << "no \"" << sum_line(i) << "\" in " << suite::escape(out);
        EXPECT_LT(start, sum) << suite::escape(out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), start_line(i)), 1) << suite::escape(out);
    }
    if (complete) {
        EXPECT_EQ(lines.back(), "SUM (0-99) : 4950") << suite::escape(out);
    }
}

class AbacusArguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AbacusArguments, PrintsNineLinesAndTheTotalLast) {
    Options options;
    options.args = GetParam();
    Process p("abacus", options);
    ASSERT_EQ(p.wait_exit(), suite::exited(0));
    expect_worker_lines(p, workers);
    EXPECT_EQ(p.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Abacus, AbacusArguments,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--help", "-1", "extra words"}));

// Four at a time, so that the runs compete for the processors and the
// workers meet the release at every possible moment.
TEST(Abacus, RunAfterRunNeverHangsAndNeverChangesASum) {
    constexpr int rounds = 25, side_by_side = 4;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Process>> runs;
        runs.reserve(side_by_side);
        for (int i = 0; i < side_by_side; ++i) runs.push_back(std::make_unique<Process>("abacus"));
        for (auto& p : runs) {
            ASSERT_EQ(p->wait_exit(suite::patience(10s)), suite::exited(0)) << "round " << round;
            expect_worker_lines(*p, workers);
            if (HasFatalFailure()) return;
        }
    }
}

// Workers that reach their wait only after main's broadcast find the start
// flag set and go on; waiting for a wake-up instead would hang for ever.
TEST(Abacus, WorkersThatArriveAfterTheReleaseStillRun) {
    Options options = with_faults({"FAULT_PTHREAD_CREATE_DELAY_MS=50"});
    Process p("abacus", options);
    ASSERT_EQ(p.wait_exit(), suite::exited(0));
    expect_worker_lines(p, workers);
    EXPECT_EQ(p.errors(), "");
}

TEST(Abacus, ExhaustedHeapIsReportedAndEndsWithStatusOne) {
    Options options = with_faults({"FAULT_MALLOC_SIZE=400"});
    Process p("abacus", options);
    ASSERT_EQ(p.wait_exit(), suite::exited(1));
    EXPECT_EQ(p.errors(), std::string("Malloc Failuer: ") + std::strerror(ENOMEM) + "\n");
    EXPECT_EQ(p.output(), "");
}

struct ThreadFault {
    const char* name;
    const char* setting;  // for the fault shim
    const char* message;  // what perror is given
    int error;            // the error the shim makes the call fail with
    int created;          // workers that exist before the failure
};

void PrintTo(const ThreadFault& f, std::ostream* os) {
    *os << f.name;
}

class AbacusThreadFaults : public testing::TestWithParam<ThreadFault> {};

// The workers that exist still get the whole array and the release, and are
// joined; a worker that was never created is never joined (joining a handle
// that no thread filled would crash); the total is not printed.
TEST_P(AbacusThreadFaults, AreReportedTheExistingWorkersFinishAndTheStatusIsOne) {
    const ThreadFault& fault = GetParam();
    Options options = with_faults({fault.setting});
    Process p("abacus", options);
    ASSERT_EQ(p.wait_exit(), suite::exited(1));
    EXPECT_EQ(p.errors(), std::string(fault.message) + ": " + std::strerror(fault.error) + "\n");
    expect_worker_lines(p, fault.created);
}

INSTANTIATE_TEST_SUITE_P(
    Abacus, AbacusThreadFaults,
    testing::Values(ThreadFault{"MutexInit", "FAULT_PTHREAD_MUTEX_INIT=*", "pthread_mutex_init", ENOMEM, 0},
                    ThreadFault{"CondInit", "FAULT_PTHREAD_COND_INIT=*", "pthread_cond_init", ENOMEM, 0},
                    ThreadFault{"FirstWorker", "FAULT_PTHREAD_CREATE=1", "pthread_create", EAGAIN, 0},
                    ThreadFault{"SecondWorker", "FAULT_PTHREAD_CREATE=2", "pthread_create", EAGAIN, 1},
                    ThreadFault{"FourthWorker", "FAULT_PTHREAD_CREATE=4", "pthread_create", EAGAIN, 3}),
    [](const testing::TestParamInfo<ThreadFault>& info) { return std::string(info.param.name); });

}  // namespace
