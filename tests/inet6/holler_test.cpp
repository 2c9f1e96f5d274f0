// holler: the interactive IPv6 client, against a server of the test's own
// (to see every byte on the wire) and against canyon.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "inet6_support.hpp"
#include "isolation.hpp"
#include "net.hpp"
#include "process.hpp"

namespace {

using inet6::frame;
using inet6::port;
using suite::Connection;
using suite::Options;
using suite::Process;

// Runs holler as a child process and checks the bytes it sends, what it prints and the status it
// ends with. In most tests the test itself is the server: it listens before holler starts, reads
// the frame from the accepted connection, then replies, closes or resets to lead holler to the
// ending wanted. Two tests put canyon at the far end instead, to check that the pair works
// together. The fixtures hold no state; their cases supply the addresses, the data and the
// expected messages.
Options holler_to(const std::string& address, Options::Input input = Options::Input::pipe) {
    Options o = inet6::arguments({address, std::to_string(port)});
    o.input = input;
    return o;
}

// Ends holler's input and expects the server to see that end, and nothing
// more: no frame of zeros after the input.
void end_input(Process& holler, Connection& server) {
    // The server must have read every frame before this, or leftovers would count as extra data.
    // Holler may close only its sending side here, since callers still expect it to print replies.
    holler.close_input();
    suite::Received rest = server.read_to_end();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.data.size(), 0U) << suite::escape(rest.data);
}

// The reply is chosen apart from the input, so a case can tell printed reply bytes from input
// bytes.
struct Turn {
    const char* name;
    std::string input;   // what standard input delivers in one read
    std::string reply;   // what the server sends back, in one piece
    std::string output;  // what holler prints for it
};

// GoogleTest finds this by argument-dependent lookup and shows the name for a parameter instead of
// its raw bytes.
void PrintTo(const Turn& c, std::ostream* os) {
    *os << c.name;
}

struct HollerTurn : testing::TestWithParam<Turn> {};

TEST_P(HollerTurn, InputGoesOutAsOneFrameAndTheReplyIsPrintedAsReceived) {
    suite::Listener listener(AF_INET6, port);
    Process holler("holler", holler_to("::1"));
    Connection server = listener.accept();

    holler.write_input(GetParam().input);
    // Takes one frame and no more: for "hello\n", 6 bytes and 1018 zeros. Anything sent beyond it
    // is left for end_input to catch.
    EXPECT_EQ(suite::escape(server.read_exactly(1024)), suite::escape(frame(GetParam().input)));
    // Nothing waits for the output here, so the reply may still be unread when the input ends; it
    // must be printed all the same.
    ASSERT_TRUE(server.send(GetParam().reply));
    end_input(holler, server);
    // A close after the end of input is a normal end, with status 0. The same close while input is
    // still open gives status 1 in HollerEnding.
    server.close();

    EXPECT_EQ(holler.wait_exit(), suite::exited(0));
    EXPECT_EQ(suite::escape(holler.output()), suite::escape(GetParam().output));
    EXPECT_EQ(holler.errors(), "");
}

const std::string no_zero(1024, 'x');

// The first reply is a full frame, yet only "hello\n" is printed: output stops at the first zero
// byte. The second has no zero, so it must stop after 1024 bytes.
INSTANTIATE_TEST_SUITE_P(Holler, HollerTurn,
                         testing::Values(Turn{"typed_line_echoed", "hello\n", frame("hello\n"), "-->hello\n"},
                                         // A full buffer with no zero byte: exactly those bytes.
                                         Turn{"full_frame_without_zero_byte", no_zero, std::string(1024, 'y'),
                                              "-->" + std::string(1024, 'y')},
                                         // Only the reply's bytes, not the input left in the buffer.
                                         Turn{"reply_shorter_than_input", "hello world\n", "hi", "-->hi"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Holler, AfterTheEndOfInputEveryLateReplyIsPrintedUntilTheServerCloses) {
    suite::Listener listener(AF_INET6, port);
    Process holler("holler", holler_to("::1"));
    Connection server = listener.accept();
    holler.write_input("a\n");
    EXPECT_EQ(server.read_exactly(1024), frame("a\n"));
    ASSERT_TRUE(server.send("one\n"));
    // Waiting for each reply keeps the next one apart. Sent back to back, two replies could arrive
    // in one read and get a single "-->".
    ASSERT_TRUE(holler.wait_output("-->one\n"));

    end_input(holler, server);
    ASSERT_TRUE(server.send("two\n"));
    ASSERT_TRUE(holler.wait_output("-->two\n"));
    // The close follows without a wait: bytes that arrive just ahead of the end of the stream must
    // still be printed.
    ASSERT_TRUE(server.send("three"));
    server.close();
    EXPECT_EQ(holler.wait_exit(), suite::exited(0));
    EXPECT_EQ(suite::escape(holler.output()), suite::escape("-->one\n-->two\n-->three"));
}

TEST(Holler, TalksToCanyonInFramesTurnAfterTurn) {
    Process canyon("canyon", inet6::arguments({std::to_string(port)}));
    // Without this wait holler could connect too early and be refused.
    ASSERT_TRUE(suite::wait_listening(port));
    Process holler("holler", holler_to("::1"));
    ASSERT_TRUE(canyon.wait_output("IP VERSION 10 10\n"));

    holler.write_input("hello\n");
    ASSERT_TRUE(holler.wait_output("-->hello\n"));
    // Exactly 1024 bytes: one read, one frame with no zero byte, whatever
    // follows in the pipe.
    holler.write_input(no_zero + "world\n");
    // The 1030 bytes written make two turns, of 1024 and 6 bytes, so the output has two more
    // prefixes. The second reply comes last, so waiting for it covers both.
    ASSERT_TRUE(holler.wait_output("-->world\n"));
    holler.close_input();
    EXPECT_EQ(holler.wait_exit(), suite::exited(0));
    EXPECT_EQ(suite::escape(holler.output()), suite::escape("-->hello\n-->" + no_zero + "-->world\n"));
    // Still the one line from the start: further turns add nothing to canyon's output.
    EXPECT_EQ(canyon.output(), "IP VERSION 10 10\n");
}

TEST(Holler, LinkLocalDestinationConnectsThroughEth0) {
    if (!suite::isolated()) GTEST_SKIP() << "creates interfaces: needs a private network namespace";
    suite::add_veth("eth0", "eth0-peer", "fe80::1");
    Process canyon("canyon", inet6::arguments({std::to_string(port)}));
    ASSERT_TRUE(suite::wait_listening(port));
    // The address names no interface, so holler has to supply eth0 as its scope itself.
    Process holler("holler", holler_to("fe80::1"));
    holler.write_input("near\n");
    ASSERT_TRUE(holler.wait_output("-->near\n")) << holler.errors();
    holler.close_input();
    EXPECT_EQ(holler.wait_exit(), suite::exited(0));
    EXPECT_TRUE(canyon.wait_output("IP VERSION 10 10\n"));
}

struct Refusal {
    const char* name;
    const char* address;
    const char* errors;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

struct HollerConnectError : testing::TestWithParam<Refusal> {};

// A failed connect ends with status 0, after the message.
TEST_P(HollerConnectError, PrintsTheMessageWithTwoColonsAndEndsWithStatus0) {
    Process holler("holler", holler_to(GetParam().address));
    EXPECT_EQ(holler.wait_exit(), suite::exited(0));
    EXPECT_EQ(holler.errors(), GetParam().errors);
    EXPECT_EQ(holler.output(), "");
}

// Linux refuses to connect to a link-local address with scope 0 (EINVAL), while a port without a
// listener gives ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(
    Holler, HollerConnectError,
    testing::Values(Refusal{"nothing_listening", "::1", "connect error:: Connection refused\n"},
                    // The test's namespace has no eth0: the scope stays 0.
                    Refusal{"link_local_without_eth0", "fe80::1", "connect error:: Invalid argument\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HollerNotIPv6 : testing::TestWithParam<const char*> {};

TEST_P(HollerNotIPv6, EndsWithStatus1SilentlyAndTriesNoConnection) {
    suite::Listener v4(AF_INET, port);
    Process holler("holler", holler_to(GetParam()));
    EXPECT_EQ(holler.wait_exit(), suite::exited(1));
    EXPECT_EQ(holler.output(), "");
    EXPECT_EQ(holler.errors(), "");
    // Holler has already exited, so no attempt can come after this look.
    EXPECT_FALSE(v4.pending());
}

// An IPv4 address, a host name, and an IPv6 form that is invalid because "::" may appear only
// once.
INSTANTIATE_TEST_SUITE_P(Holler, HollerNotIPv6, testing::Values("127.0.0.1", "localhost", "::1::2"));

enum class Server {
    closes_at_once,
    closes_after_frame,
    resets_after_frame,
    resets_at_once,
    half_closes_then_resets,
    input_unreadable
};

struct Ending {
    const char* name;
    Server server;
    const char* errors;
};

void PrintTo(const Ending& c, std::ostream* os) {
    *os << c.name;
}

struct HollerEnding : testing::TestWithParam<Ending> {};

TEST_P(HollerEnding, LostConnectionOrFailedTransferEndsWithOneLineAndStatus1) {
    suite::Listener listener(AF_INET6, port);
    const Server how = GetParam().server;
    // A directory opens for reading, but read fails with EISDIR.
    int directory = open("/", O_RDONLY | O_CLOEXEC);
    Options o =
        holler_to("::1", how == Server::input_unreadable ? Options::Input::descriptor : Options::Input::pipe);
    o.input_fd = directory;
    Process holler("holler", o);
    close(directory);
    Connection server = listener.accept();
    // Read while the connection is open; the waits below need the port after it has been reset.
    const int holler_port = server.remote_port();

    if (how == Server::closes_at_once) server.close();
    if (how == Server::half_closes_then_resets) {
        server.shutdown_write();
        // The end of data must arrive before the reset: in CLOSE_WAIT a reset makes the next write
        // fail with EPIPE, in an established connection with ECONNRESET.
        ASSERT_TRUE(suite::wait_state(holler_port, port, TCP_CLOSE_WAIT));
    }
    if (how == Server::resets_at_once || how == Server::half_closes_then_resets) {
        server.reset();
        // The reset has arrived once holler's socket has left the table.
        ASSERT_TRUE(suite::wait_gone(holler_port, port));
    }
    // Input comes only now, so after an early reset it is holler's write that fails. In the
    // after_frame cases the write succeeds and the read meets the loss.
    if (how != Server::input_unreadable) holler.write_input("more\n");
    if (how == Server::closes_after_frame || how == Server::resets_after_frame) {
        // The frame is read in full first, because closing a socket with unread data sends a reset
        // and would blur the two cases.
        EXPECT_EQ(server.read_exactly(1024), frame("more\n"));
        if (how == Server::closes_after_frame)
            server.close();
        else
            server.reset();
    }
    EXPECT_EQ(holler.wait_exit(), suite::exited(1));
    EXPECT_EQ(holler.errors(), GetParam().errors);
    EXPECT_EQ(holler.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Holler, HollerEnding,
    testing::Values(Ending{"server_closed_while_waiting_for_input", Server::closes_at_once,
                           "the server closed the connection\n"},
                    Ending{"server_closed_instead_of_replying", Server::closes_after_frame,
                           "the server closed the connection\n"},
                    Ending{"server_reset_instead_of_replying", Server::resets_after_frame,
                           "read error: Connection reset by peer\n"},
                    Ending{"server_reset_before_the_frame", Server::resets_at_once,
                           "write error: Connection reset by peer\n"},
                    // A write after a reset that came after the end of the server's
                    // data: EPIPE, which raises SIGPIPE unless it is ignored.
                    Ending{"server_half_closed_then_reset", Server::half_closes_then_resets,
                           "write error: Broken pipe\n"},
                    Ending{"input_read_fails", Server::input_unreadable, "input error: Is a directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
