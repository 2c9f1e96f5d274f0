// Out of descriptors, a server waits without spinning: accept fails with
// EMFILE while a connection waits in the listener's queue, and a server that
// retries at once would spend all of a processor on it. Under a real limit
// (RLIMIT_NOFILE), the server must use next to no processor time while the
// client waits, go on serving the clients it has, and serve the waiting one
// once a descriptor is free.
#include <sys/resource.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "faults_support.hpp"
#include "proc.hpp"

namespace {

using namespace std::chrono_literals;
using suite::Connection;

constexpr rlim_t limit = 16;

struct Starved {
    const char* program;
    const char* says;  // what it prints on standard output for each failed accept, or ""
};

void PrintTo(const Starved& c, std::ostream* os) {
    *os << c.program;
}

class OutOfDescriptors : public testing::TestWithParam<Starved> {};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    if (what.empty()) return 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_P(OutOfDescriptors, WaitsWithoutSpinningAndServesTheWaitingClientOnceADescriptorIsFree) {
    const faults::Server s = faults::server(GetParam().program);
    const std::string says = GetParam().says;
    suite::Options options = suite::arguments(s.args);
    options.limits = {{RLIMIT_NOFILE, limit}};
    suite::Process server(s.name, options);
    ASSERT_TRUE(suite::wait_listening(s.port)) << server.errors();
    const std::vector<int> before = suite::descriptors(server.pid());
    // A server of one client at a time accepts only when it has none, so it
    // runs out with none at all: its limit is lowered to what it holds while
    // it serves a first client (accept takes its number before it waits,
    // under the limit of that moment), and that client leaves.
    if (s.one_at_a_time) {
        Connection first = Connection::open(s.port, s.host);
        ASSERT_EQ(faults::exchange(s, server.pid(), first, "first\n"), "");
        suite::set_descriptor_limit(server.pid(), before.size());
    }
    const rlim_t free_places = s.one_at_a_time ? 0 : limit - before.size();
    std::vector<Connection> served;
    for (rlim_t i = 0; i < free_places; ++i) {
        served.push_back(Connection::open(s.port, s.host));
        ASSERT_EQ(faults::exchange(s, server.pid(), served.back(), "in\n"), "") << "client " << i;
    }
    if (s.name == "palaver" && !served.empty()) {
        EXPECT_EQ(faults::server_descriptor(server.pid(), served.front()), 5) << "the first client is user(5)";
    }

    Connection waiting = Connection::open(s.port, s.host);
    ASSERT_TRUE(waiting.send("late\n"));
    ASSERT_TRUE(suite::wait_queued(s.port, 1)) << suite::descriptor_table(server.pid());
    const size_t said = static_cast<size_t>(count(server.output(), says));
    const long ticks = faults::ticks_while_nothing_comes(server.pid(), waiting, 1s);
    ASSERT_GE(ticks, 0) << "the waiting client got something";
    RecordProperty("ticks_while_waiting_a_second", static_cast<int>(ticks));
    EXPECT_LE(ticks, faults::idle_ticks_per_second()) << s.name << " spun while the client waited";
    if (!says.empty()) {
        const size_t lines = static_cast<size_t>(count(server.output(), says)) - said;
        EXPECT_GE(lines, 1U) << "it tries again";
        EXPECT_LE(lines, 15U) << "at most about ten tries a second";
    }
    for (Connection& c : served) EXPECT_EQ(faults::exchange(s, server.pid(), c, "still\n"), "");

    // A descriptor is free: a client leaves, or the limit is raised for the
    // server that holds none.
    if (served.empty()) {
        suite::set_descriptor_limit(server.pid(), limit);
    } else {
        served.pop_back();
    }
    const size_t reply = s.wire == suite::chaos::Wire::chat_frame   ? 1048
                         : s.wire == suite::chaos::Wire::echo_block ? 1024
                                                                    : 5;
    const suite::Received got = waiting.read_up_to(reply, suite::patience());
    EXPECT_NE(got.data.find("late\n"), std::string::npos) << suite::escape(got.data);
    EXPECT_EQ(faults::exchange(s, server.pid(), waiting, "again\n"), "");

    served.clear();
    waiting.close();
    EXPECT_TRUE(suite::eventually([&] { return suite::descriptors(server.pid()) == before; }))
        << suite::descriptor_table(server.pid());
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, OutOfDescriptors,
                         testing::Values(Starved{"palaver", ""}, Starved{"canyon", ""},
                                         Starved{"rebound", "accept error\n"}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
