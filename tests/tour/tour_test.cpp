// The tour's transcript shows the bytes that really crossed the wire: the
// real programs' traffic byte for byte, and a stand-in's different traffic
// as it was, with the tour then failing.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "registry.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the tour to its end with its output on a pipe.
int run_tour(const std::vector<std::string>& args, std::string& transcript) {
    std::vector<std::string> argv = {suite::program_path("tour")};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite::run_command(argv, &transcript);
}

void expect_lines(const std::string& transcript, const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        EXPECT_NE(transcript.find(line), std::string::npos) << line << "\n" << transcript;
}

TEST(Tour, ShowsParleyAndRicochetSendingAndReceivingTheirRealBytes) {
    std::string transcript;
    EXPECT_EQ(run_tour({"parley", "ricochet"}, transcript), 0) << transcript;
    expect_lines(transcript, {
                                 "parley: chat on port 3600",
                                 "s  $ parley    (pid ",
                                 "A sends 13 bytes: hello from A\\n",
                                 "A receives 27 bytes: user name (4) hello from A\\n",
                                 "B receives 27 bytes: user name (4) hello from A\\n",
                                 "B sends 13 bytes: hi A, B here\\n",
                                 "A receives 27 bytes: user name (5) hi A, B here\\n",
                                 "parley ends: killed by signal 2",
                                 "s  $ ricochet 3601    (pid ",
                                 "A receives 1024 bytes: hello\\n + 1018 zero bytes",
                                 "B receives 1024 bytes: abc\\n + 1020 zero bytes",
                                 "ricochet stdout: Read Data hello\n",
                                 "ricochet stdout: close ",
                                 "tour: 2 programs in ",
                                 "; all as expected",
                             });
    EXPECT_EQ(transcript.find("MISMATCH"), std::string::npos) << transcript;
    // On a pipe the transcript is plain text: no progress line.
    EXPECT_EQ(transcript.find('\r'), std::string::npos) << suite::escape(transcript);
    EXPECT_EQ(transcript.find('\033'), std::string::npos) << suite::escape(transcript);
}

TEST(Tour, ShowsWhatStandInsReallySentAndFailsOnIt) {
    std::string transcript;
    EXPECT_EQ(run_tour({"--bin", FAKES_DIR, "parley", "ricochet"}, transcript), 1) << transcript;
    expect_lines(transcript, {
                                 "A receives 27 bytes: user name (4) HELLO FROM A\\n",
                                 "MISMATCH  expected: A receives 27 bytes: user name (4) hello from A\\n",
                                 "A receives 6 bytes: hello\\n\n",
                                 "MISMATCH  expected: A receives 1024 bytes: hello\\n + 1018 zero bytes",
                                 "ricochet stdout: close 0\n",
                                 "NOT AS EXPECTED",
                                 "; 2 not as expected",
                             });
}

TEST(Tour, OnATerminalShowsWhichProgramRuns) {
    suite::Options o;
    o.args = {"parley"};
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    EXPECT_EQ(tour.wait_exit(suite::patience(60s)), suite::exited(0)) << tour.output();
    EXPECT_NE(tour.output().find("\r\033[Ktour: 0 of 1 done, about "), std::string::npos)
        << suite::escape(tour.output());
    EXPECT_NE(tour.output().find("running parley"), std::string::npos) << suite::escape(tour.output());
}

TEST(Tour, ListsEveryProgramOfTheRegistryWithItsModelAndRefusesOthers) {
    std::string list;
    EXPECT_EQ(run_tour({"--list"}, list), 0);
    std::string expected;
    for (const auto& p : suite::registry()) {
        std::string name = p.name;
        name.resize(std::max<size_t>(name.size(), 10), ' ');
        expected += name + " " + p.model + "\n";
    }
    EXPECT_EQ(list, expected);
    std::string refused;
    EXPECT_EQ(run_tour({"parley", "nosuch"}, refused), 2);
    EXPECT_NE(refused.find("no program named \"nosuch\""), std::string::npos) << refused;
}

}  // namespace
