// What the pictures say, against what the scenes did: every label of bytes
// whole and clear of every arrow; carillon's receives as many as its aside
// says; abacus's broadcast drawn without the calls too; every flow of the
// trace file ending at or after its start, at a slice that holds it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "recording.hpp"
#include "svg_layout.hpp"

namespace {

using namespace suite_svg;

// The scenes as the tours' shared recording drew them: with the calls (and
// the trace file), and without them.
struct Runs {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> with_calls, plain;  // SVG by scene
    std::string trace;
};

const std::vector<std::string> scenes = {"parley", "palaver", "carillon", "abacus"};

const Runs& runs() {
    static Runs r = [] {
        Runs r;
        const std::string calls = tour_test::recording(), plain = tour_test::plain_drawing();
        r.status = std::atoi(suite::read_file(calls + "/status").c_str());
        if (r.status == 0) r.status = std::atoi(suite::read_file(plain + "/status").c_str());
        r.output = suite::read_file(calls + "/output") + suite::read_file(plain + "/output");
        for (const auto& name : scenes) {
            r.with_calls[name] = suite::read_file(calls + "/diagrams/" + name + ".svg");
            r.plain[name] = suite::read_file(plain + "/" + name + ".svg");
        }
        r.trace = suite::read_file(calls + "/trace.json");
        return r;
    }();
    return r;
}

class Drawings : public testing::Test {
protected:
    void SetUp() override {
        if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
        ASSERT_EQ(runs().status, 0) << runs().output;
    }
    // carillon is built only with liburing, and runs only where io_uring is allowed.
    static bool carillon_drawn(const std::string& svg) {
        return svg.find("<title>carillon: ") != std::string::npos;
    }
};

// No arrow runs through a label of bytes, its own or another's, and no
// label is cut short: each says the whole stretch, as the text column does.
TEST_F(Drawings, LabelsStandClearOfEveryArrowAndWhole) {
    int labels = 0;
    for (const auto* pictures : {&runs().with_calls, &runs().plain})
        for (const auto& [name, svg] : *pictures) {
            SCOPED_TRACE(name);
            const Layout p = geometry(svg);
            for (const Arrow& a : p.arrows) {
                if (a.label.empty()) continue;
                ++labels;
                EXPECT_EQ(a.label.find("…"), std::string::npos) << "'" << a.label << "' is cut";
                for (const Arrow& other : p.arrows)
                    for (size_t i = 0; i + 1 < other.points.size(); ++i)
                        EXPECT_FALSE(crosses(other.points[i], other.points[i + 1], a.label_box))
                            << "a " << other.kind << " arrow from " << other.points.front().first << ","
                            << other.points.front().second << " runs through '" << a.label << "' at "
                            << a.label_box.x1 << "," << a.label_box.y1;
            }
        }
    EXPECT_GT(labels, 20);
    // The longest labels, which were cut before, whole.
    for (const auto* pictures : {&runs().with_calls, &runs().plain}) {
        EXPECT_EQ(count(pictures->at("parley"), "text-anchor=\"middle\">user name (5) hi A, B here\\n</text>"), 2);
        EXPECT_EQ(count(pictures->at("palaver"),
                        "text-anchor=\"middle\">user(6) still here\\n + 1029 zero bytes</text>"),
                  1);
    }
}

// carillon's aside says how B's 5000 bytes went: five receives into
// 1024-byte buffers, each sent back before the next. The picture draws as
// many of the kernel's receives, each at most a buffer, and after each its send.
TEST_F(Drawings, CarillonsReceivesAreAsManyAsItsAsideSays) {
    for (const auto* pictures : {&runs().with_calls, &runs().plain}) {
        const std::string& svg = pictures->at("carillon");
        if (!carillon_drawn(svg)) GTEST_SKIP() << "carillon was not drawn (no liburing or no io_uring here)";
        ASSERT_NE(svg.find("five receives into 1024-byte buffers"), std::string::npos) << svg;
        const Layout p = geometry(svg);
        // "carillon: the kernel receives 1024 bytes: 1024 times 'b', reaped by …", and its sends.
        auto bytes_of = [](const std::string& line, const std::string& what) {
            const std::string start = "carillon: the kernel " + what + " ";
            if (line.rfind(start, 0) != 0 || line.find(" times 'b'") == std::string::npos) return -1;
            return std::atoi(line.c_str() + start.size());
        };
        std::vector<int> received, sent_back;  // in the order of the rows
        std::string order;
        for (const auto& l : p.labels) {
            if (const int n = bytes_of(l, "receives"); n >= 0) received.push_back(n), order += 'r';
            if (const int n = bytes_of(l, "sends"); n >= 0) sent_back.push_back(n), order += 's';
        }
        EXPECT_EQ(received.size(), 5u) << svg;
        EXPECT_EQ(received, sent_back);
        EXPECT_EQ(order, "rsrsrsrsrs") << "each receive sent back before the next";
        int total = 0;
        for (const int n : received) {
            EXPECT_LE(n, 1024);
            total += n;
        }
        EXPECT_EQ(total, 5000);
        int up = 0;
        for (const Arrow& a : p.arrows) up += a.kind == "up" && a.label.find("times 'b'") != std::string::npos;
        EXPECT_EQ(up, 5) << "an arrow from B's one write to each receive";
    }
}

// Without the calls, abacus's picture still draws its lesson: main's one
// broadcast, and a wake-up arrow to each worker it woke.
TEST_F(Drawings, AbacusDrawsItsBroadcastWithoutTheCalls) {
    const std::string& svg = runs().plain.at("abacus");
    EXPECT_EQ(svg.find("futex"), std::string::npos) << "no call is drawn";
    // The column's lines, joined: the broadcast's line may go over two.
    const Layout p = geometry(svg);
    std::string column;
    for (const auto& l : p.labels) column += l + " ";
    const std::string broadcast = "abacus main: broadcasts on t_cond (the condition variable): wakes the ";
    // A broadcast that finds no thread waiting makes no system call: when
    // every worker took the lock after it (threads that start slowly, under
    // a sanitizer), there is nothing of it in the trace to draw.
    if (column.find("t_cond (the condition variable)") == std::string::npos)
        GTEST_SKIP() << "no worker waited on t_cond in this run: its broadcast made no call to draw";
    const size_t at = column.find(broadcast);
    ASSERT_NE(at, std::string::npos) << svg;
    const int woken = std::atoi(column.c_str() + at + broadcast.size());
    ASSERT_GT(woken, 0);
    EXPECT_EQ(column.compare(at + broadcast.size() + 1, 6, " threa"), 0) << column.substr(at, 120);
    EXPECT_EQ(count(column, "woken by abacus main: its wait on t_cond"), woken) << column;
    int wakes = 0;
    for (const Arrow& a : p.arrows) wakes += a.kind == "wake";
    EXPECT_GE(wakes, woken);
}

// A trace event's member, as the tour writes them: one event a line.
std::string member(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 3;
    if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    return line.substr(from, line.find_first_of(",}", from) - from);
}

long long nanoseconds(const std::string& micros) {
    return std::llround(std::atof(micros.c_str()) * 1000);
}

// Each flow leaves its slice and arrives no earlier than it left, at the
// start of a slice of its category on its track, which holds it (a viewer
// binds a flow's end to the slice that encloses it).
TEST_F(Drawings, EveryFlowOfTheTraceEndsAtOrAfterItsStart) {
    std::istringstream in(runs().trace);
    using Track = std::tuple<std::string, std::string, std::string>;  // pid, tid, category
    std::map<Track, std::vector<std::pair<long long, long long>>> slices;
    std::map<std::string, std::vector<std::pair<Track, long long>>> flows;  // by id: the start, then the end
    int wake_ups = 0;
    for (std::string line; std::getline(in, line);) {
        const std::string ph = member(line, "ph");
        const Track track{member(line, "pid"), member(line, "tid"), member(line, "cat")};
        const long long ts = nanoseconds(member(line, "ts"));
        if (ph == "X") slices[track].push_back({ts, ts + nanoseconds(member(line, "dur"))});
        if (ph == "s" || ph == "f") flows[member(line, "id")].push_back({track, ts});
        wake_ups += ph == "s" && member(line, "name") == "wake-up";
    }
    EXPECT_GE(flows.size(), 20u) << "parley's, palaver's, carillon's transfers and abacus's wake-ups";
    for (const auto& [id, ends] : flows) {
        ASSERT_EQ(ends.size(), 2u) << "flow " << id;
        EXPECT_GE(ends[1].second, ends[0].second) << "flow " << id << " ends before it starts";
        const auto& at = slices[ends[1].first];
        EXPECT_TRUE(std::any_of(at.begin(), at.end(),
                                [&](const auto& s) { return s.first == ends[1].second && s.second > s.first; }))
            << "flow " << id << " ends at no slice's start";
    }
    EXPECT_GT(wake_ups, 0) << "abacus's wake-ups";
}

}  // namespace
