// The tests' main: each test process gets a network namespace of its own.
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "isolation.hpp"
#include "process.hpp"

int main(int argc, char** argv) {
    // Listing the tests (as CTest does to discover them) needs no network.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing) suite::isolate_network();
    // A peer that closes while a test writes must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    suite::sanitizer_report = [](const std::string& report) { ADD_FAILURE() << report; };
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
