// The tour's pictures: each scene's diagram is well-formed SVG with the
// lanes, arrows and labels its scene must show; the trace file holds the
// tracks, slices and flows a trace viewer draws; and a real browser shows
// every diagram, and the benchmark's charts, at their size and not blank.
#include <unistd.h>
#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "recording.hpp"
#include "registry.hpp"
#include "svg_layout.hpp"

namespace {

using namespace std::chrono_literals;
using namespace suite_svg;

// The scenes drawn here, and one rendering of the scenes' recording that
// draws them all.
const std::vector<std::string> drawn = {"parley", "palaver",   "resound", "porter",
                                        "abacus", "turnstile", "knocker", "chorus"};

struct Drawing {
    int status = -1;
    std::string output;
    std::unique_ptr<suite::TempDir> dir;
    std::map<std::string, std::string> svg;  // by scene
    std::string trace;
};

const Drawing& drawing() {
    static Drawing d = [] {
        Drawing d;
        d.dir = std::make_unique<suite::TempDir>("tour-diagrams");
        std::vector<std::string> args = {"--syscalls", "--diagrams", d.dir->path() + "/diagrams", "--trace-json",
                                         d.dir->path() + "/trace.json"};
        args.insert(args.end(), drawn.begin(), drawn.end());
        d.status = tour_test::render(args, d.output);
        for (const auto& name : drawn)
            d.svg[name] = suite::read_file(d.dir->path() + "/diagrams/" + name + ".svg");
        d.trace = suite::read_file(d.dir->path() + "/trace.json");
        return d;
    }();
    return d;
}

// The lanes the diagram names in their boxes. In a sanitizer build the
// run-time's own thread makes a process two-threaded, and the tour then
// names the program's thread "main".
bool has_lane(const std::string& svg, const std::string& name) {
    const std::string box = "class=\"lanename\" text-anchor=\"middle\">" + name;
    return svg.find(box + "</text>") != std::string::npos ||
           svg.find(box + " main</text>") != std::string::npos;
}

// An arrow of bytes with this label, up (to a server) or down.
bool has_bytes(const std::string& svg, const std::string& direction, const std::string& label) {
    return svg.find("class=\"bytes-" + direction + " halo\" text-anchor=\"middle\">" + label + "</text>") !=
           std::string::npos;
}

// Whether a file parses as XML, by xmllint (libxml2); its complaint otherwise.
std::string xml_errors(const std::string& path) {
    const std::string xmllint = suite::find_tool("xmllint");
    if (xmllint.empty()) return "xmllint is not installed (apt-get install libxml2-utils)";
    std::string out;
    return suite::run_command({xmllint, "--noout", path}, &out) == 0 ? "" : out;
}

// The diagrams and the trace file are drawn from strace's view: without it
// there is nothing to test.
class Diagrams : public testing::Test {
protected:
    void SetUp() override {
        if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    }
};
class TraceJson : public Diagrams {};

TEST_F(Diagrams, EachSceneShowsItsLanesArrowsAndLabels) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("tour: diagrams in "), std::string::npos) << d.output;
    for (const auto& name : drawn) {
        SCOPED_TRACE(name);
        EXPECT_EQ(xml_errors(d.dir->path() + "/diagrams/" + name + ".svg"), "");
        const std::string& svg = d.svg.at(name);
        EXPECT_NE(svg.find("<title>" + name + ": " + suite::registry_entry(name)->model + "</title>"),
                  std::string::npos);
        EXPECT_NE(svg.find("what it shows"), std::string::npos) << "the legend";
        EXPECT_GT(count(svg, "class=\"note\""), 0) << "the asides";
    }

    // parley: one notification, one read, a write to each client; the sender gets its own message back.
    const std::string& parley = d.svg.at("parley");
    for (const char* lane : {"parley", "A", "B"}) EXPECT_TRUE(has_lane(parley, lane)) << lane;
    EXPECT_TRUE(has_bytes(parley, "up", "hello from A\\n"));
    EXPECT_EQ(count(parley, "text-anchor=\"middle\">user name (4) hello from A\\n</text>"), 2) << parley;
    EXPECT_NE(parley.find("sigwaitinfo({SIGIO, SIGRTMIN}) → SIGRTMIN"), std::string::npos);
    EXPECT_EQ(count(parley, "marker-end=\"url(#up)\""), 3 + 1);  // three messages, and the legend's
    EXPECT_EQ(count(parley, "marker-end=\"url(#down)\""), 5 + 1);
    EXPECT_EQ(count(parley, "marker-end=\"url(#connect)\""), 2 + 1);

    // palaver: 1048-byte frames to both clients.
    const std::string& palaver = d.svg.at("palaver");
    EXPECT_TRUE(has_bytes(palaver, "up", "x"));
    EXPECT_EQ(count(palaver, "text-anchor=\"middle\">user(6) x + 1039 zero bytes</text>"), 2) << palaver;

    // resound: a new child lane per connection, each echoing its own client.
    const std::string& resound = d.svg.at("resound");
    for (const char* lane : {"resound parent", "resound child 1", "resound child 2", "A", "B"})
        EXPECT_TRUE(has_lane(resound, lane)) << lane;
    EXPECT_GE(count(resound, "marker-end=\"url(#make)\""), 2 + 1);  // and a sanitizer's threads
    EXPECT_TRUE(has_bytes(resound, "up", "hello\\n") && has_bytes(resound, "down", "hello\\n"));
    EXPECT_TRUE(has_bytes(resound, "up", "from B\\n") && has_bytes(resound, "down", "from B\\n"));

    // abacus: four worker lanes made by main, and the broadcast that releases those that wait.
    const std::string& abacus = d.svg.at("abacus");
    for (const char* lane :
         {"abacus main", "abacus worker 0", "abacus worker 1", "abacus worker 2", "abacus worker 3"})
        EXPECT_TRUE(has_lane(abacus, lane)) << lane;
    EXPECT_GE(count(abacus, "marker-end=\"url(#make)\""), 4 + 1);
    // The broadcast calls the kernel only when a worker already waits, and
    // then its arrows go to each worker it woke.
    if (abacus.find("futex: wake all (broadcast) on t_cond") != std::string::npos) {
        EXPECT_GT(count(abacus, "marker-end=\"url(#wake)\""), 1) << abacus;
    }

    // porter under xinetd: B's 1500 bytes went out in one write and porter took them in two reads.
    const std::string& porter = d.svg.at("porter");
    if (porter.find("porter (xinetd child 1)") == std::string::npos) {
        EXPECT_NE(d.output.find("skipped"), std::string::npos) << "porter's scene ran without xinetd";
        return;
    }
    for (const char* lane : {"xinetd parent", "porter (xinetd child 1)", "porter (xinetd child 2)"})
        EXPECT_TRUE(has_lane(porter, lane)) << lane;
    EXPECT_TRUE(has_bytes(porter, "up", "1023 times 'x'")) << porter;
    EXPECT_TRUE(has_bytes(porter, "up", "477 times 'x'")) << porter;
}

// ------------------------------------------------------- the picture's geometry


// A connection or a stretch of bytes passing a lane that begins on its way
// goes around that lane's head box, above or below it, not under it.
// Over the diagrams drawn now and those kept in docs/diagrams: whether a
// run's arrow has to go around a head is up to its timing (a second client
// connecting while a child's lane begins), the kept ones' is fixed.
TEST_F(Diagrams, NoArrowRunsUnderALanesHead) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    std::map<std::string, std::string> pictures;
    for (const auto& name : drawn) pictures["drawn " + name] = d.svg.at(name);
    for (const auto& entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs/diagrams"))
        pictures["docs/diagrams/" + entry.path().filename().string()] = suite::read_file(entry.path().string());
    int bent = 0;
    for (const auto& [name, svg] : pictures) {
        SCOPED_TRACE(name);
        const Layout p = geometry(svg);
        if (name.starts_with("drawn ")) {
            ASSERT_FALSE(p.arrows.empty());
        }
        for (const Arrow& a : p.arrows) {
            bent += a.points.size() > 2;
            for (const Rect& head : p.heads) {
                // Its own lanes' boxes, where it begins or ends, aside.
                if (head.near(a.points.front().first, a.points.front().second, 1) ||
                    head.near(a.points.back().first, a.points.back().second, 8))
                    continue;
                for (size_t i = 0; i + 1 < a.points.size(); ++i)
                    EXPECT_FALSE(crosses(a.points[i], a.points[i + 1], head))
                        << a.kind << " arrow from " << a.points.front().first << ","
                        << a.points.front().second << " under the head box at " << head.x1 << "," << head.y1;
            }
        }
    }
    EXPECT_GT(bent, 0) << "porter's, rebound's and chorus's kept diagrams each have an arrow around a head";
}

// An arrow's label covers neither the point its arrow starts from nor another arrow's label.
TEST_F(Diagrams, LabelsClearOfTheirStartAndOfEachOther) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    for (const auto& name : drawn) {
        SCOPED_TRACE(name);
        const Layout p = geometry(d.svg.at(name));
        std::vector<const Arrow*> labelled;
        for (const Arrow& a : p.arrows)
            if (!a.label.empty()) labelled.push_back(&a);
        for (const Arrow* a : labelled) {
            EXPECT_FALSE(a->label_box.near(a->points.front().first, a->points.front().second, 3.5))
                << "'" << a->label << "' covers the dot its arrow starts from";
            for (const Arrow* b : labelled)
                if (a < b) {
                    EXPECT_FALSE(a->label_box.overlaps(b->label_box)) << a->label << " / " << b->label;
                }
        }
    }
    EXPECT_GE(geometry(d.svg.at("porter")).arrows.size(), 6u);
}

// Every lane ends with its end mark, also one that lasted as long as the
// scene; a lane's head comes before anything drawn on it; an aside is one
// box, also one that goes on after a comma or semicolon; and no end is
// told twice.
TEST_F(Diagrams, LanesBeginWithTheirHeadAndEndWithTheirMark) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    for (const auto& name : drawn) {
        SCOPED_TRACE(name);
        const Layout p = geometry(d.svg.at(name));
        ASSERT_FALSE(p.lanes.empty());
        for (const auto& [x, span] : p.lanes) {
            const bool ended = std::any_of(p.ends.begin(), p.ends.end(), [&](const auto& e) {
                return std::abs(e.first - x) < 0.5 && std::abs(e.second - span.second) < 3;
            });
            EXPECT_TRUE(ended) << "the lane at x " << x << " ends at " << span.second << " with no end mark";
            EXPECT_TRUE(p.headed(x, span.first))
                << "the lane at x " << x << " begins at " << span.first << " without its head";
        }
        for (const auto& note : p.notes) {
            ASSERT_FALSE(note.empty());
            const char last = note.back().empty() ? '.' : note.back().back();
            EXPECT_EQ(std::string(",;").find(last), std::string::npos)
                << note.back() << ": the sentence goes on";
        }
        std::map<std::string, int> told;
        for (const auto& l : p.labels)
            if (l.find("killed by") != std::string::npos) {
                EXPECT_EQ(++told[l], 1) << l;
            }
    }
}

// Summed up as the transcript sums them up, the pictures of the scenes with
// the most calls stay within a screenful or two.
TEST_F(Diagrams, CallsSummedUpKeepThePictureShort) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    for (const auto& name : {"knocker", "porter"}) {
        const std::string& svg = d.svg.at(name);
        const double height = number(svg.substr(svg.find("<svg"), 400), "height");
        EXPECT_GT(height, 500) << name;
        EXPECT_LT(height, 2800) << name;
    }
}

// Without --syscalls, what a program's lesson is made of is still drawn:
// doorbell's three rings from the tour to the call that took each, and the
// wake-ups among abacus's threads.
TEST_F(Diagrams, WithoutSyscallsDrawTheRingsAndTheWakeUps) {
    const std::string drawn = tour_test::plain_drawing();
    ASSERT_EQ(suite::read_file(drawn + "/status"), "0\n") << suite::read_file(drawn + "/output");
    const std::string doorbell = suite::read_file(drawn + "/doorbell.svg");
    const Layout p = geometry(doorbell);
    int rings = 0;
    for (const Arrow& a : p.arrows) rings += a.kind == "signal";
    EXPECT_EQ(rings, 3) << doorbell;
    EXPECT_EQ(count(doorbell, "takes SIGRTMIN from its queue, sent by the tour"), 3) << doorbell;
    EXPECT_TRUE(has_lane(doorbell, "the tour"));
    // Its head above everything on its lane: the first calls come before the tour sees it start.
    for (const auto& [x, span] : p.lanes) EXPECT_TRUE(p.headed(x, span.first)) << x;
    EXPECT_EQ(doorbell.find("rt_sigtimedwait"), std::string::npos) << "no call is drawn";
    // The workers' wake-ups, when the kernel was asked for any: each an arrow.
    const std::string abacus = suite::read_file(drawn + "/abacus.svg");
    const int wakes = count(abacus, "marker-end=\"url(#wake)\"");
    EXPECT_EQ(wakes > 0, abacus.find("woken by ") != std::string::npos) << abacus;
    EXPECT_EQ(abacus.find("futex"), std::string::npos) << "no call is drawn";
}

// Without --syscalls the programs are still traced for the picture, whose
// arrows need both ends of every transfer, but neither the transcript nor
// the diagram shows the calls.
TEST_F(Diagrams, WithoutSyscallsShowTheTransfersAndNotTheCalls) {
    const std::string drawn = tour_test::plain_drawing();
    const std::string transcript = suite::read_file(drawn + "/output");
    ASSERT_EQ(suite::read_file(drawn + "/status"), "0\n") << transcript;
    EXPECT_EQ(transcript.find("sigwaitinfo({"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("parley's trace"), std::string::npos) << transcript;
    const std::string svg = suite::read_file(drawn + "/parley.svg");
    EXPECT_EQ(xml_errors(drawn + "/parley.svg"), "");
    EXPECT_EQ(count(svg, "marker-end=\"url(#up)\""), 3 + 1);
    EXPECT_EQ(count(svg, "marker-end=\"url(#down)\""), 5 + 1);
    EXPECT_NE(svg.find("<tspan class=\"who\">parley:</tspan> reads 13 bytes: hello from A\\n</text>"),
              std::string::npos)
        << svg;
    EXPECT_EQ(svg.find("sigwaitinfo({"), std::string::npos);
    EXPECT_EQ(svg.find("a call that waits"), std::string::npos) << "the legend names only what is drawn";
}

// A strict reading of JSON into values; nothing, if the text is not one JSON value and nothing more.
struct Value {
    enum Type { null, boolean, number, string, array, object } type = null;
    double n = 0;
    std::string s;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    const Value* get(const std::string& key) const {
        for (const auto& [k, v] : members)
            if (k == key) return &v;
        return nullptr;
    }
    double num(const std::string& key) const { return get(key) ? get(key)->n : 0; }
    std::string str(const std::string& key) const { return get(key) ? get(key)->s : ""; }
};

class Json {
public:
    explicit Json(const std::string& s) : s_(s) {}
    std::optional<Value> read() {
        Value v;
        space();
        if (!value(v)) return std::nullopt;
        space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void space() {
        while (i_ < s_.size() && std::string(" \t\r\n").find(s_[i_]) != std::string::npos) ++i_;
    }
    bool eat(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
            if (s_[i_] == '\\') {
                ++i_;
                if (i_ >= s_.size() || std::string("\"\\/bfnrtu").find(s_[i_]) == std::string::npos)
                    return false;
                if (s_[i_] == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k])))
                            return false;
                    out += '?';  // what the tests compare is never escaped so
                    i_ += 5;
                    continue;
                }
                const char c = s_[i_];
                out += c == 'n'   ? '\n'
                       : c == 't' ? '\t'
                       : c == 'r' ? '\r'
                       : c == 'b' ? '\b'
                       : c == 'f' ? '\f'
                                  : c;
                ++i_;
                continue;
            }
            out += s_[i_++];
        }
        return eat('"');
    }
    bool value(Value& v) {
        space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.type = Value::object;
            if (eat('}')) return true;
            do {
                space();
                std::pair<std::string, Value> m;
                if (!string(m.first) || !eat(':') || !value(m.second)) return false;
                v.members.push_back(std::move(m));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++i_;
            v.type = Value::array;
            if (eat(']')) return true;
            do {
                v.items.emplace_back();
                if (!value(v.items.back())) return false;
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') return v.type = Value::string, string(v.s);
        for (const char* word : {"true", "false", "null"})
            if (s_.compare(i_, std::strlen(word), word) == 0) {
                v.type = *word == 'n' ? Value::null : Value::boolean;
                v.n = *word == 't';
                return i_ += std::strlen(word), true;
            }
        const char* from = s_.c_str() + i_;
        char* end = nullptr;
        v.n = std::strtod(from, &end);
        if (end == from) return false;
        v.type = Value::number;
        i_ += static_cast<size_t>(end - from);
        return true;
    }
    const std::string& s_;
    size_t i_ = 0;
};

// The trace's events, read once.
const std::vector<Value>& trace_events() {
    static const std::vector<Value> events = [] {
        const std::optional<Value> root = Json(drawing().trace).read();
        const Value* list = root ? root->get("traceEvents") : nullptr;
        return list ? list->items : std::vector<Value>{};
    }();
    return events;
}

// Times as written, in whole nanoseconds: the file has three decimals of microseconds.
long long ns(double us) {
    return std::llround(us * 1000);
}

std::pair<long long, long long> track_of(const Value& e) {
    return {static_cast<long long>(e.num("pid")), static_cast<long long>(e.num("tid"))};
}

TEST_F(TraceJson, HoldsTracksSlicesFlowsAndNotes) {
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    const std::string& t = d.trace;
    const std::optional<Value> root = Json(t).read();
    ASSERT_TRUE(root) << t.substr(0, 2000);
    // Timestamps are microseconds, as every reader takes them, with no key to say otherwise.
    ASSERT_EQ(root->members.size(), 1u) << t.substr(0, 200);
    ASSERT_EQ(root->members[0].first, "traceEvents");
    // A viewer adds the pid to a process's name itself.
    EXPECT_NE(t.find("\"name\":\"process_name\",\"args\":{\"name\":\"parley: parley\"}"), std::string::npos);
    EXPECT_EQ(t.find("(pid "), std::string::npos);
    EXPECT_NE(t.find("\"name\":\"thread_name\",\"args\":{\"name\":\"resound child 1"), std::string::npos);
    EXPECT_NE(t.find("\"name\":\"thread_name\",\"args\":{\"name\":\"client A\"}"), std::string::npos);
    EXPECT_NE(t.find("\"name\":\"thread_name\",\"args\":{\"name\":\"abacus worker 3\"}"), std::string::npos);
    // Every call a slice with its decoded form; the model's and the C library's told apart.
    EXPECT_NE(t.find("\"name\":\"rt_sigtimedwait\",\"cat\":\"call\""), std::string::npos);
    EXPECT_NE(t.find("\"of the model\":true"), std::string::npos);
    EXPECT_NE(t.find("\"of the model\":false"), std::string::npos);
    EXPECT_NE(t.find("\"call\":\"read(4) → 13 bytes: hello from A\\\\n\""), std::string::npos);
    EXPECT_NE(t.find("\"name\":\"13 bytes: hello from A\\\\n\",\"cat\":\"call\""), std::string::npos);
    // The asides as instant events.
    EXPECT_NE(t.find("{\"ph\":\"i\""), std::string::npos);
    EXPECT_NE(t.find("every client gets the message, the sender too"), std::string::npos);
}

// On each track the slices nest: each begins inside the one still open, or
// after it, and ends strictly before it, so that readers that close slices
// by their ends alone close the inner one first.
TEST_F(TraceJson, SlicesNestWithStrictEnds) {
    std::map<std::pair<long long, long long>, std::vector<std::pair<long long, long long>>> tracks;
    int loops = 0;
    for (const Value& e : trace_events())
        if (e.str("ph") == "X") {
            tracks[track_of(e)].push_back({ns(e.num("ts")), ns(e.num("ts") + e.num("dur"))});
            loops += e.str("cat") == "loop";
        }
    ASSERT_GT(tracks.size(), 10u);
    EXPECT_GT(loops, 0) << "the loops summed up";
    for (auto& [track, slices] : tracks) {
        std::stable_sort(slices.begin(), slices.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<long long> open;
        for (const auto& [from, to] : slices) {
            while (!open.empty() && from >= open.back()) open.pop_back();
            EXPECT_TRUE(open.empty() || to < open.back())
                << "pid " << track.first << " tid " << track.second << ": a slice at " << from
                << " ns ends at " << to << ", the one around it at " << open.back();
            open.push_back(to);
        }
    }
}

// A call lasts: one still waiting when its process ended lasts until then,
// and the calls that end a process or thread are moments.
TEST_F(TraceJson, NoCallLastsNoTime) {
    std::map<long long, long long> process_end;  // the last moment anything of a process happened
    for (const Value& e : trace_events())
        if (e.str("ph") == "X" || e.str("ph") == "i")
            process_end[track_of(e).first] = std::max(process_end[track_of(e).first], ns(e.num("ts")));
    int exits = 0, unfinished = 0;
    for (const Value& e : trace_events()) {
        const std::string name = e.str("name");
        if (e.str("ph") == "i" && (name == "exit" || name == "exit_group")) ++exits;
        if (e.str("ph") != "X") continue;
        SCOPED_TRACE(name + " at " + std::to_string(e.num("ts")));
        EXPECT_GT(ns(e.num("dur")), 0);
        EXPECT_NE(name, "exit");
        EXPECT_NE(name, "exit_group");
        const Value* args = e.get("args");
        if (args && args->str("result") == "?") {
            ++unfinished;
            EXPECT_GE(ns(e.num("ts") + e.num("dur")), process_end[track_of(e).first]);
        }
    }
    EXPECT_GT(exits, 0);
    EXPECT_GT(unfinished, 0) << "turnstile's sleeps, ended with its process";
}

// Each flow's two ends bind to their slices as the readers find them: by the
// start's time, process, thread and category of a slice written before it,
// and its end at the start of the slice it joins, which encloses it.
TEST_F(TraceJson, EachFlowBindsToTheSlicesOfItsEnds) {
    std::set<std::tuple<long long, long long, long long, std::string>> slices;  // written so far
    std::map<long long, std::vector<const Value*>> flows;                       // by id
    int bound = 0;
    for (const Value& e : trace_events()) {
        const std::string ph = e.str("ph");
        const auto [pid, tid] = track_of(e);
        if (ph == "X") slices.insert({pid, tid, ns(e.num("ts")), e.str("cat")});
        if (ph != "s" && ph != "f") continue;
        flows[static_cast<long long>(e.num("id"))].push_back(&e);
        const bool binds = slices.count({pid, tid, ns(e.num("ts")), e.str("cat")}) > 0;
        EXPECT_TRUE(binds) << ph << " of flow " << e.num("id") << " " << e.str("name");
        bound += binds;
    }
    EXPECT_GE(flows.size(), 8u + 4u) << "parley's eight transfers, resound's four at least";
    EXPECT_EQ(bound, static_cast<int>(2 * flows.size()));
    for (const auto& [id, ends] : flows) {
        ASSERT_EQ(ends.size(), 2u) << "flow " << id;
        EXPECT_EQ(ends[0]->str("ph"), "s");
        EXPECT_EQ(ends[1]->str("ph"), "f");
        EXPECT_EQ(ends[1]->str("bp"), "e");
        EXPECT_EQ(ends[0]->str("name"), ends[1]->str("name"));
        EXPECT_EQ(ends[0]->str("cat"), ends[1]->str("cat"));
    }
}

// --------------------------------------------------------------- in a browser

// A PNG's size and how much of it is not white: 8-bit RGB or RGBA, as the browser writes it.
struct Picture {
    unsigned width = 0, height = 0;
    double inked = 0;  // the share of pixels that are not (nearly) white
    int colours = 0;   // how many of a few sampled colours differ
    std::string error;
};

unsigned big_endian(const std::string& s, size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(s[at + 3]));
}

#ifdef HAVE_ZLIB
Picture read_png(const std::string& png) {
    Picture p;
    if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return p.error = "not a PNG", p;
    std::string data;
    int type = 0;
    for (size_t at = 8; at + 8 <= png.size();) {
        const unsigned length = big_endian(png, at);
        const std::string chunk = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) return p.error = "a cut chunk", p;
        if (chunk == "IHDR") {
            p.width = big_endian(png, at + 8);
            p.height = big_endian(png, at + 12);
            type = png[at + 17];
            if (png[at + 16] != 8 || (type != 2 && type != 6) || png[at + 20] != 0)
                return p.error = "not 8-bit RGB(A), or interlaced", p;
        }
        if (chunk == "IDAT") data += png.substr(at + 8, length);
        at += 12 + length;
    }
    const size_t channels = type == 6 ? 4 : 3, stride = p.width * channels;
    std::vector<unsigned char> raw((stride + 1) * p.height);
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK ||
        size != raw.size())
        return p.error = "the image data does not inflate", p;
    // Undoes each row's filter, then counts.
    std::vector<unsigned char> prev(stride, 0), row(stride);
    size_t inked = 0;
    std::vector<unsigned> seen;
    for (unsigned y = 0; y < p.height; ++y) {
        const unsigned char filter = raw[y * (stride + 1)];
        const unsigned char* in = &raw[y * (stride + 1) + 1];
        for (size_t x = 0; x < stride; ++x) {
            const int a = x >= channels ? row[x - channels] : 0, b = prev[x],
                      c = x >= channels ? prev[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4: {
                    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    break;
            }
            row[x] = static_cast<unsigned char>(in[x] + predicted);
        }
        for (size_t x = 0; x + channels <= stride; x += channels) {
            if (row[x] < 235 || row[x + 1] < 235 || row[x + 2] < 235) ++inked;
            const unsigned colour = (row[x] >> 4) << 8 | (row[x + 1] >> 4) << 4 | (row[x + 2] >> 4);
            if ((x / channels + y) % 97 == 0 && std::find(seen.begin(), seen.end(), colour) == seen.end())
                seen.push_back(colour);
        }
        prev = row;
    }
    p.inked = static_cast<double>(inked) / (static_cast<double>(p.width) * p.height);
    p.colours = static_cast<int>(seen.size());
    return p;
}
#endif

std::string browser() {
    for (const char* name : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
        const std::string path = suite::find_tool(name);
        if (!path.empty()) return path;
    }
    return "";
}

// The size that the SVG's root element asks for.
std::pair<unsigned, unsigned> svg_size(const std::string& svg) {
    const size_t root = svg.find("<svg");
    auto attribute = [&](const std::string& name) {
        const size_t at = svg.find(" " + name + "=\"", root);
        return at == std::string::npos
                   ? 0u
                   : static_cast<unsigned>(std::atof(svg.c_str() + at + name.size() + 3) + 0.5);
    };
    return {attribute("width"), attribute("height")};
}

// The headless browser at a window of the given size, with a profile of its
// own and nothing that reaches past the machine, opening `file` after `what`.
std::vector<std::string> browser_command(const std::string& chromium, const suite::TempDir& profile,
                                         const std::string& what, const std::string& file, unsigned width,
                                         unsigned height) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile.path() + "/profile",
                                     what,
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (geteuid() == 0) argv.push_back("--no-sandbox");  // the browser's sandbox refuses to run as root
    argv.push_back("file://" + std::filesystem::absolute(file).string());
    return argv;
}

#ifdef HAVE_ZLIB
// Opens the file in the headless browser and reads its screenshot.
Picture screenshot(const std::string& chromium, const std::string& file, unsigned width, unsigned height) {
    suite::TempDir profile("tour-browser");
    const std::string png = profile.path() + "/shot.png";
    std::string out;
    const int status =
        suite::run_command(browser_command(chromium, profile, "--screenshot=" + png, file, width, height),
                           &out, suite::patience(60s));
    Picture p = read_png(suite::read_file(png));
    if (status != 0) p.error = "the browser ended with " + std::to_string(status) + ": " + out;
    return p;
}
#endif

// Every picture a reader is shown: the diagrams drawn now, those in docs/diagrams, and the benchmark's
// charts.
std::vector<std::string> pictures(const Drawing& d) {
    std::vector<std::string> files;
    for (const auto& name : drawn) files.push_back(d.dir->path() + "/diagrams/" + name + ".svg");
    for (const auto& folder : {std::string(SOURCE_DIR) + "/docs/diagrams", std::string(SOURCE_DIR) + "/docs"})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".svg") files.push_back(entry.path());
    return files;
}

TEST(Browser, ShowsEveryDiagramAndChartAtItsSizeAndNotBlank) {
    const std::string chromium = browser();
    if (chromium.empty())
        GTEST_SKIP() << "no headless Chromium here (apt-get install chromium-headless-shell)";
#ifndef HAVE_ZLIB
    GTEST_SKIP() << "the screenshots are read with zlib, which this build lacks (apt-get install zlib1g-dev)";
#endif
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    const std::vector<std::string> files = pictures(d);
    ASSERT_GT(files.size(), drawn.size());
#ifdef HAVE_ZLIB
    std::vector<std::pair<unsigned, unsigned>> sizes;
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        sizes.push_back(svg_size(suite::read_file(file)));
        ASSERT_GT(sizes.back().first, 100u);
        ASSERT_GT(sizes.back().second, 100u);
    }
    // The screenshots, four browsers at a time.
    std::vector<Picture> shots;
    for (size_t first = 0; first < files.size(); first += 4) {
        std::vector<std::future<Picture>> taking;
        for (size_t i = first; i < std::min(first + 4, files.size()); ++i)
            taking.push_back(std::async(std::launch::async, screenshot, chromium, files[i], sizes[i].first,
                                        sizes[i].second));
        for (auto& shot : taking) shots.push_back(shot.get());
    }
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const auto [width, height] = sizes[i];
        const Picture& p = shots[i];
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.width, width);
        EXPECT_EQ(p.height, height);
        // A drawing of lines and text: some of the page inked, in more than one colour.
        EXPECT_GT(p.inked, 0.01);
        EXPECT_LT(p.inked, 0.6);
        EXPECT_GE(p.colours, 3);
    }
#endif
}

// The width a text takes is the browser's to say, in the picture's own font:
// a line of flags in capitals is far wider than as many small letters. Every
// picture is put in one page, each in a box of its own, whose script lists
// every text that the browser lays out past its picture's edges.
TEST(Browser, LaysOutEveryTextInsideThePicture) {
    const std::string chromium = browser();
    if (chromium.empty())
        GTEST_SKIP() << "no headless Chromium here (apt-get install chromium-headless-shell)";
    const Drawing& d = drawing();
    ASSERT_EQ(d.status, 0) << d.output;
    std::string page = "<!doctype html><html><body>";
    unsigned widest = 0;
    for (const auto& file : pictures(d)) {
        std::string svg = suite::read_file(file);
        if (svg.rfind("<?xml", 0) == 0) svg.erase(0, svg.find('\n') + 1);
        widest = std::max(widest, svg_size(svg).first);
        page += "<div class=\"picture\" title=\"" + file + "\">" + svg + "</div>";
    }
    page += R"(<pre id="outside"></pre><script>
const outside = [];
for (const box of document.querySelectorAll('div.picture')) {
  const picture = box.querySelector('svg').getBoundingClientRect();
  for (const text of box.querySelectorAll('svg text')) {
    const r = text.getBoundingClientRect();
    if (r.left < picture.left - 0.5 || r.right > picture.right + 0.5)
      outside.push(box.title + ': ' + Math.round(r.left - picture.left) + ' to ' +
                   Math.round(r.right - picture.left) + ' of ' + Math.round(picture.width) + ': ' +
                   text.textContent);
  }
}
document.getElementById('outside').textContent = 'texts outside: ' + outside.length + '\n' + outside.join('\n');
</script></body></html>)";
    suite::TempDir profile("tour-browser");
    const std::string file = profile.write("pictures.html", page);
    std::string dom;
    const int status =
        suite::run_command(browser_command(chromium, profile, "--dump-dom", file, widest + 40, 1000), &dom,
                           suite::patience(120s));
    ASSERT_EQ(status, 0) << dom.substr(0, 2000);
    const size_t at = dom.find("texts outside: ");
    ASSERT_NE(at, std::string::npos) << "the page's script did not run:\n"
                                     << dom.substr(dom.size() - std::min<size_t>(dom.size(), 2000));
    EXPECT_EQ(dom.compare(at, 17, "texts outside: 0\n"), 0) << dom.substr(at, dom.find("</pre>", at) - at);
}

// The README's table of programs may link a program's diagram in its row's
// last column; each diagram it links is in docs/diagrams, made by the tour,
// and docs/diagrams holds no other.
TEST(Docs, HoldEveryDiagramTheReadmeLinksMadeByTheTour) {
    const std::string readme = suite::read_file(std::string(SOURCE_DIR) + "/README.md");
    std::set<std::string> linked;
    for (const auto& p : suite::registry()) {
        const size_t row = readme.find("\n| `" + p.name + "` | `" + p.source() + "` |");
        ASSERT_NE(row, std::string::npos) << "README.md has no row for " << p.name;
        const std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
        if (line.ends_with(" | [diagram](docs/diagrams/" + p.name + ".svg) |")) linked.insert(p.name);
    }
    for (size_t at = readme.find("](docs/diagrams/"); at != std::string::npos;
         at = readme.find("](docs/diagrams/", at + 1)) {
        const std::string name = readme.substr(at + 16, readme.find(".svg)", at) - at - 16);
        EXPECT_TRUE(linked.count(name)) << "README.md links docs/diagrams/" << name
                                        << ".svg outside the last column of a registered program's row";
    }
    std::set<std::string> committed;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs/diagrams"))
        if (entry.path().extension() == ".svg") committed.insert(entry.path().stem().string());
    EXPECT_EQ(committed, linked) << "docs/diagrams holds the diagrams the README links, and no other";
    for (const auto& p : suite::registry()) {
        if (!linked.count(p.name)) continue;
        SCOPED_TRACE(p.name);
        const std::string file = std::string(SOURCE_DIR) + "/docs/diagrams/" + p.name + ".svg";
        const std::string svg = suite::read_file(file);
        ASSERT_FALSE(svg.empty()) << "tour/run --syscalls --diagrams docs/diagrams " << p.name;
        EXPECT_NE(svg.find("<title>" + p.name + ": " + p.model + "</title>"), std::string::npos);
        EXPECT_EQ(xml_errors(file), "");
    }
}

}  // namespace
