// How the tour stages its scenes: each in a network namespace of its own,
// so that scenes on one port run side by side; a program's lines in the
// order they were written, at times that never go backwards; a repeated line's
// count before the tour's next event; and a server shown out of
// descriptors really out of them.
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "isolation.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

// The text of one transcript: from its heading (a line that starts with
// `heading`) to the next line that starts in the first column after it.
std::string transcript(const std::string& out, const std::string& heading) {
    size_t from = out.rfind("\n" + heading, 0) == 0 ? 0 : out.find("\n" + heading);
    if (from == std::string::npos) return "";
    ++from;
    size_t to = from;
    while ((to = out.find('\n', to + 1)) != std::string::npos && to + 1 < out.size() && out[to + 1] == ' ') {
    }
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The time of a timed line ("   1.234s  text"), or a negative one.
double time_of(const std::string& line) {
    if (line.size() < 10 || line[0] != ' ' || line.find("s  ") == std::string::npos) return -1;
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    return end != line.c_str() && *end == 's' ? t : -1;
}

// Every transcript's times, each from its heading on, never go backwards.
void expect_times_forward(const std::string& out) {
    double last = 0;
    std::string before;
    for (const std::string& line : suite::lines_of(out)) {
        if (!line.empty() && line[0] != ' ') last = 0;
        const double t = time_of(line);
        if (t < 0) continue;
        EXPECT_GE(t, last) << "after \"" << before << "\": \"" << line << "\"\n" << out;
        last = t;
        before = line;
    }
}

// The first of the lines at or after `from` that holds `what`, or npos.
size_t line_with(const std::vector<std::string>& lines, const std::string& what, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(what) != std::string::npos) return i;
    return std::string::npos;
}

// parley, palaver, rebound and resound all listen on port 3600: each in a
// namespace of its own, they run at once (the progress line names them
// all), and each behaves.
TEST(TourStage, ScenesOnOnePortRunSideBySide) {
    suite::Options o;
    o.args = {"parley", "palaver", "rebound", "resound"};
    suite::Process run = suite::Process::start_path(suite::program_path("tour"), o);
    ASSERT_EQ(run.wait_exit(suite::patience(60s)), suite::exited(0)) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("running parley, palaver, rebound, resound"), std::string::npos) << suite::escape(out);
    for (const char* name : {"parley", "palaver", "rebound", "resound"})
        EXPECT_NE(out.find(std::string(name) + " listens on port 3600"), std::string::npos) << name << "\n"
                                                                                            << out;
    EXPECT_NE(out.find("tour: 4 programs in "), std::string::npos) << out;
    EXPECT_NE(out.find("; all as expected"), std::string::npos) << out;
}

// What knocker printed in its run on `command`, as the transcript shows it:
// its lines of either stream ("stdout: ...", "stderr: ..."), in their order.
std::vector<std::string> knocker_lines(const std::string& out, const std::string& command) {
    std::vector<std::string> printed;
    const auto lines = suite::lines_of(transcript(out, "knocker:"));
    const size_t start = line_with(lines, "$ knocker " + command + " ");
    if (start == std::string::npos) return printed;
    for (size_t i = start + 1; i < lines.size() && lines[i].find("knocker ends: ") == std::string::npos; ++i)
        if (const size_t at = lines[i].find("knocker std"); at != std::string::npos)
            printed.push_back(lines[i].substr(at + 8));
    return printed;
}

// The interfaces' indices the tour gave knocker's namespace ("... indices 2 3"), or none.
std::vector<std::string> interface_indices(const std::string& out) {
    std::vector<std::string> indices;
    const std::string said = "to its namespace: indices";
    const size_t at = out.find(said);
    if (at == std::string::npos) return indices;
    std::string list = out.substr(at + said.size(), out.find('\n', at) - at - said.size());
    for (size_t from = 0; (from = list.find_first_not_of(' ', from)) != std::string::npos;) {
        const size_t to = list.find(' ', from);
        indices.push_back(list.substr(from, to - from));
        from = to;
    }
    return indices;
}

// knocker prints on both streams within a moment: on a port where nothing
// listens, an attempt per interface, each its index on standard output and
// its refusal on standard error, then its verdict on standard output. In
// every run, however the harness took the two streams, the transcript shows
// them in the order knocker wrote them, and no line is timed before the one above.
TEST(TourStage, TimesNeverGoBackwardsWhenAProgramWritesBothStreamsAtOnce) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    constexpr int runs = 12;
    std::vector<std::unique_ptr<suite::Process>> tours;
    for (int i = 0; i < runs; ++i)
        tours.push_back(std::make_unique<suite::Process>("tour", suite::arguments({"knocker"})));
    for (auto& t : tours) {
        ASSERT_EQ(t->wait_exit(suite::patience(60s)), suite::exited(0)) << t->output();
        const std::string out = t->output();
        expect_times_forward(out);
        EXPECT_NE(out.find("knocker stdout: Connection Failed"), std::string::npos) << out;
        ASSERT_EQ(out.find("in the order the tour read them"), std::string::npos) << out;
        const auto indices = interface_indices(out);
        if (indices.empty()) continue;  // no namespace of its own here: no IPv6 attempt
        std::vector<std::string> written;
        for (const auto& index : indices)
            written.insert(written.end(), {"stdout: Connection ID==>" + index, "stderr: Connection failed",
                                           "stderr: : Connection refused"});
        written.push_back("stdout: Connection Failed");
        EXPECT_EQ(knocker_lines(out, "::1 3607"), written) << out;
    }
}

// Where no strace is found, knocker's lines are in the order the tour read
// them, and its transcript says so; the scene is as expected all the same.
TEST(TourStage, WithoutStraceAProgramsTwoStreamsAreSaidToBeInTheOrderRead) {
    // The tour looks for its tools on PATH and in the sbin folders.
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
        if (access((std::string(dir) + "/strace").c_str(), X_OK) == 0) GTEST_SKIP() << "strace is in " << dir;
    suite::Options o = suite::arguments({"knocker"});
    o.environment = {"PATH=/nonexistent"};
    suite::Process run = suite::Process::start_path(suite::program_path("tour"), o);
    ASSERT_EQ(run.wait_exit(suite::patience(60s)), suite::exited(0)) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("\n           knocker's two streams are shown in the order the tour read them, which "
                       "may not be the order knocker wrote them: strace is not installed\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("knocker stdout: Connection Failed"), std::string::npos) << out;
    EXPECT_NE(out.find("; all as expected"), std::string::npos) << out;
}

// ricochet without its spare descriptor says "Accept Error 24" on every
// pass. The count of a repeated line comes right under that line, before
// the tour's next event (the ^C that ends it among them), never after it:
// the line above a count is the line it counts.
TEST(TourStage, ARepeatedLinesCountComesRightUnderTheLine) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::string out;
    ASSERT_EQ(suite::run_command({suite::program_path("tour"), "--without", "ricochet:spare-descriptor"},
                                 &out, suite::patience(120s)),
              0)
        << out;
    expect_times_forward(out);
    int counted = 0;
    for (const char* run :
         {"ricochet:spare-descriptor, as it is:", "ricochet:spare-descriptor, without it:"}) {
        const auto lines = suite::lines_of(transcript(out, run));
        ASSERT_FALSE(lines.empty()) << run << "\n" << out;
        for (size_t at = 0; (at = line_with(lines, "the line above, ", at)) != std::string::npos; ++at) {
            ++counted;
            ASSERT_GT(at, 0u);
            // The timed line above it: an aside is not one of the program's lines.
            size_t above = at - 1;
            while (above > 0 && time_of(lines[above]) < 0) --above;
            const std::string& line = lines[above];
            EXPECT_NE(line.find("ricochet stdout: "), std::string::npos)
                << lines[at] << " under: " << line << "\n"
                << out;
            EXPECT_EQ(line.find("the line above"), std::string::npos) << lines[at] << " under: " << line;
        }
    }
    EXPECT_GT(counted, 0) << "without the spare, ricochet repeats its line\n" << out;
}

// Every server that pauses its accepts when out of descriptors, as it is:
// B's line comes back only once the tour has given the server descriptors
// again (or a client has left), never while the limit held; a server that
// took B in anyway was not out of descriptors, and is not as expected.
TEST(TourStage, AServerShownOutOfDescriptorsKeepsTheNextClientWaiting) {
    std::vector<std::string> programs = {"palaver", "rebound", "canvass", "canyon"};
    if (access(suite::program_path("carillon").c_str(), X_OK) == 0) programs.push_back("carillon");
    // A tour for each, side by side where each has a network namespace of
    // its own, else one after the other.
    std::vector<std::future<std::string>> runs;
    for (const auto& p : programs)
        runs.push_back(std::async(suite::isolated() ? std::launch::async : std::launch::deferred, [p] {
            std::string text;
            suite::run_command({suite::program_path("tour"), "--without", p + ":accept-pause"}, &text,
                               suite::patience(120s));
            return text;
        }));
    std::string out;
    for (auto& run : runs) out += run.get();
    for (const auto& p : programs) {
        const std::string text = transcript(out, p + ":accept-pause, as it is:");
        ASSERT_NE(text, "") << p << "\n" << out;
        if (text.find("io_uring is not available") != std::string::npos) continue;
        const auto lines = suite::lines_of(text);
        const size_t back = line_with(lines, "the tour gives " + p + " its descriptors back");
        const size_t echoed = line_with(lines, "B receives ");
        ASSERT_NE(back, std::string::npos) << p << "\n" << text;
        ASSERT_NE(echoed, std::string::npos) << p << "\n" << text;
        EXPECT_GT(echoed, back) << p << ": B's line came back while the limit held\n" << text;
        EXPECT_NE(text.find("\n   as expected ("), std::string::npos) << p << "\n" << text;
        // Its closing line: as it is, B waited and was echoed.
        const size_t closing = out.find("\n" + p + ":accept-pause: ");
        ASSERT_NE(closing, std::string::npos) << out;
        const std::string line = out.substr(closing + 1, out.find('\n', closing + 1) - closing - 1);
        EXPECT_NE(line.find("B's line was echoed once a descriptor was free"), std::string::npos) << line;
        EXPECT_EQ(line.find("did not run out of descriptors"), std::string::npos) << line;
    }
}

}  // namespace
