// canyon: the IPv6 echo server, one client at a time, 1024-byte frames.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inet6_support.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using inet6::frame;
using inet6::port;
using suite::Connection;
using suite::Process;
using namespace std::chrono_literals;

constexpr const char* accepted_line = "IP VERSION 10 10\n";

// Starts canyon on the test's port and waits until it listens.
struct CanyonTest : testing::Test {
    Process canyon{"canyon", inet6::arguments({std::to_string(port)})};
    void SetUp() override { ASSERT_TRUE(suite::wait_listening(port)) << canyon.errors(); }

    // Connects and waits for the `nth` line about an accepted connection,
    // which comes before any data is read.
    Connection connect(int nth, const std::string& host = "::1") {
        Connection c = Connection::open(port, host);
        c.named("client " + std::to_string(nth));
        EXPECT_TRUE(canyon.wait_output(accepted_line, suite::patience(), nth)) << canyon.output();
        return c;
    }
};

struct Exchange {
    const char* name;
    const char* host;                 // where the client connects from and to
    std::vector<std::string> pieces;  // each sent once the previous frame is back
};

void PrintTo(const Exchange& c, std::ostream* os) {
    *os << c.name;
}

std::string bytes_without_zero() {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

std::string frame_with_zeros_inside() {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += static_cast<char>(i % 7 == 0 ? 0 : i % 251);
    return s;
}

struct CanyonExchange : CanyonTest, testing::WithParamInterface<Exchange> {};

TEST_P(CanyonExchange, EachPieceComesBackAsOneFrameOfExactly1024Bytes) {
    Connection c = connect(1, GetParam().host);
    for (const std::string& piece : GetParam().pieces) {
        ASSERT_TRUE(c.send(piece));
        EXPECT_EQ(suite::escape(c.read_exactly(1024)), suite::escape(frame(piece)));
    }
    // Nothing beyond the frames; the server closes once the client has.
    c.shutdown_write();
    suite::Received rest = c.read_to_end();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(suite::escape(rest.data), "");
    EXPECT_EQ(canyon.output(), accepted_line);
}

INSTANTIATE_TEST_SUITE_P(Canyon, CanyonExchange,
                         testing::Values(Exchange{"six_bytes_of_text", "::1", {"hello\n"}},
                                         Exchange{"frame_byte_for_byte", "::1", {frame_with_zeros_inside()}},
                                         Exchange{"frame_without_zero_byte", "::1", {bytes_without_zero()}},
                                         Exchange{"two_pieces_two_frames", "::1", {"ab", "cd"}},
                                         Exchange{
                                             "ipv4_client_arrives_mapped", "127.0.0.1", {"over IPv4\n"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanyonTest, SecondClientWaitsUntilTheFirstClosesThenGetsItsEcho) {
    Connection first = connect(1);
    ASSERT_TRUE(first.send("one\n"));
    EXPECT_EQ(first.read_exactly(1024), frame("one\n"));

    Connection second = Connection::open(port, "::1");
    ASSERT_TRUE(second.send("two\n"));
    // An absence: no echo and no second line while the first is served.
    EXPECT_EQ(second.read_until_quiet(500ms).data, "");
    EXPECT_EQ(canyon.output(), accepted_line);

    first.close();
    EXPECT_EQ(second.read_exactly(1024), frame("two\n"));
    EXPECT_TRUE(canyon.wait_output(accepted_line, suite::patience(), 2));
    EXPECT_EQ(canyon.output(), std::string(accepted_line) + accepted_line);
}

TEST_F(CanyonTest, ClientThatHalfClosesAndResetsBeforeItsFrameIsWrittenCostsOnlyThatClient) {
    Connection rude = connect(1);
    // Held still, canyon gets a piece, the end of the client's input (its
    // socket goes to CLOSE_WAIT) and then a reset, all before it reads: the
    // write of the frame that follows fails with EPIPE, which raises SIGPIPE
    // unless it is ignored.
    ASSERT_TRUE(suite::suspend(canyon.pid()));
    ASSERT_TRUE(rude.send("x"));
    rude.shutdown_write();
    const int rude_port = rude.local_port();
    ASSERT_TRUE(suite::wait_state(port, rude_port, TCP_CLOSE_WAIT));
    rude.reset();
    ASSERT_TRUE(suite::wait_gone(port, rude_port));
    ASSERT_TRUE(suite::resume(canyon.pid()));

    Connection next = connect(2);
    ASSERT_TRUE(next.send("still here\n"));
    EXPECT_EQ(next.read_exactly(1024), frame("still here\n"));
    EXPECT_TRUE(canyon.running());
}

TEST_F(CanyonTest, FailedAcceptPrintsNothingAndTheServerAcceptsAgain) {
    const int client_fd = inet6::lowest_free_descriptor(canyon.pid());  // the number accept takes
    Connection first = connect(1);
    // Once this client has gone, the next accept finds no free number below
    // the limit: EMFILE, for as long as the limit stays.
    suite::set_descriptor_limit(canyon.pid(), client_fd);
    first.close();
    Connection waiting = Connection::open(port, "::1");
    ASSERT_TRUE(waiting.send("patience\n"));
    // The connection waits in the listener's queue while canyon tries
    // accept again every 100 ms, pausing in between.
    ASSERT_TRUE(suite::wait_queued(port, 1));
    ASSERT_TRUE(suite::eventually([&] { return suite::current_syscall(canyon.pid()) == SYS_clock_nanosleep; }))
        << "canyon is in system call " << suite::current_syscall(canyon.pid());
    EXPECT_TRUE(canyon.running());

    suite::set_descriptor_limit(canyon.pid(), 1024);
    EXPECT_EQ(waiting.read_exactly(1024), frame("patience\n"));
    EXPECT_TRUE(canyon.wait_output(accepted_line, suite::patience(), 2));
    EXPECT_EQ(canyon.output(), std::string(accepted_line) + accepted_line);
}

TEST_F(CanyonTest, ManyMoreClientsThanDescriptorsAreServedOneAfterAnother) {
    const int baseline = suite::open_descriptors(canyon.pid());
    // Room for exactly one client connection at a time.
    suite::set_descriptor_limit(canyon.pid(), inet6::lowest_free_descriptor(canyon.pid()) + 1);
    constexpr int clients = 60;
    for (int i = 1; i <= clients; ++i) {
        Connection c = connect(i);
        const std::string text = "client " + std::to_string(i) + "\n";
        ASSERT_TRUE(c.send(text));
        ASSERT_EQ(c.read_exactly(1024), frame(text)) << "client " << i;
    }
    EXPECT_TRUE(suite::eventually([&] { return suite::open_descriptors(canyon.pid()) == baseline; }));
}

struct PortArgument {
    const char* name;
    const char* arg;
};

void PrintTo(const PortArgument& c, std::ostream* os) {
    *os << c.name;
}

struct CanyonPort : testing::TestWithParam<PortArgument> {};

// atoi's leading number, cut to its low 16 bits.
TEST_P(CanyonPort, ListensOnTheLeadingNumberCutTo16Bits) {
    Process canyon("canyon", inet6::arguments({GetParam().arg}));
    ASSERT_TRUE(suite::wait_listening(port)) << canyon.errors();
    Connection c = Connection::open(port, "::1");
    ASSERT_TRUE(c.send("x"));
    EXPECT_EQ(c.read_exactly(1024), frame("x"));
}

INSTANTIATE_TEST_SUITE_P(Canyon, CanyonPort,
                         testing::Values(PortArgument{"plain", "3600"}, PortArgument{"above_65535", "69136"},
                                         PortArgument{"trailing_text", "3600th"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Canyon, PortInUseEndsWithStatus255AndPrintsNothing) {
    suite::Listener taken(AF_INET6, port, true);
    Process canyon("canyon", inet6::arguments({std::to_string(port)}));
    EXPECT_EQ(canyon.wait_exit(), suite::exited(255));
    EXPECT_EQ(canyon.output(), "");
    EXPECT_EQ(canyon.errors(), "");
}

}  // namespace
