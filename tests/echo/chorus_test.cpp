// chorus: a pool of workers made once, each accepting on the one listener;
// the parent only waits, replaces a worker that dies, and ends them all on
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "echo_helpers.hpp"
#include "faults.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using echo_test::round_trip;
using suite::Connection;
using suite::Options;
using suite::Process;

constexpr int port = 3600;

// Starts a pool and waits until it has all its workers; returns them.
std::vector<pid_t> start_pool(std::optional<Process>& server, std::size_t workers, Options options = {}) {
    if (workers != 4) options.args.push_back(std::to_string(workers));
    EXPECT_EQ(echo_test::start_on_port(server, "chorus", port, options), "");
    std::vector<pid_t> pids;
    EXPECT_TRUE(suite::eventually([&] { return (pids = suite::children(server->pid())).size() == workers; }))
        << pids.size() << " workers";
    return pids;
}

bool gone(pid_t pid) {
    const char state = suite::process_state(pid);
    return state == 0 || state == 'Z';
}

TEST(Chorus, AWorkerThatDiesIsReplacedAndThePoolServesOn) {
    std::optional<Process> server;
    const std::vector<pid_t> before = start_pool(server, 4);
    ASSERT_EQ(before.size(), 4U);
    ASSERT_EQ(kill(before[1], SIGKILL), 0);
    std::vector<pid_t> after;
    EXPECT_TRUE(suite::eventually([&] {
        after = suite::children(server->pid());
        return after.size() == 4 && std::find(after.begin(), after.end(), before[1]) == after.end();
    })) << after.size()
        << " workers";
    EXPECT_EQ(suite::zombie_children(server->pid()), 0);
    // Four clients at once: one on every worker, the new one included.
    std::vector<Connection> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connection::open(port));
        EXPECT_EQ(round_trip(clients.back(), "served\n"), "served\n");
    }
    EXPECT_EQ(server->errors(), "");
}

struct EndCase {
    const char* name;
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

const EndCase end_cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

class ChorusEnds : public testing::TestWithParam<EndCase> {};

// Sent to the parent alone: it ends every worker, the busy one included, and exits 0.
TEST_P(ChorusEnds, TheSignalToTheParentEndsEveryWorkerAndExits0) {
    std::optional<Process> server;
    const std::vector<pid_t> workers = start_pool(server, 4);
    Connection busy = Connection::open(port);
    EXPECT_EQ(round_trip(busy, "busy\n"), "busy\n");
    server->send_signal(GetParam().signal);
    EXPECT_EQ(server->wait_exit(), suite::exited(0));
    for (pid_t w : workers) EXPECT_TRUE(suite::eventually([&] { return gone(w); })) << "worker " << w;
    EXPECT_TRUE(busy.read_to_end().eof);
    EXPECT_FALSE(suite::is_listening(port));
}

INSTANTIATE_TEST_SUITE_P(Chorus, ChorusEnds, testing::ValuesIn(end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Chorus, AnInterruptFromTheTerminalEndsThePoolWithStatus0) {
    std::optional<Process> server;
    const std::vector<pid_t> workers = start_pool(server, 4);
    server->terminal_interrupt();
    EXPECT_EQ(server->wait_exit(), suite::exited(0));
    for (pid_t w : workers) EXPECT_TRUE(suite::eventually([&] { return gone(w); })) << "worker " << w;
}

TEST(Chorus, WorkersDoNotOutliveAParentThatIsKilled) {
    std::optional<Process> server;
    const std::vector<pid_t> workers = start_pool(server, 4);
    server->send_signal(SIGKILL);
    EXPECT_EQ(server->wait_exit(), suite::killed_by(SIGKILL));
    for (pid_t w : workers) EXPECT_TRUE(suite::eventually([&] { return gone(w); })) << "worker " << w;
}

// Two workers serve two clients at once; a third waits in the queue until one leaves.
TEST(Chorus, TheSecondArgumentIsThePoolsSizeAndTheRestWaitInTheQueue) {
    std::optional<Process> server;
    ASSERT_EQ(start_pool(server, 2).size(), 2U);
    Connection first = Connection::open(port);
    Connection second = Connection::open(port);
    EXPECT_EQ(round_trip(first, "1\n"), "1\n");
    EXPECT_EQ(round_trip(second, "2\n"), "2\n");
    Connection third = Connection::open(port);
    ASSERT_TRUE(third.send("3\n"));
    // Taken by no worker: it waits, unread, in the listener's queue.
    EXPECT_TRUE(suite::wait_unread(port, third.local_port(), 2));
    first.close();
    EXPECT_EQ(third.read_exactly(2), "3\n");
}

// Each worker's first accept fails as it would out of descriptors: each
// says so once, waits a second and accepts again, and nothing is refused.
TEST(Chorus, AWorkerOutOfDescriptorsSaysSoOnceAndAcceptsAgain) {
    std::optional<Process> server;
    start_pool(server, 4, suite::with_faults({"FAULT_ACCEPT=1:24"}));
    ASSERT_TRUE(server->wait_errors("accept error: Too many open files\n", suite::patience(), 4))
        << server->errors();
    std::vector<Connection> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connection::open(port));
        EXPECT_EQ(round_trip(clients.back(), "later\n"), "later\n");
    }
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += "accept error: Too many open files\n";
    EXPECT_EQ(server->errors(), expected);
}

// Descriptors 0 to 2 and the listener fill a limit of 4: no worker can
// accept. Each says so once and pauses between tries instead of spinning;
// the client waits in the queue and the pool stays up.
TEST(Chorus, WorkersOutOfDescriptorsSayItOnceAndPauseBetweenTries) {
    std::optional<Process> server;
    Options options;
    options.limits = {{RLIMIT_NOFILE, 4}};
    // The leak check at the parent's end needs descriptors that the limit leaves none of.
    suite::add_asan_option(options, "detect_leaks=0");
    const std::vector<pid_t> workers = start_pool(server, 4, options);
    Connection waiting = Connection::open(port);
    ASSERT_TRUE(waiting.send("waiting\n"));
    ASSERT_TRUE(server->wait_errors("accept error: Too many open files\n", suite::patience(), 4))
        << server->errors();
    for (pid_t w : workers)
        EXPECT_TRUE(suite::eventually([&] { return suite::current_syscall(w) == SYS_clock_nanosleep; }))
            << "worker " << w << " in system call " << suite::current_syscall(w);
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += "accept error: Too many open files\n";
    EXPECT_EQ(server->errors(), expected) << "each worker says it once, not on every try";
    EXPECT_TRUE(suite::wait_unread(port, waiting.local_port(), 8));
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), suite::exited(0));
}

// The second fork fails: the pool runs short, says so, and fills the place a second later.
TEST(Chorus, AFailedForkIsReportedAndTriedAgain) {
    std::optional<Process> server;
    const std::vector<pid_t> workers = start_pool(server, 4, suite::with_faults({"FAULT_FORK=2"}));
    EXPECT_EQ(workers.size(), 4U);
    EXPECT_EQ(server->errors(), "fork error: Resource temporarily unavailable\n");
}

}  // namespace
