// What rebound (a thread per connection) and resound (a process per
// connection) have in common: port 3600, the received text echoed with its
// own length, and a "Read Data ADDRESS(PORT) : TEXT" line for every read.
#include <sys/socket.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "echo_helpers.hpp"
#include "faults.hpp"
#include "net.hpp"
#include "process.hpp"

namespace {

using echo_test::block_size;
using echo_test::bytes;
using echo_test::log_prefix;
using echo_test::round_trip;
using suite::Connection;
using suite::Process;

constexpr int port = suite::chat_port;  // the servers' fixed port

class LoggingEcho : public testing::TestWithParam<const char*> {
protected:
    // Starts the server and waits until it listens.
    Process& start() {
        server_.emplace(GetParam());
        EXPECT_TRUE(suite::wait_listening(port)) << server_->errors();
        return *server_;
    }

private:
    std::optional<Process> server_;
};

struct TextCase {
    const char* name;
    std::string sent;
    std::string text;  // what is echoed and logged
};

const TextCase text_cases[] = {
    {"six_byte_line", "hello\n", "hello\n"},
    {"zero_byte_inside", bytes("ab\0cd\n"), "ab"},
    {"zero_byte_first", bytes("\0xyz\n"), ""},
    {"full_read_without_zero", std::string(block_size, 'x'), std::string(block_size, 'x')},
};

// The log line of a read follows the one before at once: the text stops at
// the first zero byte and never runs past the bytes received. Nothing but the
// text comes back, so a marker sent next arrives right behind it. (A text
// without a line end waits in the terminal's line buffer until the next line.)
TEST_P(LoggingEcho, EchoesTheTextAndLogsItWithTheClientsAddressAndPort) {
    Process& server = start();
    // Every client stays connected to the end, so that no line about a
    // connection's end falls into a line without a line end.
    std::vector<Connection> clients;
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.name);
        Connection& client = clients.emplace_back(Connection::open(port));
        const std::string prefix = log_prefix(client);
        ASSERT_TRUE(client.send(c.sent));
        EXPECT_EQ(suite::escape(client.read_exactly(c.text.size())), suite::escape(c.text));
        ASSERT_TRUE(echo_test::wait_read_by_server(client, port));
        EXPECT_EQ(round_trip(client, "end\n"), "end\n");
        ASSERT_TRUE(server.wait_output(prefix + "end\n")) << suite::escape(server.output());
        EXPECT_NE(server.output().find(prefix + c.text + prefix + "end\n"), std::string::npos)
            << suite::escape(server.output());
    }
}

TEST_P(LoggingEcho, AClientThatSendsNothingDoesNotDelayAnother) {
    Process& server = start();
    Connection quiet = Connection::open(port);
    Connection busy = Connection::open(port);
    EXPECT_EQ(round_trip(busy, "busy\n"), "busy\n");
    EXPECT_EQ(round_trip(quiet, "quiet\n"), "quiet\n");
    EXPECT_EQ(round_trip(busy, "again\n"), "again\n");
    EXPECT_TRUE(server.wait_output(log_prefix(busy) + "busy\n"));
    EXPECT_TRUE(server.wait_output(log_prefix(quiet) + "quiet\n"));
}

TEST_P(LoggingEcho, ConnectionsInQuickSuccessionAreEachServedOnTheirOwn) {
    Process& server = start();
    constexpr int clients = 40;
    std::vector<Connection> connections = echo_test::clients_sending(clients, port);
    for (int i = 0; i < clients; ++i) {
        const std::string text = echo_test::client_text(i);
        EXPECT_EQ(connections[i].read_exactly(text.size()), text);
        EXPECT_TRUE(server.wait_output(log_prefix(connections[i]) + text)) << suite::escape(server.output());
    }
}

TEST_P(LoggingEcho, AHalfClosedClientGetsItsEchoAndThenTheEnd) {
    start();
    Connection client = Connection::open(port);
    ASSERT_TRUE(client.send("last words\n"));
    client.shutdown_write();
    suite::Received got = client.read_to_end();
    EXPECT_EQ(got.data, "last words\n");
    EXPECT_TRUE(got.eof);
    EXPECT_FALSE(got.reset);
}

TEST_P(LoggingEcho, AClientThatResetsWithDataInFlightDoesNotEndTheServer) {
    Process& server = start();
    echo_test::reset_with_data_in_flight(server.pid(), port, 32 * block_size);
    // All 32 reads are logged: the writes that answer them fail, EPIPE from
    // the second on, and the one serving goes on reading.
    EXPECT_TRUE(server.wait_output("Read Data ", suite::patience(), 32)) << suite::escape(server.output());
    Connection client = Connection::open(port);
    EXPECT_EQ(round_trip(client, "after\n"), "after\n");
    EXPECT_TRUE(server.running());
}

TEST_P(LoggingEcho, APortInUseEndsItWithBindErrorAndStatus1) {
    suite::Listener taken(AF_INET, port);
    Process server(GetParam());
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.errors(), "bind error: Address already in use\n");
    EXPECT_EQ(server.output(), "");
}

TEST_P(LoggingEcho, WithoutASocketItEndsWithStatus1AndNoMessage) {
    Process server(GetParam(), suite::with_faults({"FAULT_SOCKET=1:24"}));
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.errors(), "");
    EXPECT_EQ(server.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, LoggingEcho, testing::Values("rebound", "resound"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
