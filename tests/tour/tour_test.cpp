// The tour's transcript shows the bytes that really crossed the wire: the
// real programs' traffic byte for byte, and a stand-in's different traffic
// as it was, with the tour then failing.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "isolation.hpp"
#include "process.hpp"
#include "registry.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the tour to its end with its output on a pipe.
int run_tour(const std::vector<std::string>& args, std::string& transcript,
             suite::Millis limit = suite::patience(60s)) {
    std::vector<std::string> argv = {suite::program_path("tour")};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite::run_command(argv, &transcript, limit);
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

// At a stop the pause is said, so that the times after it are read as
// they are; ended at its first aside, the scene's verdict counts what it
// checked so far, "1 check" if one; and on a terminal of 90 columns a long
// aside is broken at its spaces, each further line indented under it.
TEST(Tour, StepSaysItsPausesAndALongAsideFitsTheTerminal) {
    suite::Options o;
    o.args = {"--step", "canyon"};
    o.input = suite::Options::Input::pipe;
    o.columns = 90;
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    tour.write_input("\nq\n");
    ASSERT_EQ(tour.wait_exit(suite::patience(60s)), suite::exited(0)) << tour.output();
    const std::string out = tour.output();
    EXPECT_NE(out.find("           (paused "), std::string::npos) << out;
    bool long_aside = false;
    for (const std::string& line : suite::lines_of(out)) {
        EXPECT_LE(line.size(), 90u + 40u) << line;  // bytes: "→" and the like are three
        long_aside = long_aside || line.rfind("             ", 0) == 0;
    }
    EXPECT_TRUE(long_aside) << "no aside of canyon's is shorter than 90 columns less the indent\n" << out;
    const size_t verdict = out.find("   as expected (");
    ASSERT_NE(verdict, std::string::npos) << out;
    const int n = std::atoi(out.c_str() + verdict + 16);
    EXPECT_EQ(out.compare(verdict + 16, std::to_string(n).size() + 7,
                          std::to_string(n) + (n == 1 ? " check:" : " checks")),
              0)
        << out.substr(verdict, 120);
    EXPECT_NE(
        out.find("each is something the tour expects of the program, compared with what it did", verdict),
        std::string::npos)
        << "the first verdict says what a check is";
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

// What the closing line of a guard's runs must say it saw, as it is and
// without the guard: the facts each verdict is made from.
struct SeenCase {
    std::string guard;
    std::vector<std::string> as_it_is, without;
};

const std::vector<SeenCase>& seen_cases() {
    static const std::vector<SeenCase> cases = {
        {"ricochet:spare-descriptor",
         {"A held on descriptor 5", "B sent a line and in ", " got the end", "C sent a line and in "},
         {"A held on descriptor 4", "B held on descriptor 5", "B sent a line and in ", " got its echo",
          "C sent a line and in ", " s got nothing back and no end"}},
        {"parley:nodelay", {"500 deliveries: ", ", 0 over 20 ms"}, {"500 deliveries: "}},
        {"palaver:sigpipe", {"palaver still runs, X's descriptor closed; Y got its frame"},
         {"palaver ends: killed by signal 13"}},
        {"rebound:detached", {"each worker ended (", "grew by "}, {"each worker ended (", "grew by "}},
        {"chorus:slow-reader",
         {"against chorus (1 worker): L's line got nothing back in 1 s; its one worker waits in write",
          "against canvass: L's echo came at once"},
         {}},
        {"carillon:sigpipe", {"carillon still runs, with A's connection closed, and echoes B's line"},
         {"carillon still runs, with A's connection closed, and echoes B's line"}},
    };
    return cases;
}

// The runs' text of one guard, from its heading to its closing line.
std::string runs_of(const std::string& runs, const std::string& guard) {
    const size_t from = runs.find("\n== " + guard + ": ");
    if (from == std::string::npos) return "";
    const size_t to = runs.find("\n== ", from + 1);
    return runs.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every guard that --without lists, from the tour's own list, run both ways:
// its runs pass the tour's checks, which expect the run as it is to survive
// and the run without the guard to fail as described (or, for a guard kept
// while its fault is provoked, as its entry says), and their closing lines
// state what they saw. A guard that stopped mattering, or a removal that
// stopped removing, fails; none may be left unshown.
TEST(Tour, EveryGuardItTakesAwayFailsWithoutItAndSurvivesWithIt) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::string list;
    ASSERT_EQ(run_tour({"--without"}, list), 0) << list;
    // Each guard: "PROGRAM:GUARD (FILE:LINE)", then what happens without it,
    // then how it is taken away, or the fault provoked, or shown at work.
    std::vector<std::string> shown, taken_away, provoked, at_work;
    std::istringstream lines(list);
    std::string name;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line.find(':') < line.find(" (") &&
            line.find(' ') == line.find(" (")) {
            name = line.substr(0, line.find(" ("));
        } else if (!name.empty() && line.rfind("    ", 0) == 0 && line.rfind("    without it: ", 0) != 0) {
            const std::string way = line.substr(4);
            if (way.rfind("taken away: ", 0) == 0) taken_away.push_back(name);
            if (way.rfind("the fault provoked, the guard kept: ", 0) == 0) provoked.push_back(name);
            if (way.rfind("shown at work: ", 0) == 0 || way.rfind("no guard in the program: ", 0) == 0)
                at_work.push_back(name);
            shown.push_back(name);
            EXPECT_EQ(taken_away.size() + provoked.size() + at_work.size(), shown.size()) << name << ": " << way;
            name.clear();
        }
    }
    EXPECT_EQ(list.find("not shown yet"), std::string::npos) << list;
    for (const auto& c : seen_cases())
        EXPECT_NE(std::find(shown.begin(), shown.end(), c.guard), shown.end()) << c.guard << "\n" << list;

    // Every guard twice: about half a minute here, more under a sanitizer.
    // The guards are shared out, in their order, among a few tours side by
    // side, each in a network namespace of its own; where this test has
    // none, one tour runs them all on the loopback.
    const size_t tours = suite::isolated() ? std::clamp<size_t>(shown.size(), 1, 4) : 1;
    std::vector<std::vector<std::string>> parts(tours);
    for (size_t i = 0; i < shown.size(); ++i) parts[i * tours / shown.size()].push_back(shown[i]);
    std::vector<std::future<std::pair<int, std::string>>> running;
    for (const auto& part : parts) {
        std::vector<std::string> args = {"--without"};
        args.insert(args.end(), part.begin(), part.end());
        running.push_back(std::async(std::launch::async, [args] {
            std::string text;
            const int status = run_tour(args, text, suite::patience(400s));
            return std::pair(status, text);
        }));
    }
    std::string runs;
    for (size_t i = 0; i < tours; ++i) {
        const auto [status, text] = running[i].get();
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("tour --without: " + std::to_string(parts[i].size()) +
                            (parts[i].size() == 1 ? " guard" : " guards") + " run; every run as expected\n"),
                  std::string::npos)
            << text;
        runs += text;
    }
    for (const auto& guard : shown) EXPECT_NE(runs_of(runs, guard), "") << guard << "\n" << runs;
    for (const auto& guard : taken_away)
        EXPECT_NE(runs.find("\n" + guard + ", without it: "), std::string::npos) << guard << "\n" << runs;
    for (const auto& guard : provoked)
        EXPECT_NE(runs.find("\n" + guard + ", with the fault provoked: "), std::string::npos) << guard;
    for (const auto& c : seen_cases()) {
        const std::string text = runs_of(runs, c.guard);
        const size_t closing = text.rfind("\n" + c.guard + ": ");
        ASSERT_NE(closing, std::string::npos) << c.guard << "\n" << text;
        const std::string line = text.substr(closing + 1, text.find('\n', closing + 1) - closing - 1);
        const size_t split = line.find("; without it, ");
        const std::string first = line.substr(0, split), second = split == std::string::npos ? "" : line.substr(split);
        for (const auto& fact : c.as_it_is) EXPECT_NE(first.find(fact), std::string::npos) << fact << "\n" << line;
        for (const auto& fact : c.without) EXPECT_NE(second.find(fact), std::string::npos) << fact << "\n" << line;
        // Every client the tour connected is closed where the transcript shows it.
        size_t connects = 0, closes = 0;
        for (size_t at = 0; (at = text.find(" connects to ", at)) != std::string::npos; ++at) ++connects;
        for (size_t at = 0; (at = text.find(" closes its connection", at)) != std::string::npos; ++at) ++closes;
        if (c.guard == "ricochet:spare-descriptor") {
            EXPECT_EQ(connects, closes) << text;
        }
    }
    EXPECT_EQ(runs.find("MISMATCH"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("ran out of patience"), std::string::npos) << runs;
}

// A guard has one name: its comment in the program's file ("Guard NAME:",
// on the line --without names), its entry in the page's CAVEATS, and its
// row in the table of guards of the reliability page the build made from
// docs/reliability.md and the lessons. Every such comment in a program's
// file is one of --without's guards.
// A guard is known by its name (PROGRAM:GUARD) alone: its comment in the
// program's file, its entry in the page's CAVEATS and its row in the table
// are found by that name, so that a program's comments can move. --without
// finds the comment's line at run time and shows it.
TEST(Tour, EachGuardHasOneNameInItsFileItsPageAndTheReliabilityTable) {
    std::string list;
    ASSERT_EQ(run_tour({"--without"}, list), 0) << list;
    const std::string source = SOURCE_DIR;
    const std::string committed = suite::read_file(source + "/docs/reliability.md");
    const std::string reliability = suite::read_file(SUITE_DOCS_RELIABILITY);
    ASSERT_FALSE(reliability.empty()) << SUITE_DOCS_RELIABILITY << ": cmake --build makes it";
    // The committed page marks the table's place and holds none of its rows.
    EXPECT_NE(committed.find("<!-- The table of guards: made by the build -->\n"
                             "<!-- The end of the table of guards -->\n"),
              std::string::npos)
        << "docs/reliability.md holds rows of the table of guards: the build makes them";
    // The built page holds the table the lessons and the recordings make now.
    std::string table;
    ASSERT_EQ(run_tour({"--render", source + "/docs/recordings", "--guard-table"}, table), 0) << table;
    EXPECT_NE(reliability.find("<!-- The table of guards: made by the build -->\n" + table +
                               "<!-- The end of the table of guards -->\n"),
              std::string::npos)
        << SUITE_DOCS_RELIABILITY << " is not what the lessons make: cmake --build makes it again";
    std::vector<std::string> listed;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':'), open = line.find(" ("), close = line.rfind(')');
        if (line.empty() || line[0] == ' ' || colon == std::string::npos || open == std::string::npos ||
            close != line.size() - 1 || colon > open || line.find(' ') != open)
            continue;
        const std::string id = line.substr(0, open);
        const std::string program = id.substr(0, colon), guard = id.substr(colon + 1);
        const std::string where = line.substr(open + 2, close - open - 2);
        const std::string file = where.substr(0, where.find(':'));
        const int number = std::atoi(where.substr(where.find(':') + 1).c_str());
        listed.push_back(program + " " + guard);
        const std::vector<std::string> text = suite::lines_of(suite::read_file(source + "/" + file));
        // A fault with no guard is named by the comment that explains it.
        EXPECT_TRUE(number > 0 && number <= static_cast<int>(text.size()))
            << id << ": --without found no comment for it in " << file << ": " << line;
        if (where.find(", no guard") == std::string::npos) {
            const std::string comment = "Guard " + guard + ":";
            EXPECT_EQ(std::count_if(text.begin(), text.end(),
                                    [&](const std::string& l) { return l.find(comment) != std::string::npos; }),
                      1)
                << id << ": " << file << " has not exactly one comment \"" << comment << "\"";
            if (number > 0 && number <= static_cast<int>(text.size())) {
                EXPECT_NE(text[number - 1].find(comment), std::string::npos) << id << " at " << where;
            }
        }
        EXPECT_NE(suite::read_file(source + "/man/" + program + ".1").find("\n.It Sy " + guard + "\n"),
                  std::string::npos)
            << id << " has no entry in man/" << program << ".1";
        EXPECT_NE(reliability.find("| `" + id + "` (" + file + ") |"), std::string::npos)
            << id << " (" << file << ") has no row in the table of guards of " << SUITE_DOCS_RELIABILITY;
        EXPECT_EQ(committed.find("`" + id + "` ("), std::string::npos)
            << id << " has a row of its own in docs/reliability.md: the build makes the table";
    }
    EXPECT_GE(listed.size(), 10U) << list;
    for (const std::string* page : {&committed, &reliability})
        for (size_t at = page->find(".cpp:"); at != std::string::npos; at = page->find(".cpp:", at + 1))
            EXPECT_FALSE(std::isdigit(static_cast<unsigned char>((*page)[at + 5])))
                << (page == &committed ? "docs/reliability.md" : SUITE_DOCS_RELIABILITY)
                << " names a line of a file: " << page->substr(at, 12);
    for (const auto& p : suite::registry()) {
        std::istringstream text(suite::read_file(source + "/" + p.source()));
        for (std::string line; std::getline(text, line);) {
            const size_t at = line.find("// Guard ");
            if (at == std::string::npos) continue;
            const std::string guard = line.substr(at + 9, line.find(':', at) - at - 9);
            EXPECT_NE(std::find(listed.begin(), listed.end(), p.name + " " + guard), listed.end())
                << p.source() << ": guard " << guard << " is not in --without's list";
        }
    }
}

}  // namespace
