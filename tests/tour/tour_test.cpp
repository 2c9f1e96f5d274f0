// The tour's transcript shows the bytes that really crossed the wire: the
// real programs' traffic byte for byte, and a stand-in's different traffic
// as it was, with the tour then failing.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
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

// When the harness took the `nth` line (from 1) that holds `text`.
std::optional<suite::Clock::time_point> taken(const suite::TimedLines& lines, const std::string& text, int nth = 1) {
    for (const auto& line : lines)
        if (line.text.find(text) != std::string::npos && --nth == 0) return line.at;
    return std::nullopt;
}

TEST(Tour, LiveOnATerminalPrintsEachEventAsItHappens) {
    suite::Options o;
    o.args = {"--live", "doorbell"};
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    ASSERT_EQ(tour.wait_exit(suite::patience(60s)), suite::exited(0)) << tour.output();
    const auto lines = tour.lines(suite::Stream::output);
    const auto first = taken(lines, "doorbell stdout: 34 : ", 1), second = taken(lines, "doorbell stdout: 34 : ", 2);
    const auto end = taken(lines, "   as expected (");
    ASSERT_TRUE(first && second && end) << tour.output();
    // The rings come 5 s apart as doorbell prints them, the second one well
    // before the scene ends with the third (printed at the end, they would
    // all come within a moment).
    EXPECT_GT(*second - *first, 3s) << tour.output();
    EXPECT_GT(*end - *second, 3s) << tour.output();
    EXPECT_NE(tour.output().find("doorbell: queued SIGRTMIN"), std::string::npos) << tour.output();
    EXPECT_EQ(tour.output().find("tour: 1 of 1 done"), std::string::npos) << "no progress line when live";
}

TEST(Tour, StepStopsAtEachAsideAndQEndsTheSceneCleanly) {
    suite::Options o;
    o.args = {"--step", "parley"};
    o.input = suite::Options::Input::pipe;
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    // On at the first two asides, and the scene ends at the third.
    tour.write_input("\n\nq\n");
    ASSERT_EQ(tour.wait_exit(suite::patience(60s)), suite::exited(0)) << tour.output();
    const std::string out = tour.output();
    expect_lines(out, {
                          "descriptors: 0 /dev/null",
                          "each socket is armed with fcntl",
                          "B receives 27 bytes: user name (4) hello from A\\n",
                          "every client gets the message, the sender too",
                          "[Enter: go on, q: end this scene]",
                          "   skipped the rest: ended at an aside with q",
                          "tour: 1 program in ",
                          "; all as expected; 1 ended early with q",
                      });
    EXPECT_EQ(out.find("B sends 13 bytes: hi A, B here"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
    // Ended cleanly: parley is not left running.
    const size_t pid_at = out.find("$ parley    (pid ");
    ASSERT_NE(pid_at, std::string::npos) << out;
    const pid_t parley = std::atoi(out.c_str() + pid_at + 17);
    EXPECT_TRUE(suite::eventually([&] { return kill(parley, 0) != 0; }, suite::patience(5s)));
}

TEST(Tour, LiveOffATerminalIsTheTourAsEver) {
    std::string transcript;
    EXPECT_EQ(run_tour({"--live", "parley"}, transcript), 0) << transcript;
    expect_lines(transcript, {"parley: chat on port 3600", "A receives 27 bytes: user name (4) hello from A\\n",
                              "   as expected (", "; all as expected"});
    EXPECT_EQ(transcript.find("[Enter"), std::string::npos) << transcript;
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
