// The lab's sheets check themselves: every question names the one tour
// command that answers it, the key gives the same command and the lines of
// its output that give the answer away, as patterns over the parts that do
// not change from run to run; this runs every command and holds each pattern
// to what the tour prints now. A change to a program or to the tour that
// makes an answer wrong fails here.
#include <dirent.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lab_support.hpp"
#include "process.hpp"
#include "recording.hpp"
#include "registry.hpp"

namespace {

struct Answer {
    int number = 0;
    std::string asked;                  // the command under the question
    std::string command;                // the command in the key
    std::vector<std::string> patterns;  // each must match a line of its output
};

// "**N.**" opens a question, or in the key an answer; "Run: `tour/run …`"
// is the question's command; an indented "$ tour/run …" the key's, and each
// indented "~ …" after it a pattern, held to the start of a line's text.
std::map<int, Answer> read_sheet(const std::string& text) {
    static const std::regex opens(R"(^\*\*(\d+)\.\*\*)");
    static const std::regex run(R"(^Run: `tour/run ([^`]*)`)");
    std::map<int, Answer> answers;
    bool in_key = false;
    int current = 0;
    for (const std::string& line : suite::lines_of(text)) {
        std::smatch m;
        if (line == "## Key") {
            in_key = true;
        } else if (line.starts_with("## ")) {
            in_key = false;
            current = 0;
        } else if (std::regex_search(line, m, opens)) {
            current = std::stoi(m[1]);
            answers[current].number = current;
        } else if (current != 0 && !in_key && std::regex_search(line, m, run)) {
            answers[current].asked = m[1];
        } else if (current != 0 && in_key && line.starts_with("    $ tour/run ")) {
            EXPECT_TRUE(answers[current].command.empty()) << "answer " << current << " gives two commands";
            answers[current].command = line.substr(15);
        } else if (current != 0 && in_key && line.starts_with("    ~ ")) {
            answers[current].patterns.push_back(line.substr(6));
        }
    }
    return answers;
}

// A line of the tour's output as a key's pattern reads it: without its
// indent and its time. A pattern matches from the start of that text (one
// that means a line's middle says so with .*), so that a key cannot be
// satisfied by its words turning up inside another line that says
// something else.
std::string line_text(const std::string& line) {
    static const std::regex head(R"(^\s*(\d+\.\d+s\s+)?)");
    return std::regex_replace(line, head, "", std::regex_constants::format_first_only);
}

// The text of the diagrams a run drew, a line per text element.
std::string diagram_text(const std::string& dir) {
    std::string text;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return text;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.ends_with(".svg"))
            text += std::regex_replace(suite::read_file(dir + "/" + name), std::regex("<[^>]*>"), "\n");
    }
    closedir(d);
    return text;
}

// The tour's output for one of the key's commands; DIR, where the
// command draws diagrams, is a folder of the test's own, and the text of
// those diagrams follows the output. A command that shows scenes, with
// their calls or without, and nothing else is drawn from the recordings of
// every scene that the tour's tests share, as the run that recorded it
// printed it.
std::string tour_output(const std::string& arguments) {
    suite::TempDir pictures("lab-sheet");
    const std::string args = std::regex_replace(arguments, std::regex(R"(\bDIR\b)"), pictures.path());
    const std::regex scenes(R"([a-z0-9_-]+( [a-z0-9_-]+)*)");
    std::string recorded;
    if (std::regex_match(arguments, std::regex(R"(--syscalls( [a-z0-9_-]+)+)")))
        recorded = tour_test::recording();
    else if (std::regex_match(arguments, scenes))
        recorded = tour_test::plain_recording();
    const std::string tour =
        suite::program_path("tour") + (recorded.empty() ? "" : " --render " + lab_test::quoted(recorded));
    const lab_test::Run r = lab_test::run(tour + " " + args, 300);
    return r.output + "\n" + diagram_text(pictures.path());
}

class Sheet : public testing::TestWithParam<const char*> {};

TEST_P(Sheet, EveryAnswerInTheKeyIsWhatTheTourPrints) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string path = std::string(SOURCE_DIR) + "/lab/" + GetParam() + ".md";
    const std::string text = suite::read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    const std::map<int, Answer> answers = read_sheet(text);
    ASSERT_FALSE(answers.empty());

    // Each command once, all of them at once: each tour run has a
    // network namespace of its own.
    std::map<std::string, std::shared_future<std::string>> runs;
    for (const auto& [n, a] : answers) {
        EXPECT_FALSE(a.asked.empty()) << GetParam() << " question " << n << " names no command";
        EXPECT_EQ(a.command, a.asked)
            << GetParam() << " answer " << n << " runs another command than its question";
        EXPECT_FALSE(a.patterns.empty()) << GetParam() << " answer " << n << " shows no line of the tour";
        if (!a.command.empty() && !runs.contains(a.command))
            runs[a.command] = std::async(std::launch::async, tour_output, a.command).share();
    }
    // The patterns of an answer that no line of the output matches.
    auto unmatched = [](const Answer& a, const std::string& output) {
        std::vector<std::string> lines = suite::lines_of(output);
        for (std::string& l : lines) l = line_text(l);
        std::vector<std::string> missing;
        for (const std::string& pattern : a.patterns) {
            const std::regex re(pattern);
            if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return std::regex_search(l, re, std::regex_constants::match_continuous);
                }))
                missing.push_back(pattern);
        }
        return missing;
    };
    for (const auto& [n, a] : answers) {
        if (a.command.empty()) continue;
        std::string output = runs[a.command].get();
        // A scene that did not go as expected on a loaded machine gets a
        // second run; a key that is wrong is wrong in both.
        if (!unmatched(a, output).empty()) output = tour_output(a.command);
        for (const std::string& pattern : unmatched(a, output))
            ADD_FAILURE() << GetParam() << ".md, answer " << n << ": no line of `tour/run " << a.command
                          << "` matches\n    " << pattern << "\nthe tour printed:\n"
                          << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Lab, Sheet, testing::Values("chat", "echo", "inet6", "concurrency"));

// A sheet asks about the programs its teacher chose, not necessarily every
// one; each program the lab's list of sheets names ("- [TITLE](FOLDER.md):
// `NAME`, …") is registered, and in that sheet's folder.
TEST(Lab, EveryProgramASheetNamesIsRegistered) {
    const std::string list = suite::read_file(std::string(SOURCE_DIR) + "/lab/README.md");
    static const std::regex sheet_line(R"(^- \[[^\]]+\]\(([a-z0-9]+)\.md\): (.*)$)");
    static const std::regex name(R"(`([^`]*)`)");
    int named = 0;
    for (const std::string& line : suite::lines_of(list)) {
        std::smatch m;
        if (!std::regex_match(line, m, sheet_line)) continue;
        const std::string folder = m[1], names = m[2];
        for (std::sregex_iterator n(names.begin(), names.end(), name), end; n != end; ++n, ++named) {
            const suite::ProgramEntry* p = suite::registry_entry((*n)[1]);
            if (p == nullptr) {
                ADD_FAILURE() << "lab/README.md names " << (*n)[1] << " for " << folder << ".md: no such program";
                continue;
            }
            EXPECT_EQ(p->folder, folder) << "lab/README.md lists " << p->name << " under " << folder << ".md";
        }
    }
    EXPECT_GT(named, 0) << "lab/README.md lists no sheet with its programs";
}

}  // namespace
