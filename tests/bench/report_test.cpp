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

Report run_report(const std::vector<std::string>& extra = {}, const std::string& lines = raw) {
    suite::TempDir dir("bench-report");
    std::vector<std::string> args{"--raw",      dir.write("raw.txt", lines), "--out", dir.path(), "--title",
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

// The cases where a figure could read as what it is not: a pool whose crowd
// waits in the listener's queue, two memory figures, a ratio a hair below
// its bound, slopes within the noise, a measurement the machine's other
// work loaded, a pool whose workers were not counted, and a server that
// logs every message.
constexpr const char* cases =
    R"(load at=start seconds=0 one=0.50 five=0.40 fifteen=0.30 running=2 tasks=300 cpus=16
accounting how=cgroup
server=floor ref=floor kind=readiness-loop rep=1 case=stream-1024 stream mbps=1000.0 other=1.0 tries=1
server=floor ref=floor kind=readiness-loop rep=2 case=stream-1024 stream mbps=1200.0 other=2.0 tries=1
server=floor ref=floor kind=readiness-loop rep=1 case=crowd-0 crowd median_us=40.0 held=0 step=0 other=1.0 tries=1
server=floor ref=floor kind=readiness-loop rep=1 case=crowd-100 crowd median_us=39.0 held=100 step=100 other=1.0 tries=1
server=floor ref=floor kind=readiness-loop rep=1 case=crowd-1000 crowd median_us=38.0 held=1000 step=1000 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=1 case=stream-1024 stream mbps=798.0 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=2 case=stream-1024 stream mbps=957.6 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=1 case=hold hold clients=4 held=4 queued=0 served=4 kib_per_connection=90.0 processes=5 threads=5 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=1 case=crowd-0 crowd median_us=40.0 held=0 queued=0 processes=5 threads=5 step=0 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=1 case=crowd-100 crowd median_us=40.0 held=3 queued=97 processes=5 threads=5 step=100 other=1.0 tries=1
server=chorus ref=floor kind=process-pool rep=1 case=crowd-1000 crowd median_us=40.0 held=3 queued=997 processes=5 threads=5 step=1000 other=1.0 tries=1
server=resound ref=floor kind=process-per-connection rep=1 case=hold hold clients=100 held=100 queued=0 served=100 kib_per_connection=60.9 processes=101 threads=101 other=1.0 tries=1
server=resound ref=floor kind=process-per-connection rep=1 case=crowd-0 crowd median_us=30.0 held=0 step=0 other=1.0 tries=1
server=resound ref=floor kind=process-per-connection rep=2 case=crowd-0 crowd median_us=33.0 held=0 step=0 other=1.0 tries=1
server=resound ref=floor kind=process-per-connection rep=1 case=crowd-1000 crowd median_us=29.0 held=1000 kib_per_connection=32.0 processes=1001 threads=1001 step=1000 other=1.0 tries=1
server=resound ref=floor kind=process-per-connection rep=1 case=idle idle held=10 cpu_percent=0.0 other=23.0 tries=3
server=chorus ref=floor kind=process-pool rep=1 case=idle idle held=10 cpu_percent=0.0 other=1.0 tries=1
server=rebound ref=floor kind=thread-per-connection rep=1 case=idle idle held=10 cpu_percent=0.0 other=1.0 tries=1
server=carillon ref=floor kind=ring rep=1 case=idle idle held=10 cpu_percent=0.0 other=1.0 tries=1
server=rebound ref=floor kind=thread-per-connection rep=1 case=crowd-0 crowd median_us=30.0 held=0 step=0 other=1.0 tries=1
server=rebound ref=floor kind=thread-per-connection rep=1 case=crowd-1000 crowd median_us=30.5 held=1000 step=1000 other=1.0 tries=1
server=rebound ref=floor kind=thread-per-connection rep=1 case=syscalls-messages syscalls messages=100 calls=200 per_one=2.00 logged=4096
server=canvass ref=floor kind=readiness-loop rep=1 case=crowd-0 crowd median_us=30.0 held=0 step=0 other=1.0 tries=1
server=canvass ref=floor kind=readiness-loop rep=1 case=crowd-1000 crowd median_us=260.0 held=1000 step=1000 other=1.0 tries=1
server=carillon ref=floor kind=ring rep=1 case=cost cost us_per_connection=50.0 us_per_message=10.0 other=1.0 tries=1
server=carillon ref=floor kind=ring rep=1 case=syscalls-connections syscalls connections=100 calls=250 per_one=2.50
load at=end seconds=60 one=0.70 five=0.50 fifteen=0.30 running=2 tasks=300 cpus=16
)";

TEST(Report, APoolHoldsItsWorkersAndItsQueueIsGivenApart) {
    Report r = run_report({}, cases);
    auto chorus = cells(line_of(r.md, "| `chorus` | echo"));
    ASSERT_EQ(chorus.size(), 10u) << r.md;
    EXPECT_EQ(chorus[8], "4");  // connections held: its workers, never the queue
    EXPECT_EQ(chorus[9],
              "at a crowd of 1 000: took in 3 (one connection a worker), 997 left in the listener's queue")
        << r.md;
    // The crowd chart draws a step only where the server took the whole crowd in.
    EXPECT_EQ(r.crowd_svg.find(">1 000<"), r.crowd_svg.rfind(">1 000<")) << "one tick of 1 000, no more";
    EXPECT_NE(r.md.find("of a crowd of 1000, 3 taken in, 997 in the listener's queue"), std::string::npos);
}

TEST(Report, MemoryPerConnectionIsOneFigureNamedForWhatItDivides) {
    Report r = run_report({}, cases);
    auto resound = cells(line_of(r.md, "| `resound` | echo"));
    ASSERT_EQ(resound.size(), 10u) << r.md;
    EXPECT_EQ(resound[7], "60.9");
    EXPECT_NE(r.md.find("| KiB per connection held |"), std::string::npos);
    EXPECT_EQ(r.md.find("32.0"), std::string::npos) << "the crowd's memory figure is not the page's";
    EXPECT_NE(r.ratio_svg.find("60.9 KiB"), std::string::npos);
}

TEST(Report, AMissedTargetIsNeverShortByNothingAndAFlatSlopeIsFlat) {
    Report r = run_report({}, cases);
    // 798/1000 and 957.6/1200: ×0.798 in both repetitions, against the floor of the same one.
    EXPECT_NE(r.md.find("`stream` 1024 B: `chorus` ≥ 0.8 × its floor | ×0.798 (short by 0.3%) | **missed**"),
              std::string::npos)
        << r.md;
    EXPECT_EQ(r.md.find("short by 0%"), std::string::npos);
    // resound's line falls (29 µs at 1000 against 31.5 at none), rebound's rises within the noise:
    // both flat; canvass pays 0.23 µs a connection, in the text and the table alike.
    for (const char* server : {"resound", "rebound"})
        EXPECT_NE(line_of(r.md, std::string("| `") + server + "` | 1000 |").find("| flat |"), std::string::npos)
            << server << "\n" << r.md;
    EXPECT_NE(line_of(r.md, "| `canvass` | 1000 |").find("| 0.230 |"), std::string::npos) << r.md;
    EXPECT_NE(r.md.find("0.230 µs for every idle connection"), std::string::npos);
    EXPECT_EQ(r.md.find("-0."), std::string::npos);
}

TEST(Report, ALoadedMeasurementIsMarkedWhereverItIsUsedAndThePageSaysHowQuietItWas) {
    Report r = run_report({}, cases);
    EXPECT_NE(r.md.find("**Quiet.** The run counted its own work (the load generator, the servers and all their "
                        "children) in a cgroup of its own"),
              std::string::npos)
        << r.md;
    EXPECT_NE(r.md.find("1 was taken again (up to 3 times)"), std::string::npos);
    EXPECT_NE(r.md.find("and 1 stayed above 10 %"), std::string::npos);
    auto resound = cells(line_of(r.md, "| `resound` | echo"));
    ASSERT_EQ(resound.size(), 10u);
    EXPECT_EQ(resound[5], "0.0 (loaded: other work 23 %)");
    EXPECT_NE(line_of(r.md, "| `resound` | 10 |").find("| 0.0 (loaded: other work 23 %) |"), std::string::npos)
        << r.md;
    EXPECT_NE(r.ratio_svg.find("0.0 % (loaded: other work 23 %)"), std::string::npos);
}

// A ratio over a loaded floor is as loaded as its figure: marked in its cell and in its target.
TEST(Report, ARatioOverALoadedFloorIsMarked) {
    std::string lines = std::string(cases) +
                        "server=floor ref=floor kind=readiness-loop rep=1 case=rtt-64 rtt median_us=40.0 "
                        "other=35.0 tries=3\n"
                        "server=chorus ref=floor kind=process-pool rep=1 case=rtt-64 rtt median_us=44.0 "
                        "other=2.0 tries=1\n";
    Report r = run_report({}, lines);
    EXPECT_NE(line_of(r.md, "| `chorus` | 44.0 |").find("| ×1.10 (loaded: other work 35 %) |"), std::string::npos)
        << r.md;
    EXPECT_NE(r.md.find("×1.10 (by 12%) (loaded: other work 35 %) | met"), std::string::npos);
}

TEST(Report, CallsAreOneFigureWithTheTourNoteWhereItCountsOtherwise) {
    Report r = run_report({}, cases);
    auto carillon = cells(line_of(r.md, "| `carillon` | echo"));
    ASSERT_EQ(carillon.size(), 10u) << r.md;
    EXPECT_EQ(carillon[3], "2.5");
    auto rebound = cells(line_of(r.md, "| `rebound` | echo"));
    ASSERT_EQ(rebound.size(), 10u);
    EXPECT_EQ(rebound[2].rfind("2.0 (it logs every message", 0), 0u) << rebound[2];
    EXPECT_NE(r.md.find("system calls per message (strace -c -f, one client)"), std::string::npos);
}

// A pool whose workers could not be counted asked for no connections: its
// hold is not measured, never "0 of 0", met; a pool's rate is judged
// against the other kind's server, whichever program that is.
TEST(Report, AFigureThatCannotBeMeasuredIsNotMeasuredAndTargetsNameKinds) {
    std::string lines = std::string(cases) +
                        "server=chorus ref=floor kind=process-pool rep=2 case=hold hold clients=0 held=- served=- "
                        "unmeasured=workers\n"
                        "server=chorus ref=floor kind=process-pool rep=1 case=connrate-1 connrate per_second=3000 "
                        "other=1.0 tries=1\n"
                        "server=resound ref=floor kind=process-per-connection rep=1 case=connrate-1 connrate "
                        "per_second=1000 other=1.0 tries=1\n";
    std::string only_unmeasured;
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = lines.substr(at, end - at);
        if (line.find("server=chorus") == std::string::npos || line.find("case=hold") == std::string::npos ||
            line.find("clients=0") != std::string::npos)
            only_unmeasured += line + "\n";
    }
    Report r = run_report({}, only_unmeasured);
    EXPECT_NE(line_of(r.md, "| `hold`: `chorus` takes in").find("| not measured |"), std::string::npos) << r.md;
    EXPECT_EQ(r.md.find("0 of 0"), std::string::npos);
    EXPECT_NE(r.md.find("`connrate` 1: `chorus` ≥ 2 × a process per connection's (`resound`) | ×3.00 (by 50%) | met"),
              std::string::npos)
        << r.md;
}

// What bench_report prints as the compare table of these raw lines.
std::string compare_table(const std::string& lines) {
    suite::TempDir dir("bench-compare");
    Process p("bench_report",
              suite::arguments({"--raw", dir.write("raw.txt", lines), "--compare", "echo", "--seconds", "42.0"}));
    EXPECT_EQ(p.wait_exit(), suite::exited(0)) << p.errors();
    return p.output();
}

// The compare table, from the short script's lines: a pool's queue apart,
// the /proc figure where the task clock was refused, a server that could
// not run there, too few descriptors, no strace, and a loaded figure.
TEST(Report, TheCompareTableSaysWhatItCountsAndWhatItCouldNot) {
    const char* lines =
        "limits soft=1024 hard=1024\n"
        "absent what=strace\n"
        "accounting how=proc\n"
        "server=chorus ref=floor kind=process-pool rep=1 case=crowd-0 crowd median_us=30.0 held=0 queued=0 "
        "step=0 other=1.0 tries=1\n"
        "server=chorus ref=floor kind=process-pool rep=1 case=crowd-1000 crowd median_us=30.5 held=3 queued=997 "
        "kib_per_connection=0.0 step=1000 other=1.0 tries=1\n"
        "server=chorus ref=floor kind=process-pool rep=1 case=cost cost us_per_connection=- "
        "proc_us_per_connection=50.0 other=30.0 tries=1\n"
        "server=chorus ref=floor kind=process-pool rep=1 case=idle idle held=10 cpu_percent=0.0 other=1.0 tries=1\n"
        "server=porter case=missing missing=xinetd,_the_super-server_that_starts_it,_is_not_installed\n";
    const std::string md = compare_table(lines);
    EXPECT_NE(md.find("each measured once on this machine, in 42.0 s"), std::string::npos) << md;
    auto chorus = cells(line_of(md, "| `chorus` |"));
    ASSERT_EQ(chorus.size(), 10u) << md;
    EXPECT_EQ(chorus[1], "process-pool");
    EXPECT_EQ(chorus[2], "not measured");  // no strace
    EXPECT_EQ(chorus[4], "50 (/proc) (loaded: other work 30 %)");
    EXPECT_EQ(chorus[7], "30.0");
    EXPECT_EQ(chorus[9], "took in 3, 997 waited in the listener's queue");
    EXPECT_NE(line_of(md, "| `porter` |").find("not run here: xinetd, the super-server that starts it, is not installed"),
              std::string::npos);
    EXPECT_NE(md.find("the soft limit could only be raised to 1024"), std::string::npos);
    EXPECT_NE(md.find("strace is not installed here"), std::string::npos);
    EXPECT_NE(md.find("counted its own work from /proc"), std::string::npos);
}

// The compare table ends with what it shows, each sentence made from the
// table's own figures: the dearest connection against the cheapest, with
// their kinds and how many times as much; the fewest and most system calls
// per line; the server that keeps a processor busy with its clients idle.
TEST(Report, TheCompareTableEndsWithWhatItShowsInItsOwnFigures) {
    const char* lines =
        "server=resound ref=floor rep=1 case=cost cost us_per_connection=250.4 tries=1\n"
        "server=resound ref=floor rep=1 case=idle idle held=10 cpu_percent=0.1 tries=1\n"
        "server=resound ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=400 per_one=4.00\n"
        "server=carillon ref=floor rep=1 case=cost cost us_per_connection=12.2 tries=1\n"
        "server=carillon ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0 tries=1\n"
        "server=carillon ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=100 per_one=1.00\n"
        "server=ricochet ref=floor rep=1 case=cost cost us_per_connection=30.0 tries=1\n"
        "server=ricochet ref=floor rep=1 case=idle idle held=10 cpu_percent=99.6 tries=1\n"
        "server=ricochet ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=250 per_one=2.50\n";
    const std::string md = compare_table(lines);
    const std::string last = line_of(md, "**What it shows.** ");
    EXPECT_EQ(last,
              "**What it shows.** A connection costs `resound` (a process per connection) the most processor time, "
              "250 µs, and `carillon` (one thread on io_uring) the least, 12 µs: 21 times as much. Per line, "
              "`carillon` makes the fewest system calls, 1.0, and `resound` the most, 4.0. With its clients idle, "
              "`ricochet` (one loop that never sleeps) keeps 99.6 % of a core busy; no other server uses more "
              "than 0.1 %.")
        << md;
    // The last thing it prints.
    EXPECT_EQ(md.substr(md.find_last_not_of('\n') + 1 - last.size(), last.size()), last) << md;

    // Servers that all sleep while their clients are idle, and make as many calls per line.
    const char* quiet =
        "server=rebound ref=floor rep=1 case=idle idle held=10 cpu_percent=0.3 tries=1\n"
        "server=rebound ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=200 per_one=2.00\n"
        "server=canvass ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0 tries=1\n"
        "server=canvass ref=floor rep=1 case=syscalls-messages syscalls messages=100 calls=200 per_one=2.00\n";
    const std::string quiet_md = compare_table(quiet);
    EXPECT_EQ(line_of(quiet_md, "**What it shows.** "),
              "**What it shows.** Every server makes 2.0 system calls per line. With their clients idle, no server "
              "keeps a processor busy: the most is 0.3 % of a core, `rebound`'s.")
        << quiet_md;
}

// Each sentence of what the table shows compares figures of one measure:
// the task clock's apart from /proc's clock ticks, a figure alone in its
// measure compared with none; and one whose figures were measured on a
// loaded machine says that they, and the comparison, are not reliable.
TEST(Report, WhatTheCompareTableShowsComparesLikeWithLikeAndSaysWhatALoadLeavesUnreliable) {
    struct Case {
        const char* name;
        std::string lines;
        std::string shows;
    };
    const Case cases[] = {
        {"a /proc figure beside task clock ones",
         "server=resound ref=floor rep=1 case=cost cost us_per_connection=250.4 proc_us_per_connection=900.0 "
         "tries=1\n"
         "server=carillon ref=floor rep=1 case=cost cost us_per_connection=12.2 tries=1\n"
         "server=ricochet ref=floor rep=1 case=cost cost us_per_connection=- proc_us_per_connection=5000.0 "
         "tries=1\n",
         "**What it shows.** A connection costs `resound` (a process per connection) the most processor time, "
         "250 µs, and `carillon` (one thread on io_uring) the least, 12 µs: 21 times as much. `ricochet`'s "
         "processor time is from the clock ticks of `/proc`, the others' the task clock's: it is compared with "
         "none of them."},
        {"/proc figures only, one of them loaded",
         "server=resound ref=floor rep=1 case=cost cost us_per_connection=- proc_us_per_connection=300.0 "
         "other=30.0 tries=3\n"
         "server=carillon ref=floor rep=1 case=cost cost us_per_connection=- proc_us_per_connection=100.0 "
         "other=2.0 tries=1\n",
         "**What it shows.** By the clock ticks of `/proc`, coarser than the task clock, a connection costs "
         "`resound` (a process per connection) the most processor time, 300 µs, and `carillon` (one thread on "
         "io_uring) the least, 100 µs: 3 times as much. `resound`'s figure was measured while other work took "
         "30 % of the processors (loaded), so it and the comparison are not reliable."},
        {"idle figures, two of them loaded",
         "server=rebound ref=floor rep=1 case=idle idle held=10 cpu_percent=0.3 other=12.0 tries=3\n"
         "server=canvass ref=floor rep=1 case=idle idle held=10 cpu_percent=0.0 other=41.0 tries=3\n"
         "server=carillon ref=floor rep=1 case=idle idle held=10 cpu_percent=0.1 other=1.0 tries=1\n",
         "**What it shows.** With their clients idle, no server keeps a processor busy: the most is 0.3 % of a "
         "core, `rebound`'s. `rebound`'s and `canvass`'s figures were measured while other work took 12 % and "
         "41 % of the processors (loaded), so they and the comparison are not reliable."},
    };
    for (const Case& c : cases) {
        const std::string md = compare_table(c.lines);
        EXPECT_EQ(line_of(md, "**What it shows.** "), c.shows) << c.name << "\n" << md;
    }
}

// The servers that pay for an idle crowd on every pass are those that visit
// every connection in turn (a loop over them); one that gives each its own
// process (resound, a super-server's child) is named apart, with its figures.
TEST(Report, OnlyALoopOverTheConnectionsIsSaidToVisitEachInTurn) {
    const std::string lines =
        "server=canvass ref=floor kind=readiness-loop rep=1 case=crowd-0 crowd median_us=27.6 held=0 step=0\n"
        "server=canvass ref=floor kind=readiness-loop rep=1 case=crowd-1000 crowd median_us=354.6 held=1000 "
        "step=1000\n"
        "server=resound ref=floor kind=process-per-connection rep=1 case=crowd-0 crowd median_us=19.8 held=0 "
        "step=0\n"
        "server=resound ref=floor kind=process-per-connection rep=1 case=crowd-1000 crowd median_us=26.4 "
        "held=1000 processes=1001 threads=1001 step=1000\n"
        "server=xinetd-cat ref=floor kind=process-per-connection rep=1 case=crowd-0 crowd median_us=20.1 held=0 "
        "step=0\n"
        "server=xinetd-cat ref=floor kind=process-per-connection rep=1 case=crowd-1000 crowd median_us=29.2 "
        "held=1000 step=1000\n";
    const Report r = run_report({}, lines);
    const size_t at = r.md.find("**An idle connection costs nothing");
    ASSERT_NE(at, std::string::npos) << r.md;
    const std::string lesson = r.md.substr(at, r.md.find('\n', at) - at);
    const size_t turn = lesson.find("A server that visits every connection in turn pays for each one on every pass: ");
    const size_t own = lesson.find("A server that gives each connection a process or thread of its own");
    ASSERT_NE(turn, std::string::npos) << lesson;
    ASSERT_NE(own, std::string::npos) << lesson;
    const std::string in_turn = lesson.substr(turn, own - turn), apart = lesson.substr(own);
    EXPECT_NE(in_turn.find("`canvass` grew from 27.6 µs with none to 354.6 µs with 1 000, 0.327 µs for every idle "
                           "connection"),
              std::string::npos)
        << lesson;
    for (const char* forked : {"`resound`", "`xinetd-cat`"}) {
        EXPECT_EQ(in_turn.find(forked), std::string::npos) << forked << " does not visit the others: " << lesson;
        EXPECT_NE(apart.find(forked), std::string::npos) << lesson;
    }
    // With what the step counted of it, and no cause the run did not measure.
    EXPECT_NE(apart.find("`resound` grew from 19.8 µs with none to 26.4 µs with 1 000 (1 001 processes running), "),
              std::string::npos)
        << lesson;
    EXPECT_TRUE(apart.ends_with("`xinetd-cat` grew from 20.1 µs with none to 29.2 µs with 1 000, 0.009 µs for every "
                                "idle connection."))
        << lesson;
}

}  // namespace
