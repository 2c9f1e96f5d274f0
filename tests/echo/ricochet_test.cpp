// ricochet: one thread, nonblocking sockets, every read answered with a
// 1024-byte block. Each test ends its server as soon as it is done: an idle
// ricochet keeps a processor busy.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "echo_helpers.hpp"
#include "faults.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using echo_test::block_of;
using echo_test::block_size;
using echo_test::bytes;
using echo_test::read_reply;
using suite::Connection;
using suite::Options;
using suite::Process;

constexpr int port = 3600;

Options on_port(const std::string& argument, Options options = {}) {
    options.args = {argument};
    return options;
}

// Waits until the process listens on exactly one port and returns it.
int single_listening_port() {
    std::vector<int> ports;
    suite::eventually([&] { return !(ports = suite::listening_ports()).empty(); });
    return ports.size() == 1 ? ports[0] : -1;
}

TEST(Ricochet, WithoutAPortPrintsUsageUnderItsOwnNameAndEndsWithStatus1) {
    Options options;
    options.argv0 = "./my-ricochet";
    Process server("ricochet", options);
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.output(), "Usage : ./my-ricochet [portnum]\n");
    EXPECT_EQ(server.errors(), "");
}

struct BlockCase {
    const char* name;
    std::string sent;
    std::string logged;  // the text after "Read Data "
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

const BlockCase block_cases[] = {
    {"five_bytes", "hello", "hello"},
    {"zero_byte_inside", bytes("ab\0cd\n"), "ab"},
    {"zero_byte_first", bytes("\0xyz\n"), ""},
    {"full_read_without_zero", std::string(block_size, 'x'), std::string(block_size, 'x')},
};

class RicochetBlocks : public testing::TestWithParam<BlockCase> {};

// The log stops at the first zero byte and never runs past the bytes
// received (the next log line follows at once); the reply is the whole
// buffer, bytes after a zero byte included, padded with zeros.
TEST_P(RicochetBlocks, LogsTheTextAndRepliesWithTheWholeBlock) {
    Process server("ricochet", on_port("3600"));
    Connection client = Connection::open(port);
    const BlockCase& c = GetParam();
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_EQ(suite::escape(client.read_exactly(block_size)), suite::escape(block_of(c.sent)));
    ASSERT_TRUE(client.send("next\n"));
    EXPECT_EQ(client.read_exactly(block_size), block_of("next\n"));
    ASSERT_TRUE(server.wait_output("Read Data next\n")) << suite::escape(server.output());
    EXPECT_NE(server.output().find("Read Data " + c.logged + "Read Data next\n"), std::string::npos)
        << suite::escape(server.output());
}

INSTANTIATE_TEST_SUITE_P(Ricochet, RicochetBlocks, testing::ValuesIn(block_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ricochet, AClientThatClosesIsLoggedWithErrnoAndItsDescriptorIsFreed) {
    Process server("ricochet", on_port("3600"));
    std::vector<int> before;
    {
        Connection client = Connection::open(port);
        ASSERT_TRUE(client.send("hi\n"));
        EXPECT_EQ(client.read_exactly(block_size), block_of("hi\n"));
        before = suite::descriptors(server.pid());
    }
    // The number is what errno held, EAGAIN from the pass's own accept, not
    // the descriptor.
    ASSERT_TRUE(server.wait_output("close 11\n")) << suite::escape(server.output());
    EXPECT_TRUE(
        suite::eventually([&] { return suite::descriptors(server.pid()).size() == before.size() - 1; }));
    Connection next = Connection::open(port);
    ASSERT_TRUE(next.send("again"));
    EXPECT_EQ(next.read_exactly(block_size), block_of("again"));
    EXPECT_EQ(suite::descriptors(server.pid()), before) << "the new client takes the freed descriptor";
}

TEST(Ricochet, AClientThatResetsIsLoggedWithTheReadErrorAndItsDescriptorIsFreed) {
    Process server("ricochet", on_port("3600"));
    Connection client = Connection::open(port);
    ASSERT_TRUE(client.send("hi\n"));
    EXPECT_EQ(client.read_exactly(block_size), block_of("hi\n"));
    const std::vector<int> before = suite::descriptors(server.pid());
    client.reset();
    ASSERT_TRUE(server.wait_output("read Error 104\n")) << suite::escape(server.output());  // ECONNRESET
    EXPECT_TRUE(
        suite::eventually([&] { return suite::descriptors(server.pid()).size() == before.size() - 1; }));
    EXPECT_TRUE(server.running());
}

TEST(Ricochet, WithoutASocketItSaysSoAndEndsWithStatus0) {
    Process server("ricochet", suite::with_faults({"FAULT_SOCKET=1:24"}, on_port("3600")));
    EXPECT_EQ(server.wait_exit(), suite::exited(0));
    EXPECT_EQ(server.errors(), "socket error : : Too many open files\n");
}

TEST(Ricochet, BlocksReadInOneScanCarryNothingOfAnotherClientsData) {
    Process server("ricochet", on_port("3600"));
    Connection first = Connection::open(port);
    Connection second = Connection::open(port);
    // Both accepted before the server stops.
    for (Connection* c : {&first, &second}) {
        ASSERT_TRUE(c->send("1"));
        EXPECT_EQ(c->read_exactly(block_size), block_of("1"));
    }
    {
        // Both texts wait when the server goes on, so one scan reads both.
        suite::Suspended stopped(server.pid());
        ASSERT_TRUE(first.send("hello world\n"));
        ASSERT_TRUE(second.send("abc"));
    }
    EXPECT_EQ(suite::escape(first.read_exactly(block_size)), suite::escape(block_of("hello world\n")));
    EXPECT_EQ(suite::escape(second.read_exactly(block_size)), suite::escape(block_of("abc")));
}

struct PortCase {
    const char* name;
    const char* argument;
    int port;  // 0: the system chooses
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

const PortCase port_cases[] = {
    {"beyond_16_bits_wraps", "69136", 3600},  // 65536 + 3600
    {"negative_wraps", "-61936", 3600},       // -65536 + 3600
    {"blank_and_sign", " +3600", 3600},      {"trailing_letters_ignored", "3600abc", 3600},
    {"letters_give_port_0", "abc", 0},
};

class RicochetPorts : public testing::TestWithParam<PortCase> {};

TEST_P(RicochetPorts, TheLow16BitsOfTheNumberAreThePort) {
    Process server("ricochet", on_port(GetParam().argument));
    int listening = single_listening_port();
    if (GetParam().port != 0) {
        EXPECT_EQ(listening, GetParam().port);
    }
    ASSERT_GT(listening, 0);
    Connection client = Connection::open(listening);
    ASSERT_TRUE(client.send("ping"));
    EXPECT_EQ(client.read_exactly(block_size), block_of("ping"));
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Ricochet, RicochetPorts, testing::ValuesIn(port_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ricochet, APortInUseIsReportedAndItServesOnAPortTheSystemChose) {
    suite::Listener taken(AF_INET, port);
    Process server("ricochet", on_port("3600"));
    ASSERT_TRUE(server.wait_errors("Error: Address already in use\n")) << server.errors();
    std::vector<int> ports;
    ASSERT_TRUE(suite::eventually([&] { return (ports = suite::listening_ports()).size() == 2; }));
    int chosen = ports[0] == port ? ports[1] : ports[0];
    Connection client = Connection::open(chosen);
    ASSERT_TRUE(client.send("still here"));
    EXPECT_EQ(read_reply(client, block_size).data, block_of("still here"))
        << "ports " << ports[0] << " and " << ports[1] << ", client on " << client.local_port() << ", output "
        << suite::escape(server.output()) << ", descriptors " << suite::descriptors(server.pid()).size();
    EXPECT_TRUE(server.running());
}

// Connects clients one after the other until `shed_wanted` of them have been
// turned away, checking each with a round trip; the served stay connected.
struct Crowd {
    std::vector<Connection> served;
    int shed = 0;
    bool served_after_shed = false;  // a client served after one was turned away
};

Crowd connect_until_shed(int shed_wanted, int at_most) {
    Crowd crowd;
    for (int i = 0; i < at_most && crowd.shed < shed_wanted; ++i) {
        Connection client = Connection::open(port);
        if (!client.send("ping")) {
            ++crowd.shed;
            continue;
        }
        echo_test::Reply reply = read_reply(client, block_size);
        if (reply.closed) {
            ++crowd.shed;
        } else {
            EXPECT_EQ(reply.data, block_of("ping"));
            crowd.served_after_shed = crowd.served_after_shed || crowd.shed > 0;
            crowd.served.push_back(std::move(client));
        }
    }
    return crowd;
}

// Every served client gets its block, all of them in one round.
void expect_all_served(std::vector<Connection>& clients) {
    for (Connection& c : clients) ASSERT_TRUE(c.send("again"));
    for (Connection& c : clients) EXPECT_EQ(c.read_exactly(block_size), block_of("again"));
}

TEST(Ricochet, OutOfDescriptorsItShedsNewClientsAndGoesOnServingItsOwn) {
    Options options = on_port("3600");
    options.limits = {{RLIMIT_NOFILE, 12}};
    Process server("ricochet", options);
    Crowd crowd = connect_until_shed(3, 12);
    ASSERT_EQ(crowd.shed, 3) << suite::escape(server.output());
    EXPECT_FALSE(crowd.served_after_shed);
    EXPECT_GE(crowd.served.size(), 3U);
    // One line per client turned away, none for the passes in between,
    // although every accept fails while the table of descriptors is full.
    EXPECT_TRUE(server.wait_output("Accept Error 24\n", suite::patience(), 3)) << suite::escape(server.output());
    // A line read after many more passes is logged after any line those
    // passes printed.
    expect_all_served(crowd.served);
    ASSERT_TRUE(crowd.served.front().send("moved on\n"));
    ASSERT_TRUE(server.wait_output("Read Data moved on\n")) << suite::escape(server.output());
    const std::string out = server.output();
    int lines = 0;
    for (auto at = out.find("Accept Error"); at != std::string::npos; at = out.find("Accept Error", at + 1)) ++lines;
    EXPECT_EQ(lines, 3) << suite::escape(out.substr(0, 2000));
    // A place freed is taken by the next client.
    crowd.served.pop_back();
    ASSERT_TRUE(server.wait_output("close "));
    Connection next = Connection::open(port);
    ASSERT_TRUE(next.send("in"));
    EXPECT_EQ(read_reply(next, block_size).data, block_of("in"));
}

TEST(Ricochet, AConnectionOnDescriptor1024OrAboveIsClosedAndTheTableNeverOverflows) {
    // The test holds one descriptor per client.
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    rlimit wanted{std::max<rlim_t>(mine.rlim_cur, 4096), std::max<rlim_t>(mine.rlim_max, 4096)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wanted), 0) << "raising the test's descriptor limit";
    Options options = on_port("3600");
    options.limits = {{RLIMIT_NOFILE, 1100}};
    Process server("ricochet", options);
    Crowd crowd = connect_until_shed(3, 1100);
    ASSERT_EQ(crowd.shed, 3);
    EXPECT_FALSE(crowd.served_after_shed);
    EXPECT_GT(crowd.served.size(), 1000U);
    std::vector<int> fds = suite::descriptors(server.pid());
    ASSERT_FALSE(fds.empty());
    EXPECT_LT(fds.back(), 1024);
    expect_all_served(crowd.served);
    EXPECT_EQ(server.output().find("Accept Error"), std::string::npos);
}

TEST(Ricochet, AClientThatResetsWithDataInFlightDoesNotEndTheServer) {
    Process server("ricochet", on_port("3600"));
    ASSERT_TRUE(suite::wait_listening(port));
    echo_test::reset_with_data_in_flight(server.pid(), port, 32 * block_size);
    // Every block is read and answered; the answers fail, EPIPE from the
    // second on, and the server goes on.
    EXPECT_TRUE(server.wait_output("Read Data ", suite::patience(), 32)) << suite::escape(server.output());
    Connection client = Connection::open(port);
    ASSERT_TRUE(client.send("after"));
    EXPECT_EQ(client.read_exactly(block_size), block_of("after"));
    EXPECT_TRUE(server.running());
}

}  // namespace
