// What the echo servers that take their port have in common (chorus, a
// pre-forked pool; canvass, one poll; carillon, io_uring; and any other the
// registry adds): the port as their argument, every byte echoed
// exactly, zero bytes included, whatever the size; clients at once; a client
// that reads late loses nothing and delays no one; resets and the
// descriptor limit do not end them.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo_helpers.hpp"
#include "faults.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "registry.hpp"

namespace {

using echo_test::round_trip;
using suite::Connection;
using suite::Options;
using suite::Process;

constexpr int port = 3600;

// The programs of the registry that a table of tests holds for.
std::vector<const char*> registry_programs(bool (*holds)(const suite::ProgramEntry&)) {
    std::vector<const char*> names;
    for (const suite::ProgramEntry& e : suite::registry())
        if (holds(e)) names.push_back(e.name.c_str());
    return names;
}

// The echo servers that take their port and send back exactly what they
// read (their wire is echo text, not a block of 1024 bytes for each read).
bool exact_server(const suite::ProgramEntry& e) {
    return e.folder == "echo" && e.start == "port-arg" && e.wire == suite::Wire::echo_text;
}

// Those that hold every client in one thread: a readiness loop or a ring.
bool one_thread(const suite::ProgramEntry& e) {
    return exact_server(e) && (e.kind == "readiness-loop" || e.kind == "ring");
}

// Those of them with no table of descriptors to fill: clients at once, any number.
bool no_set_size(const suite::ProgramEntry& e) {
    return one_thread(e) && e.clients == "at-once";
}

// Every byte value, zero first, over and over.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

class ExactEcho : public testing::TestWithParam<const char*> {
protected:
    // Starts the server, or says why the test is skipped.
    std::string start(Options options = {}) {
        return echo_test::start_on_port(server_, GetParam(), port, options);
    }
    Process& server() { return *server_; }
    bool pool() const { return suite::registry_entry(GetParam())->clients == "pool"; }

private:
    std::optional<Process> server_;
};

#define START_OR_SKIP(...)                                                           \
    do {                                                                             \
        if (std::string why = start(__VA_ARGS__); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// Around the 1024 bytes of one read: less, exactly, one more, several reads.
TEST_P(ExactEcho, EchoesEveryByteItReadsWhateverTheSize) {
    START_OR_SKIP();
    for (std::size_t size : {1, 1023, 1024, 1025, 5000}) {
        SCOPED_TRACE(size);
        Connection client = Connection::open(port);
        const std::string sent = pattern(size);
        ASSERT_TRUE(client.send(sent));
        EXPECT_EQ(client.read_exactly(size), sent);
        // Nothing more than the bytes sent comes back.
        EXPECT_EQ(round_trip(client, "end"), "end");
    }
    EXPECT_EQ(server().output(), "");
    EXPECT_EQ(server().errors(), "");
}

TEST_P(ExactEcho, AHalfClosedClientGetsItsEchoAndThenTheEnd) {
    START_OR_SKIP();
    Connection client = Connection::open(port);
    const std::string sent = pattern(3000);
    ASSERT_TRUE(client.send(sent));
    client.shutdown_write();
    suite::Received got = client.read_to_end();
    EXPECT_EQ(got.data, sent);
    EXPECT_TRUE(got.eof);
    EXPECT_FALSE(got.reset);
}

// Every client has sent before any reads. A pool serves as many at once as
// it has workers, so there each client leaves once it has its echo, and the
// next in the queue is served.
TEST_P(ExactEcho, ServesManyClientsAtOnce) {
    START_OR_SKIP();
    constexpr int clients = 40;
    std::vector<Connection> connections = echo_test::clients_sending(clients, port);
    for (int i = 0; i < clients; ++i) {
        const std::string text = echo_test::client_text(i);
        EXPECT_EQ(connections[i].read_exactly(text.size()), text);
        if (pool()) connections[i].close();
    }
    for (int i = 0; i < clients && !pool(); ++i) EXPECT_EQ(round_trip(connections[i], "again"), "again");
}

// A client that sends far more than the sockets between it and the server
// hold, and reads nothing until it has sent it all: with the echo stuck in
// the server's send queue, the server stops reading from it (bytes wait
// unread at its end) instead of keeping them, serves another client
// meanwhile, and loses nothing once the slow one reads.
TEST_P(ExactEcho, AClientThatReadsLateLosesNothingAndDelaysNoOne) {
    START_OR_SKIP();
    Connection slow = Connection::open(port);
    const std::string sent = pattern(32 << 20);
    bool sent_all = false;
    std::thread sender([&] { sent_all = slow.send(sent); });
    const bool held_back = suite::eventually([&] {
        auto s = suite::tcp_socket(port, slow.local_port());
        return s && s->tx_queue >= 64 * 1024 && s->rx_queue > 0;
    });
    EXPECT_TRUE(held_back) << "the server's end of the slow client never held back";
    Connection other = Connection::open(port);
    EXPECT_EQ(round_trip(other, "not delayed\n"), "not delayed\n");
    std::string got;
    EXPECT_NO_THROW(got = slow.read_exactly(sent.size()));
    sender.join();
    EXPECT_TRUE(sent_all);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the echo differs from what was sent";
    EXPECT_TRUE(server().running());
}

TEST_P(ExactEcho, AClientThatResetsWithDataInFlightDoesNotEndTheServer) {
    START_OR_SKIP();
    echo_test::reset_with_data_in_flight(server().pid(), port, 32 * echo_test::block_size);
    Connection client = Connection::open(port);
    EXPECT_EQ(round_trip(client, "after\n"), "after\n");
    // One that resets while its echo is on its way.
    Connection gone = Connection::open(port);
    ASSERT_TRUE(gone.send(pattern(100000)));
    gone.reset();
    Connection next = Connection::open(port);
    EXPECT_EQ(round_trip(next, "next\n"), "next\n");
    EXPECT_TRUE(server().running());
    EXPECT_EQ(server().errors(), "");
}

TEST_P(ExactEcho, APortInUseEndsItWithBindErrorAndStatus1) {
    if (access(suite::program_path(GetParam()).c_str(), X_OK) != 0)
        GTEST_SKIP() << GetParam() << " is not built";
    suite::Listener taken(AF_INET, port);
    Process server(GetParam(), suite::arguments({std::to_string(port)}));
    if (server.wait_exit() == suite::exited(1) && server.errors().rfind("io_uring not available", 0) == 0)
        GTEST_SKIP() << server.errors();
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.errors(), "bind error: Address already in use\n");
    EXPECT_EQ(server.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ExactEcho, testing::ValuesIn(registry_programs(exact_server)),
                         [](const auto& info) { return std::string(info.param); });

struct UsageCase {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string usage;  // after "Usage : ./my-PROGRAM"
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

const UsageCase listed_usage_cases[] = {
    {"chorus_no_port", "chorus", {}, " port [workers]\n"},
    {"chorus_port_0", "chorus", {"0"}, " port [workers]\n"},
    {"chorus_port_too_high", "chorus", {"65536"}, " port [workers]\n"},
    {"chorus_port_not_a_number", "chorus", {"3600x"}, " port [workers]\n"},
    {"chorus_no_workers", "chorus", {"3600", "0"}, " port [workers]\n"},
    {"chorus_too_many_workers", "chorus", {"3600", "65"}, " port [workers]\n"},
    {"chorus_three_arguments", "chorus", {"3600", "4", "x"}, " port [workers]\n"},
    {"canvass_no_port", "canvass", {}, " port\n"},
    {"canvass_port_not_a_number", "canvass", {"abc"}, " port\n"},
    {"canvass_two_arguments", "canvass", {"3600", "4"}, " port\n"},
    {"carillon_no_port", "carillon", {}, " port\n"},
    {"carillon_negative_port", "carillon", {"-3600"}, " port\n"},
};

// The usage line a program's page quotes, after the name it was started
// under: `Ql "Usage : %s port"` gives " port\n".
std::string page_usage(const std::string& program) {
    const std::string page = echo_test::source_file("../man/" + program + ".1");
    const std::string opening = "Ql \"Usage : %s";
    const size_t at = page.find(opening);
    if (at == std::string::npos) return "(no usage line on the page)";
    const size_t from = at + opening.size();
    return page.substr(from, page.find('"', from) - from) + "\n";
}

// The cases above; for a server of the registry that they do not name, no
// port, one too high and one that is not a number, held to its page's usage line.
std::vector<UsageCase> usage_cases() {
    std::vector<UsageCase> all(std::begin(listed_usage_cases), std::end(listed_usage_cases));
    for (const char* program : registry_programs(exact_server)) {
        const std::string p = program;
        if (std::any_of(all.begin(), all.end(), [&](const UsageCase& c) { return c.program == p; })) continue;
        const std::string usage = page_usage(p);
        all.push_back({p + "_no_port", p, {}, usage});
        all.push_back({p + "_port_too_high", p, {"65536"}, usage});
        all.push_back({p + "_port_not_a_number", p, {"3600x"}, usage});
    }
    return all;
}

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ABadCommandLineGetsTheUsageLineUnderItsOwnNameAndStatus1) {
    const UsageCase& c = GetParam();
    if (access(suite::program_path(c.program).c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not built";
    Options options = suite::arguments(c.args);
    options.argv0 = std::string("./my-") + c.program;
    Process server(c.program, options);
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.output(), std::string("Usage : ./my-") + c.program + c.usage);
    EXPECT_EQ(server.errors(), "");
    EXPECT_TRUE(suite::listening_ports().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, Usage, testing::ValuesIn(usage_cases()),
                         [](const auto& info) { return info.param.name; });

// The servers that hold every client in one thread.
class OneThread : public ExactEcho {};

// Out of descriptors, the next client is not refused: it waits in the
// listener's queue, the server says so once and goes on serving the others,
// and the client is served as soon as one leaves.
TEST_P(OneThread, OutOfDescriptorsTheNextClientWaitsUntilOneLeaves) {
    constexpr rlim_t limit = 16;
    Options options;
    options.limits = {{RLIMIT_NOFILE, limit}};
    START_OR_SKIP(options);
    const auto free_places = limit - static_cast<rlim_t>(suite::open_descriptors(server().pid()));
    std::vector<Connection> served;
    for (rlim_t i = 0; i < free_places; ++i) {
        served.push_back(Connection::open(port));
        ASSERT_EQ(round_trip(served.back(), "in\n"), "in\n");
    }
    Connection waiting = Connection::open(port);
    ASSERT_TRUE(waiting.send("waiting\n"));
    ASSERT_TRUE(server().wait_errors("accept error: Too many open files\n")) << server().errors();
    for (Connection& c : served) EXPECT_EQ(round_trip(c, "still\n"), "still\n");
    served.pop_back();
    EXPECT_EQ(waiting.read_exactly(8), "waiting\n");
    EXPECT_EQ(server().errors(), "accept error: Too many open files\n") << "said once, not on every wait";
    EXPECT_TRUE(server().running());
}

INSTANTIATE_TEST_SUITE_P(Servers, OneThread, testing::ValuesIn(registry_programs(one_thread)),
                         [](const auto& info) { return std::string(info.param); });

// poll has no FD_SETSIZE, and io_uring no table: clients on descriptors
// 1024 and past are served like the others.
class NoSetSize : public ExactEcho {};

TEST_P(NoSetSize, ServesClientsOnDescriptorsPast1024) {
    suite::allow_descriptors(4096);  // the test holds one descriptor per client
    Options options;
    options.limits = {{RLIMIT_NOFILE, 1200}};
    START_OR_SKIP(options);
    std::vector<Connection> clients;
    for (int i = 0; i < 1100; ++i) {
        clients.push_back(Connection::open(port));
        ASSERT_EQ(round_trip(clients.back(), "x"), "x") << "client " << i;
    }
    EXPECT_GT(suite::descriptors(server().pid()).back(), 1024);
    for (Connection& c : clients) ASSERT_TRUE(c.send("again"));
    for (Connection& c : clients) EXPECT_EQ(c.read_exactly(5), "again");
    EXPECT_EQ(server().errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, NoSetSize, testing::ValuesIn(registry_programs(no_set_size)),
                         [](const auto& info) { return std::string(info.param); });

struct UnavailableCase {
    const char* name;
    int error;
    const char* text;
};

void PrintTo(const UnavailableCase& c, std::ostream* os) {
    *os << c.name;
}

// What the setup meets under a kernel without io_uring, or one that turns
// it off (kernel.io_uring_disabled), or a seccomp filter.
const UnavailableCase unavailable_cases[] = {
    {"ENOSYS", ENOSYS, "Function not implemented"},
    {"EPERM", EPERM, "Operation not permitted"},
};

class Unavailable : public testing::TestWithParam<UnavailableCase> {};

TEST_P(Unavailable, WithoutIoUringCarillonSaysSoInOneLineAndEndsWithStatus1) {
    if (access(suite::program_path("carillon").c_str(), X_OK) != 0) GTEST_SKIP() << "carillon is not built";
    const UnavailableCase& c = GetParam();
    Process server("carillon", suite::with_faults({"FAULT_IO_URING_SETUP=*:" + std::to_string(c.error)},
                                                  suite::arguments({std::to_string(port)})));
    EXPECT_EQ(server.wait_exit(), suite::exited(1));
    EXPECT_EQ(server.errors(), std::string("io_uring not available: ") + c.text + "\n");
    EXPECT_EQ(server.output(), "");
    EXPECT_TRUE(suite::listening_ports().empty());
}

INSTANTIATE_TEST_SUITE_P(Carillon, Unavailable, testing::ValuesIn(unavailable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
