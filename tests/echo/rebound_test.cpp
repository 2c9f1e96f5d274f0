// rebound: one detached worker thread per connection.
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
using suite::Process;

constexpr int port = suite::chat_port;  // the servers' fixed port

TEST(Rebound, EveryConnectionHasAWorkerThatEndsWithIt) {
    Process server("rebound");
    ASSERT_TRUE(suite::wait_listening(port));
    constexpr int clients = 20;
    std::vector<Connection> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(Connection::open(port));
        EXPECT_EQ(round_trip(connections.back(), "hi\n"), "hi\n");
    }
    const int busy_threads = suite::thread_count(server.pid());
    for (Connection& c : connections) {
        c.shutdown_write();
        // The worker closes the server's side: the client reads the end.
        EXPECT_TRUE(c.read_to_end().eof);
    }
    EXPECT_TRUE(server.wait_output("worker thread end\n", suite::patience(), clients));
    // Detached threads release themselves; nobody joins them.
    EXPECT_TRUE(suite::eventually([&] {
        return suite::thread_count(server.pid()) == busy_threads - clients;
    })) << suite::thread_count(server.pid())
        << " threads, " << busy_threads << " while serving";
    EXPECT_GE(busy_threads - clients, 1);
}

TEST(Rebound, APeerThatCannotBeNamedIsLoggedAsAddressZeroPortZero) {
    Process server("rebound");
    ASSERT_TRUE(suite::wait_listening(port));
    // Reset before it is accepted, the connection has no peer any more, but
    // its data can still be read.
    echo_test::reset_with_data_in_flight(server.pid(), port, 10);
    EXPECT_TRUE(server.wait_output("Read Data 0.0.0.0(0) : rrrrrrrrrr")) << suite::escape(server.output());
    EXPECT_TRUE(server.wait_output("worker thread end\n"));
}

TEST(Rebound, AConnectionThatGetsNoWorkerIsClosedAtOnce) {
    Process server("rebound", suite::with_faults({"FAULT_PTHREAD_CREATE=1"}));
    echo_test::expect_first_dropped_then_served(server, port);
}

}  // namespace
