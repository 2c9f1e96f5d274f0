// The benchmark's report, written from a small set of raw lines: the page
// leads with the lessons and one row per server, says "not measured" where
// a figure is missing, and its charts hold what a reader needs to read them.
#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"

namespace {

using suite::Process;

// Two repetitions of a floor and of two of the suite's servers; `resound`
// failed its cost and has no memory figure, `rebound`'s memory came out a
// hair below zero.
constexpr const char* raw =
    R"(load at=start seconds=0 one=0.50 five=0.40 fifteen=0.30 running=2 tasks=300 cpus=16
server=floor ref=floor rep=1 case=rtt-64 rtt median_us=40.0 p99_us=90
server=floor ref=floor rep=2 case=rtt-64 rtt median_us=44.0 p99_us=300
server=floor ref=floor rep=1 case=cost cost us_per_connection=50.0 us_per_message=20.0
server=floor ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0
server=floor ref=floor rep=1 case=crowd-0 crowd median_us=40.0 held=0 kib_per_connection=0.0 processes=1 threads=1 step=0
server=floor ref=floor rep=1 case=crowd-100 crowd median_us=41.0 held=100 kib_per_connection=0.0 processes=1 threads=1 step=100
server=rebound ref=floor rep=1 case=rtt-64 rtt median_us=30.0 p99_us=70
server=rebound ref=floor rep=2 case=rtt-64 rtt median_us=32.0 p99_us=800
server=rebound ref=floor rep=1 case=cost cost us_per_connection=140.0 us_per_message=21.0
server=rebound ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0
server=rebound ref=floor rep=1 case=hold hold clients=100 held=100 served=100 kib_per_connection=-0.01 processes=1 threads=101
server=rebound ref=floor rep=1 case=crowd-0 crowd median_us=30.0 held=0 processes=1 threads=1 step=0
server=rebound ref=floor rep=1 case=crowd-100 crowd median_us=31.0 held=100 processes=1 threads=101 step=100
server=rebound ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=200 per_one=2.00
server=resound ref=floor rep=1 case=cost failed=1
server=resound ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0
load at=end seconds=60 one=7.25 five=3.00 fifteen=1.00 running=9 tasks=900 cpus=16
)";

struct Report {
    std::string md, ratio_svg, crowd_svg;
};

Report run_report(const std::vector<std::string>& extra = {}) {
    suite::TempDir dir("bench-report");
    std::vector<std::string> args{"--raw",      dir.write("raw.txt", raw), "--out", dir.path(), "--title",
                                  "A test run."};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p("bench_report", suite::arguments(args));
    EXPECT_EQ(p.wait_exit(), suite::exited(0)) << p.errors();
    return {suite::read_file(dir.path() + "/results.md"), suite::read_file(dir.path() + "/results.svg"),
            suite::read_file(dir.path() + "/crowd.svg")};
}

// The line of the Markdown that starts with `start`, or "".
std::string line_of(const std::string& text, const std::string& start) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0) return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

TEST(Report, LeadsWithTheLoadTheLessonsAndOneRowPerServerThenChartsFiguresAndTargets) {
    Report r = run_report();
    size_t at = 0;
    for (const char* part :
         {"A test run.", "**Load.**", "## What the figures teach", "## The models side by side",
          "## What a floor is", "## The charts", "## Every figure", "## The targets"}) {
        size_t next = r.md.find(part, at);
        ASSERT_NE(next, std::string::npos) << part << " missing or out of order in\n" << r.md;
        at = next;
    }
    EXPECT_NE(r.md.find("was 0.50 at the start and 7.25 at the end"), std::string::npos) << r.md;
    EXPECT_NE(r.md.find("on 16 processors"), std::string::npos);
}

// The cells of a table's row.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    for (size_t at = row.find("| "); at != std::string::npos && at + 2 < row.size();) {
        size_t end = row.find(" |", at + 2);
        if (end == std::string::npos) break;
        out.push_back(row.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return out;
}

TEST(Report, AMissingFigureIsNotMeasuredAndNothingIsMinusZero) {
    Report r = run_report();
    // server, how it waits, calls per message and per connection, CPU per connection, idle CPU,
    // started per connection, memory, held, where it stopped
    auto resound = cells(line_of(r.md, "| `resound` | echo"));
    ASSERT_EQ(resound.size(), 10u) << r.md;
    EXPECT_EQ(resound[4], "not measured");  // its cost failed
    EXPECT_EQ(resound[5], "0.0");           // its idle figure is its only one
    for (size_t i : {2, 3, 6, 7, 8}) EXPECT_EQ(resound[i], "not measured") << i;
    auto rebound = cells(line_of(r.md, "| `rebound` | echo"));
    ASSERT_EQ(rebound.size(), 10u);
    EXPECT_EQ(rebound[2], "2.0");
    EXPECT_EQ(rebound[3], "not measured");
    EXPECT_EQ(rebound[4], "140");
    EXPECT_EQ(rebound[6], "a thread");
    EXPECT_EQ(rebound[7], "0.0");  // a hair below zero is nothing
    EXPECT_EQ(rebound[8], "100");
    for (const std::string* text : {&r.md, &r.ratio_svg, &r.crowd_svg})
        EXPECT_EQ(text->find("-0.0"), std::string::npos);
}

TEST(Report, SpreadsStandBesideMediansOnlyAndTheFloorIsAReference) {
    Report r = run_report();
    // rtt: the medians 40 and 44 spread by 10 %; the tails' spread says nothing and is not shown.
    std::string floor = line_of(r.md, "| `floor` | 42.0");
    EXPECT_EQ(floor, "| `floor` | 42.0 (10%) | ×1.00 | 195 |") << r.md;
    EXPECT_NE(r.md.find("not a lower bound"), std::string::npos);
    // rebound's round trip beat the floor's in both repetitions.
    EXPECT_NE(r.md.find("better than the floor in every repetition: `rebound`'s round trip (×0.74)"),
              std::string::npos)
        << r.md;
}

TEST(Report, ChartsAreReadAroundTheFloorWithNoZeroOnALogarithmicAxis) {
    Report r = run_report();
    EXPECT_NE(r.ratio_svg.find("the server's floor, measured in the same run"),
              std::string::npos);                                   // the legend
    EXPECT_NE(r.ratio_svg.find(">×1.0<"), std::string::npos);       // a linear axis around ×1
    EXPECT_NE(r.ratio_svg.find(">the floor<"), std::string::npos);  // the ×1 line labelled
    EXPECT_NE(r.crowd_svg.find("Read the shape"), std::string::npos);
    EXPECT_EQ(r.crowd_svg.find(">0<"), std::string::npos) << "a 0 tick on the logarithmic axis";
    EXPECT_NE(r.crowd_svg.find(">none<"), std::string::npos);  // the crowd of 0 in a strip of its own
}

TEST(Report, TheDocumentationsChartNamesOnRequest) {
    EXPECT_NE(run_report().md.find("](crowd.svg)"), std::string::npos);
    Report docs = run_report({"--charts", "benchmarks"});
    EXPECT_NE(docs.md.find("](benchmarks-crowd.svg)"), std::string::npos);
    EXPECT_NE(docs.md.find("](benchmarks.svg)"), std::string::npos);
}

}  // namespace
