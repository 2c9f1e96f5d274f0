// resound: one forked child per connection, reaped by the system.
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

constexpr int port = suite::chat_port;  // the servers' fixed port

TEST(Resound, ChildrenAreReapedAndTheParentKeepsNoDescriptorOfTheirs) {
    Process server("resound");
    ASSERT_TRUE(suite::wait_listening(port));
    const int parent_fds = suite::open_descriptors(server.pid());
    std::vector<Connection> together;
    for (int i = 0; i < 10; ++i) {
        together.push_back(Connection::open(port));
        EXPECT_EQ(round_trip(together.back(), "x"), "x");
    }
    EXPECT_EQ(suite::children(server.pid()).size(), 10U);
    together.clear();
    for (int i = 0; i < 30; ++i) {
        Connection one = Connection::open(port);
        EXPECT_EQ(round_trip(one, "one at a time\n"), "one at a time\n");
    }
    EXPECT_TRUE(suite::eventually([&] { return suite::children(server.pid()).empty(); }))
        << suite::children(server.pid()).size() << " children, " << suite::zombie_children(server.pid())
        << " of them zombies";
    EXPECT_EQ(suite::open_descriptors(server.pid()), parent_fds);
}

TEST(Resound, OnceTheParentIsGoneNothingListensButItsChildGoesOnServing) {
    Process server("resound");
    ASSERT_TRUE(suite::wait_listening(port));
    Connection client = Connection::open(port);
    EXPECT_EQ(round_trip(client, "before\n"), "before\n");
    server.send_signal(SIGKILL);
    ASSERT_EQ(server.wait_exit(), suite::killed_by(SIGKILL));
    // The child closed its copy of the listener: a new client is refused at
    // once instead of waiting in a queue that nobody accepts from.
    EXPECT_FALSE(suite::is_listening(port));
    Connection late = Connection::try_open(port);
    EXPECT_LT(late.fd(), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    EXPECT_EQ(round_trip(client, "after\n"), "after\n");
    // The child still writes to the terminal it was started on.
    EXPECT_TRUE(server.wait_output(echo_test::log_prefix(client) + "after\n"));
}

struct AcceptCase {
    const char* name;
    int error;
    bool retried;  // silently, or the parent ends with "accept error" and status 1
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

const AcceptCase accept_cases[] = {
    {"ECONNABORTED", ECONNABORTED, true},
    {"EINTR", EINTR, true},
    {"EPROTO", EPROTO, true},
    {"ENETDOWN", ENETDOWN, true},
    {"ENOPROTOOPT", ENOPROTOOPT, true},
    {"EHOSTDOWN", EHOSTDOWN, true},
    {"ENONET", ENONET, true},
    {"EHOSTUNREACH", EHOSTUNREACH, true},
    {"EOPNOTSUPP", EOPNOTSUPP, true},
    {"ENETUNREACH", ENETUNREACH, true},
    {"EMFILE", EMFILE, false},
    {"ENFILE", ENFILE, false},
    {"ENOBUFS", ENOBUFS, false},
    {"ENOMEM", ENOMEM, false},
};

class ResoundAccept : public testing::TestWithParam<AcceptCase> {};

// The first accept is real; the second fails with the error.
TEST_P(ResoundAccept, PerConnectionErrorsAreRetriedAndOthersEndTheParent) {
    const AcceptCase& c = GetParam();
    Process server("resound", suite::with_faults({"FAULT_ACCEPT=2:" + std::to_string(c.error)}));
    Connection first = Connection::open(port);
    EXPECT_EQ(round_trip(first, "first\n"), "first\n");
    if (c.retried) {
        Connection second = Connection::open(port);
        EXPECT_EQ(round_trip(second, "second\n"), "second\n");
        EXPECT_EQ(server.output().find("accept error"), std::string::npos);
        EXPECT_TRUE(server.running());
    } else {
        EXPECT_EQ(server.wait_exit(), suite::exited(1)) << suite::escape(server.output());
        EXPECT_NE(server.output().find("accept error\n"), std::string::npos)
            << suite::escape(server.output());
        // The child already serving is not affected.
        EXPECT_EQ(round_trip(first, "still\n"), "still\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Resound, ResoundAccept, testing::ValuesIn(accept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resound, RunningOutOfDescriptorsEndsTheParentWithStatus1) {
    // Descriptors 0 to 2 and the listener: accept has none left to give.
    Options options;
    options.limits = {{RLIMIT_NOFILE, 4}};
    // LeakSanitizer's check at exit opens /proc/PID/task, and with no descriptor
    // left it cannot run at all: it ends with a fatal error of its own instead.
    suite::add_asan_option(options, "detect_leaks=0");
    Process server("resound", options);
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.output(), "accept error\n");
}

TEST(Resound, AConnectionWithoutAChildIsClosedWithoutAnEcho) {
    Process server("resound", suite::with_faults({"FAULT_FORK=1"}));
    echo_test::expect_first_dropped_then_served(server, port);
}

}  // namespace
