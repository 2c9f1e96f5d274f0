// doorbell: rung with SIGRTMIN by other processes, it reports one queued
// instance every five seconds with the sender's PID; other signals end it.
#include <unistd.h>

#include <csignal>
#include <memory>

#include <gtest/gtest.h>

#include "concurrency_helpers.hpp"
#include "proc.hpp"

namespace {

using concurrency::Clock;
using concurrency::seconds;
using concurrency::TimedLines;
using suite::Options;
using suite::Process;
using namespace std::chrono_literals;

constexpr double pass_s = 5.0;  // the program's sleep before each wait

// Checks that `at` came about `expected_s` seconds after `reference`: up to a
// second late on a busy machine, and a little early only by the few
// milliseconds between the test's looks at the output.
void expect_after(Clock::time_point reference, Clock::time_point at, double expected_s,
                  const std::string& what) {
    const double actual = seconds(at - reference);
    EXPECT_GE(actual, expected_s - 0.1) << what;
    EXPECT_LE(actual, expected_s + 1.0) << what;
}

std::string ring_line(int signal, pid_t sender) {
    return std::to_string(signal) + " : " + std::to_string(sender);
}

// A running doorbell that has announced itself and blocked SIGRTMIN, so that
// a ring can no longer end it.
class Doorbell : public testing::Test {
protected:
    void SetUp() override {
        bell = std::make_unique<Process>("doorbell");
        announced = "My pid " + std::to_string(bell->pid()) + "\n";
        ASSERT_TRUE(bell->wait_output(announced)) << bell->output();
        ASSERT_TRUE(suite::eventually([&] { return suite::blocks_signal(bell->pid(), SIGRTMIN); }))
            << "SIGRTMIN never blocked";
    }

    // Rings with /bin/kill, as a user would; returns the sender's PID.
    pid_t ring_with_kill_command() {
        Options options;
        options.args = {"-s", "RTMIN", std::to_string(bell->pid())};
        Process kill_command = Process::start_path("/bin/kill", options);
        EXPECT_EQ(kill_command.wait_exit(), suite::exited(0)) << kill_command.output();
        return kill_command.pid();
    }

    // Waits until the program is blocked in sigwaitinfo, after a sleep.
    bool wait_in_sigwaitinfo() {
        return suite::wait_waiting_for_event(bell->pid(), suite::patience(15s));
    }

    // Stamps the lines until there are `count` of them (the PID line included).
    TimedLines lines(size_t count) {
        return bell->watch_output(
            [&](const TimedLines& seen) { return seen.size() >= count; }, suite::patience(40s));
    }

    const Clock::time_point started = Clock::now();
    std::unique_ptr<Process> bell;
    std::string announced;
};

TEST_F(Doorbell, AnnouncesItsPidFirstThenWaitsQuietlyForARing) {
    ASSERT_TRUE(wait_in_sigwaitinfo());
    EXPECT_GE(seconds(Clock::now() - started), pass_s - 0.1) << "waited before its first sleep ended";
    EXPECT_EQ(bell->output(), announced);
    EXPECT_TRUE(bell->running());
    EXPECT_EQ(bell->errors(), "");
}

enum class Sender { kill_command, kill_call, sigqueue_call };

void PrintTo(Sender s, std::ostream* os) {
    *os << (s == Sender::kill_command ? "KillCommand" : s == Sender::kill_call ? "KillCall" : "SigqueueCall");
}

class DoorbellSenders : public Doorbell, public testing::WithParamInterface<Sender> {};

// Rung once during the first sleep: one line at the end of that sleep, with
// SIGRTMIN's number and the sender's PID; a value that sigqueue attaches is
// not shown.
TEST_P(DoorbellSenders, ReportOneRingWithTheSignalAndTheSendersPid) {
    pid_t sender = getpid();
    switch (GetParam()) {
        case Sender::kill_command:
            sender = ring_with_kill_command();
            break;
        case Sender::kill_call:
            ASSERT_EQ(kill(bell->pid(), SIGRTMIN), 0);
            break;
        case Sender::sigqueue_call:
            ASSERT_EQ(sigqueue(bell->pid(), SIGRTMIN, sigval{.sival_int = 77}), 0);
            break;
    }
    TimedLines seen = lines(2);
    ASSERT_EQ(seen.size(), 2U) << bell->output();
    EXPECT_EQ(seen[1].text, ring_line(SIGRTMIN, sender));
    expect_after(started, seen[1].at, pass_s, "the ring's line");
}

INSTANTIATE_TEST_SUITE_P(Doorbell, DoorbellSenders,
                         testing::Values(Sender::kill_command, Sender::kill_call, Sender::sigqueue_call),
                         [](const testing::TestParamInfo<Sender>& info) {
                             return testing::PrintToString(info.param);
                         });

// Three rings at once are queued, not merged: three lines five seconds apart,
// in the order sent, each with its own sender.
TEST_F(Doorbell, ReportsThreeRingsSentAtOnceFiveSecondsApart) {
    std::vector<pid_t> senders;
    senders.reserve(3);
    for (int i = 0; i < 3; ++i) senders.push_back(ring_with_kill_command());
    TimedLines seen = lines(4);
    ASSERT_EQ(seen.size(), 4U) << bell->output();
    for (size_t k = 1; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].text, ring_line(SIGRTMIN, senders[k - 1]));
        expect_after(started, seen[k].at, pass_s * static_cast<double>(k), "ring " + std::to_string(k));
    }
}

// A stop and continue interrupts the wait: the line shows -1 and the sender
// left in the receive record, which is all zeros before the first ring. Then
// the program goes on with its next pass.
TEST_F(Doorbell, StopAndContinueDuringTheWaitPrintsMinusOneAndGoesOn) {
    ASSERT_TRUE(wait_in_sigwaitinfo());
    ASSERT_TRUE(suite::suspend(bell->pid()));
    // The -1 line and the next sleep come after the continue: a reference
    // that a late look at the line cannot move.
    const Clock::time_point continued = Clock::now();
    ASSERT_TRUE(suite::resume(bell->pid()));
    TimedLines seen = lines(2);
    ASSERT_EQ(seen.size(), 2U) << bell->output();
    EXPECT_EQ(seen[1].text, "-1 : 0");

    ASSERT_EQ(kill(bell->pid(), SIGRTMIN), 0);
    seen = lines(3);
    ASSERT_EQ(seen.size(), 3U) << bell->output();
    EXPECT_EQ(seen[2].text, ring_line(SIGRTMIN, getpid()));
    expect_after(continued, seen[2].at, pass_s, "the ring after the failed wait");
}

struct Ending {
    const char* name;
    bool during_wait;  // or during the first sleep
    bool from_terminal;
    int signal;  // the signal that should end it
};

void PrintTo(const Ending& e, std::ostream* os) {
    *os << e.name;
}

class DoorbellEndings : public Doorbell, public testing::WithParamInterface<Ending> {};

// Every signal but SIGRTMIN keeps its default action, asleep or waiting.
TEST_P(DoorbellEndings, EndAtOnce) {
    const Ending& e = GetParam();
    if (e.during_wait) {
        ASSERT_TRUE(wait_in_sigwaitinfo());
    }
    const auto sent = Clock::now();
    if (e.from_terminal) {
        bell->terminal_interrupt();
    } else {
        bell->send_signal(e.signal);
    }
    EXPECT_EQ(bell->wait_exit(), suite::killed_by(e.signal));
    EXPECT_LT(seconds(Clock::now() - sent), pass_s / 2) << "it lived on to the end of a pass";
    EXPECT_EQ(bell->output(), announced);
}

INSTANTIATE_TEST_SUITE_P(Doorbell, DoorbellEndings,
                         testing::Values(Ending{"InterruptWhileAsleep", false, true, SIGINT},
                                         Ending{"NextRealTimeSignalWhileWaiting", true, false, SIGRTMIN + 1}),
                         [](const testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
