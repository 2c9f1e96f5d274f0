// knocker: resolves a host and a service, tries every address in turn, and
// answers with its exit status.
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inet6_support.hpp"
#include "isolation.hpp"
#include "net.hpp"
#include "process.hpp"

namespace {

using inet6::port;
using suite::Options;
using suite::Process;

// Both families for one name, as a stock Debian /etc/hosts has them; the
// resolver sorts ::1 first.
constexpr const char* dual_stack_hosts = "127.0.0.1 localhost\n::1 localhost\n";

std::string attempt_line(unsigned index) {
    return "Connection ID==>" + std::to_string(index) + "\n";
}

std::string failure(const std::string& reason) {
    return "Connection failed\n: " + reason + "\n";
}

// The port that a service name or number stands for.
int port_of(const std::string& service) {
    if (service.find_first_not_of("0123456789") == std::string::npos) return std::stoi(service);
    servent* s = getservbyname(service.c_str(), "tcp");
    if (s == nullptr)
        throw std::runtime_error("no service " + service + " in /etc/services (package netbase)");
    return ntohs(static_cast<uint16_t>(s->s_port));
}

// Whether the listener got a connection that closed without a byte sent.
void expect_silent_visit(suite::Listener& listener) {
    suite::Connection visit = listener.accept();
    suite::Received got = visit.read_to_end();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.data, "");
}

struct KnockerTest : testing::Test {
    void SetUp() override {
        if (!suite::isolated())
            GTEST_SKIP() << "creates interfaces and mounts: needs a private network namespace";
        inet6::use_hosts_file(dual_stack_hosts);
    }
};

enum class Family { none, v4, v6 };
enum class Ipv6 { no_attempt, first_connects, all_refused };

struct Probe {
    const char* name;
    const char* host;
    const char* service;
    bool interfaces;   // a veth pair besides lo
    Family listening;  // what the test listens on, if anything
    Ipv6 ipv6;         // what becomes of an IPv6 record
    const char* last;  // the last line, if any
    int status;
};

void PrintTo(const Probe& c, std::ostream* os) {
    *os << c.name;
}

struct KnockerProbe : KnockerTest, testing::WithParamInterface<Probe> {};

TEST_P(KnockerProbe, ReportsTheAttemptsAndAnswersWithItsStatus) {
    const Probe& probe = GetParam();
    if (probe.interfaces) suite::add_veth("eth0", "eth1");
    std::unique_ptr<suite::Listener> listener;
    if (probe.listening != Family::none)
        listener = std::make_unique<suite::Listener>(probe.listening == Family::v4 ? AF_INET : AF_INET6,
                                                     port_of(probe.service));

    std::string out, err;
    const std::vector<unsigned> tried = suite::interfaces_but_lo();
    if (probe.ipv6 == Ipv6::first_connects) out = attempt_line(tried.at(0));
    for (unsigned index : tried) {
        if (probe.ipv6 != Ipv6::all_refused) break;
        out += attempt_line(index);
        err += failure("Connection refused");
    }
    out += probe.last;

    Process knocker("knocker", inet6::arguments({probe.host, probe.service}));
    EXPECT_EQ(knocker.wait_exit(), suite::exited(probe.status));
    EXPECT_EQ(suite::escape(knocker.output()), suite::escape(out));
    EXPECT_EQ(knocker.errors(), err);
    if (!listener) return;
    if (probe.status == 0)
        expect_silent_visit(*listener);
    else
        EXPECT_FALSE(listener->pending());
}

INSTANTIATE_TEST_SUITE_P(Knocker, KnockerProbe,
                         testing::Values(Probe{"ipv4_connects", "127.0.0.1", "3600", false, Family::v4,
                                               Ipv6::no_attempt, "ok IPv4connect\n", 0},
                                         Probe{"nothing_listening", "127.0.0.1", "3600", false, Family::none,
                                               Ipv6::no_attempt, "Connection Failed\n", 1},
                                         // Only lo: an IPv6 record has no interface to be tried through.
                                         Probe{"ipv6_with_only_lo", "::1", "3600", false, Family::v6,
                                               Ipv6::no_attempt, "Connection Failed\n", 1},
                                         Probe{"ipv6_connects", "::1", "3600", true, Family::v6,
                                               Ipv6::first_connects, "ok IPv6 connect\n", 0},
                                         Probe{"ipv6_refused_on_every_interface", "::1", "3600", true,
                                               Family::none, Ipv6::all_refused, "Connection Failed\n", 1},
                                         Probe{"service_name", "127.0.0.1", "echo", false, Family::v4,
                                               Ipv6::no_attempt, "ok IPv4connect\n", 0},
                                         Probe{"host_does_not_resolve", "no-such-host.invalid", "3600", true,
                                               Family::v4, Ipv6::no_attempt, "", 1},
                                         Probe{"service_unknown", "localhost", "no-such-service", true,
                                               Family::none, Ipv6::no_attempt, "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output and error on one terminal show the order of it all.
TEST_F(KnockerTest, IPv6RecordIsTriedThroughEachInterfaceBeforeTheIPv4RecordConnects) {
    suite::add_veth("eth0", "eth1");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "3600", &hints, &list), 0);
    const bool ipv6_first =
        list->ai_family == AF_INET6 && list->ai_next && list->ai_next->ai_family == AF_INET;
    freeaddrinfo(list);
    ASSERT_TRUE(ipv6_first) << "the resolver here does not sort ::1 before 127.0.0.1 (see /etc/gai.conf)";
    suite::Listener v4(AF_INET, port);

    // A shell makes standard error a copy of standard output, then becomes
    // knocker.
    Options o = inet6::arguments(
        {"-c", "exec \"$0\" \"$@\" 2>&1", suite::program_path("knocker"), "localhost", "3600"});
    Process knocker = Process::start_path("/bin/sh", o);
    EXPECT_EQ(knocker.wait_exit(), suite::exited(0));

    std::string expected;
    for (unsigned index : suite::interfaces_but_lo())
        expected += attempt_line(index) + failure("Connection refused");
    EXPECT_EQ(suite::escape(knocker.output()), suite::escape(expected + "ok IPv4connect\n"));
    expect_silent_visit(v4);
}

// A failed attempt leaves a socket bound to the interface it went through,
// so each interface gets a socket of its own: a link-local server reachable
// only through a later interface is found.
TEST_F(KnockerTest, LinkLocalServerIsFoundThroughALaterInterface) {
    suite::add_veth("down0", "down1", "", false);
    suite::add_veth("eth0", "eth1", "fe80::1");
    suite::Listener any(AF_INET6, port, true);

    // Only eth0 has a link-local route; the others come first, or eth1
    // after it, and have none.
    std::string out, err;
    for (unsigned index : suite::interfaces_but_lo()) {
        out += attempt_line(index);
        if (index == if_nametoindex("eth0")) break;
        err += failure("Network is unreachable");
    }
    ASSERT_NE(err, "") << "eth0 came first: nothing would show the later interfaces";
    Process knocker("knocker", inet6::arguments({"fe80::1", "3600"}));
    EXPECT_EQ(knocker.wait_exit(), suite::exited(0));
    EXPECT_EQ(suite::escape(knocker.output()), suite::escape(out + "ok IPv6 connect\n"));
    EXPECT_EQ(knocker.errors(), err);
    expect_silent_visit(any);
}

}  // namespace
