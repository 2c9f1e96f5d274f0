// bench/run --compare as a class runs it, with an ordinary user's PATH,
// which has no system folders: the super-server in /usr/sbin is found where
// the tour finds it, and porter, which it starts, is measured.
#include <string>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Compare, FindsTheSuperServerOffAnOrdinaryUsersPath) {
    if (suite::find_tool("xinetd").empty()) GTEST_SKIP() << "xinetd is not installed (apt-get install xinetd)";
    suite::TempDir dir("bench-compare");
    std::string out;
    const int status = suite::run_command(
        {"/usr/bin/env", "-i", "HOME=" + dir.path(), "PATH=/usr/local/bin:/usr/bin:/bin",
         std::string("BENCH_BUILD=") + BUILD_DIR, std::string(SOURCE_DIR) + "/bench/run", "--compare", "echo",
         "--only", "^porter$", "--out", dir.path()},
        &out, suite::patience(300s));
    ASSERT_EQ(status, 0) << out;
    const size_t row = out.find("\n| `porter` | process-per-connection | ");
    ASSERT_NE(row, std::string::npos) << out;
    const std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_EQ(line.find("not run here"), std::string::npos) << line;
    EXPECT_NE(line.find("held all 1 000"), std::string::npos) << line;
    // Only the server asked for, and what the table shows, last.
    EXPECT_EQ(out.find("| `ricochet` |"), std::string::npos) << out;
    EXPECT_NE(out.find("**What it shows.** With their clients idle, no server keeps a processor busy"),
              std::string::npos)
        << out;
}

}  // namespace
