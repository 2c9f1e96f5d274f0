// Recordings of the tour's scenes: a rendering, made by the tour binary
// alone with none of the programs beside it, prints and draws what the run
// that recorded it printed and drew, byte for byte; a view a recording
// cannot give is refused with one line that says why. A compact recording
// draws the transcript and the diagrams as the run did, refuses the trace
// file, and names no folder of the machine it was made on.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "recording.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tour binary copied into a folder of its own: no program to run there.
std::string tour_alone(const suite::TempDir& dir) {
    const std::string copy = dir.path() + "/alone/tour";
    fs::create_directories(dir.path() + "/alone");
    fs::copy_file(suite::program_path("tour"), copy);
    return copy;
}

// Runs `tour ARGS...` in the folder `cwd`, with its standard output into
// cwd/output and its standard error into cwd/errors; its exit status.
int run_in(const std::string& cwd, const std::string& tour, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\" >output 2>errors", "sh", cwd,
                                     tour};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    return suite::run_command(argv, &ignored, suite::patience(120s));
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Recording, RendersWithoutTheProgramsWhatTheRecordingRunPrintedAndDrew) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string& recorded = tour_test::recording();
    suite::TempDir dir("tour-render");
    const std::string tour = tour_alone(dir);
    const int status = run_in(dir.path(), tour,
                              {"--render", recorded, "--syscalls", "--diagrams", "diagrams", "--trace-json",
                               "trace.json", "--bin", dir.path() + "/nowhere"});
    const std::string output = suite::read_file(dir.path() + "/output");
    EXPECT_EQ(suite::read_file(dir.path() + "/errors"), "");
    EXPECT_EQ(std::to_string(status) + "\n", suite::read_file(recorded + "/status")) << output;
    EXPECT_EQ(output, suite::read_file(recorded + "/output"));
    EXPECT_NE(output.find("tour: diagrams in diagrams\n"), std::string::npos) << output;
    ASSERT_EQ(files_in(dir.path() + "/diagrams"), files_in(recorded + "/diagrams"));
    for (const auto& name : files_in(recorded + "/diagrams"))
        EXPECT_EQ(suite::read_file(dir.path() + "/diagrams/" + name), suite::read_file(recorded + "/diagrams/" + name))
            << name;
    EXPECT_EQ(suite::read_file(dir.path() + "/trace.json"), suite::read_file(recorded + "/trace.json"));
}

// A recording made without --syscalls gives its transcript as printed, and
// refuses the views that need the programs' calls, as it refuses a program
// it has no recording of, a damaged file, one an older tour made, and the
// options that run programs.
TEST(Recording, GivesWhatItHoldsAndRefusesWhatItCannotWithOneLine) {
    suite::TempDir dir("tour-render");
    const std::string tour = suite::program_path("tour");
    ASSERT_EQ(run_in(dir.path(), tour, {"--record", "plain", "abacus"}), 0)
        << suite::read_file(dir.path() + "/output");
    const std::string printed = suite::read_file(dir.path() + "/output");
    EXPECT_EQ(suite::read_file(dir.path() + "/errors"), "tour: recordings in plain\n");
    EXPECT_EQ(run_in(dir.path(), tour, {"--render", "plain"}), 0);
    EXPECT_EQ(suite::read_file(dir.path() + "/output"), printed);

    fs::create_directories(dir.path() + "/damaged");
    dir.write("damaged/abacus.record", "abacus: hello\n");
    fs::create_directories(dir.path() + "/older");
    dir.write("older/abacus.record", "tour-recording 1\nscene abacus\nend\n");
    const std::string no_calls =
        "tour: plain/abacus.record holds no system calls: it was recorded without --syscalls, or where strace "
        "could not trace\n";
    const std::string no_trace =
        "tour: plain/abacus.record holds no trace of its programs to draw: record it with --syscalls\n";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } refused[] = {
        {{"--render", "plain", "--syscalls"}, no_calls},
        {{"--render", "plain", "--diagrams", "drawn"}, no_trace},
        {{"--render", "plain", "--trace-json", "drawn.json"}, no_trace},
        {{"--render", "plain", "abacus", "parley"},
         "tour: no recording of parley in plain (plain/parley.record)\n"},
        {{"--render", "empty"}, "tour: no recording in empty (tour --record empty makes them)\n"},
        {{"--render", "damaged"},
         "tour: damaged/abacus.record line 1: not a recording of the tour (\"tour-recording 2\" first)\n"},
        {{"--render", "older"},
         "tour: older/abacus.record line 1: a recording of an older tour (\"tour-recording 1\"): record it "
         "again "
         "with this one (\"tour-recording 2\")\n"},
        {{"--render", "plain", "--live"},
         "tour: --live and --step show the scenes as they run; --render draws recorded ones whole\n"},
        {{"--render", "plain", "--without"},
         "tour: --without runs each guard's program twice; --render runs no program\n"},
        {{"--render", "plain", "--record", "again"},
         "tour: --record makes recordings by running the scenes; --render runs none\n"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(run_in(dir.path(), tour, c.args), 2) << c.args.back();
        EXPECT_EQ(suite::read_file(dir.path() + "/errors"), c.line);
        EXPECT_EQ(suite::read_file(dir.path() + "/output"), "") << c.args.back();
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/drawn")) << "a refused rendering draws nothing";
    EXPECT_FALSE(fs::exists(dir.path() + "/drawn.json")) << "a refused rendering draws nothing";
}

// Scenes whose programs make many calls behind one summed-up mark
// (ricochet's loop that never sleeps, xinetd's start-up before porter),
// take signals from the kernel (parley's SIGRTMIN) or take those the tour
// sends, which the diagram joins to their sender (doorbell's), recorded compact.
TEST(Recording, CompactDrawsWhatTheRunDrewAndRefusesTheTraceFile) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    suite::TempDir dir("tour-compact");
    fs::create_directories(dir.path() + "/run");
    const int status = run_in(dir.path() + "/run", suite::program_path("tour"),
                              {"--syscalls", "--record", "rec", "--compact", "--diagrams", "diagrams", "ricochet",
                               "porter", "parley", "doorbell"});
    const std::string printed = suite::read_file(dir.path() + "/run/output");
    ASSERT_EQ(suite::read_file(dir.path() + "/run/errors"), "tour: recordings in rec\n") << printed;
    const std::string recorded = dir.path() + "/run/rec";
    const std::string tour = tour_alone(dir);
    fs::create_directories(dir.path() + "/again");
    EXPECT_EQ(run_in(dir.path() + "/again", tour,
                     {"--render", recorded, "--syscalls", "--diagrams", "diagrams", "--bin", dir.path() + "/nowhere"}),
              status);
    EXPECT_EQ(suite::read_file(dir.path() + "/again/errors"), "");
    EXPECT_EQ(suite::read_file(dir.path() + "/again/output"), printed);
    ASSERT_EQ(files_in(dir.path() + "/again/diagrams"), files_in(dir.path() + "/run/diagrams"));
    for (const auto& name : files_in(dir.path() + "/run/diagrams"))
        EXPECT_EQ(suite::read_file(dir.path() + "/again/diagrams/" + name),
                  suite::read_file(dir.path() + "/run/diagrams/" + name))
            << name;

    EXPECT_EQ(run_in(dir.path() + "/again", tour, {"--render", recorded, "--trace-json", "trace.json"}), 2);
    EXPECT_EQ(suite::read_file(dir.path() + "/again/errors"),
              "tour: " + recorded +
                  "/parley.record is compact: it keeps no call but those its diagram draws, and the trace file "
                  "shows every call: record it without --compact\n");
    EXPECT_EQ(suite::read_file(dir.path() + "/again/output"), "");
    EXPECT_FALSE(fs::exists(dir.path() + "/again/trace.json")) << "a refused rendering draws nothing";

    const std::string programs = fs::path(suite::program_path("tour")).parent_path().string() + "/";
    for (const std::string name : {"ricochet", "porter", "parley", "doorbell"}) {
        const std::string recording = suite::read_file(recorded + "/" + name + ".record");
        EXPECT_NE(recording.find("\nrun compact\n"), std::string::npos) << name;
        for (const std::string& folder : {programs, std::string(SOURCE_DIR) + "/"})
            EXPECT_EQ(recording.find(folder), std::string::npos) << name << " names " << folder;
        size_t calls = 0;
        for (size_t at = 0; (at = recording.find("\nevent call ", at)) != std::string::npos; ++at) ++calls;
        // Of the raw calls, only those that took a signal the scene sent: doorbell's sigwaitinfo.
        if (name == "doorbell")
            EXPECT_GT(calls, 0U) << name;
        else
            EXPECT_EQ(calls, 0U) << name;
    }
}

TEST(Recording, CompactIsAWayOfRecording) {
    suite::TempDir dir("tour-compact");
    EXPECT_EQ(run_in(dir.path(), suite::program_path("tour"), {"--compact", "abacus"}), 2);
    EXPECT_EQ(suite::read_file(dir.path() + "/errors"),
              "tour: --compact is a way of recording: it goes with --record DIR\n");
    EXPECT_EQ(suite::read_file(dir.path() + "/output"), "");
}

}  // namespace
