// The three programs of the IPv6 subsystem, started with the wrong number of
// arguments: the usage line with the name they were started under, status 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inet6_support.hpp"
#include "process.hpp"

namespace {

// Starts each program with one argument too few and one too many, and checks that it prints its
// usage line and ends with status 1. A case gives the program, its arguments and the whole
// expected line, and one test body runs them all.
struct Misuse {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* usage;
};

void PrintTo(const Misuse& c, std::ostream* os) {
    *os << c.name;
}

struct Usage : testing::TestWithParam<Misuse> {};

TEST_P(Usage, PrintsTheUsageLineAndEndsWithStatus1) {
    suite::Options o;
    o.args = GetParam().args;
    // Sets the started name apart from the program to run, so the "./canyon" in the usage line
    // shows that it repeats argv[0].
    o.argv0 = "./" + std::string(GetParam().program);
    suite::Process p(GetParam().program, o);
    EXPECT_EQ(p.wait_exit(), suite::exited(1));
    EXPECT_EQ(suite::escape(p.output()), suite::escape(GetParam().usage));
    // The usage line belongs on standard output; standard error stays empty.
    EXPECT_EQ(p.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Inet6, Usage,
    testing::Values(
        Misuse{"canyon_without_port", "canyon", {}, "Usage : ./canyon [portnum]\n"},
        Misuse{"canyon_with_two", "canyon", {"3600", "3601"}, "Usage : ./canyon [portnum]\n"},
        Misuse{"holler_with_one", "holler", {"::1"}, "Usage : ./holler [ip] [portnum]\n"},
        Misuse{"holler_with_three", "holler", {"::1", "3600", "x"}, "Usage : ./holler [ip] [portnum]\n"},
        Misuse{"knocker_with_one", "knocker", {"localhost"}, "Usage : ./knocker [ip] [port]\n"},
        Misuse{
            "knocker_with_three", "knocker", {"localhost", "3600", "x"}, "Usage : ./knocker [ip] [port]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
