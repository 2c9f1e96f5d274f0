// Every program of the registry in every view of the tour, from the
// recording of all its scenes with every view drawn from it: its scene with the cost line of its
// work, for a server a diagram in which each client's bytes reach the
// server's calls and flows from the clients into the server's process in
// the trace file, and in --without's list a guard of its own or its name in
// the closing sentence with the reason. A program that lacks one fails with
// what to add, and where.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "recording.hpp"
#include "registry.hpp"

namespace {

using namespace std::chrono_literals;

struct TourRun {
    int status = -1, list_status = -1;
    std::string output, list;
    std::unique_ptr<suite::TempDir> dir;
    std::string trace;
};

const TourRun& tour_run() {
    static TourRun r = [] {
        TourRun r;
        r.dir = std::make_unique<suite::TempDir>("tour-registry");
        r.status = tour_test::render(
            {"--syscalls", "--diagrams", r.dir->path() + "/diagrams", "--trace-json", r.dir->path() + "/trace.json"},
            r.output);
        r.trace = suite::read_file(r.dir->path() + "/trace.json");
        r.list_status = suite::run_command({suite::program_path("tour"), "--without"}, &r.list);
        return r;
    }();
    return r;
}

std::string lesson_of(const suite::ProgramEntry& p) {
    return "tour/lessons/" + p.folder + "/" + p.name + ".cpp";
}

// The program's transcript: from its first line ("NAME: MODEL") to the next
// program's, or "".
std::string transcript_of(const std::string& output, const suite::ProgramEntry& p) {
    auto head = [&](const suite::ProgramEntry& q, size_t from) {
        const std::string line = q.name + ": " + q.model + "\n";
        if (from == 0 && output.rfind(line, 0) == 0) return size_t{0};
        const size_t at = output.find("\n" + line, from);
        return at == std::string::npos ? at : at + 1;
    };
    const size_t from = head(p, 0);
    if (from == std::string::npos) return "";
    size_t to = output.size();
    for (const auto& other : suite::registry()) to = std::min(to, head(other, from + 1));
    return output.substr(from, to - from);
}

// The process IDs the trace file names "SCENE: WHAT (pid N)", and the one
// of "SCENE: the tour and its clients".
struct Processes {
    long clients = 0;
    std::set<long> programs;
};

long pid_before(const std::string& trace, size_t at) {
    const size_t pid = trace.rfind("\"pid\":", at);
    return pid == std::string::npos ? 0 : std::atol(trace.c_str() + pid + 6);
}

Processes processes_of(const std::string& trace, const std::string& scene) {
    Processes p;
    const std::string named = "\"process_name\",\"args\":{\"name\":\"" + scene + ": ";
    for (size_t at = trace.find(named); at != std::string::npos; at = trace.find(named, at + 1)) {
        if (trace.compare(at + named.size(), 26, "the tour and its clients\"}") == 0)
            p.clients = pid_before(trace, at);
        else
            p.programs.insert(pid_before(trace, at));
    }
    return p;
}

// The value of `"key":` in the event around `at`.
long field(const std::string& trace, size_t at, const std::string& key) {
    const size_t begin = trace.rfind('{', at), found = trace.find("\"" + key + "\":", begin);
    return found == std::string::npos ? -1 : std::atol(trace.c_str() + found + key.size() + 3);
}

// How many flows of bytes go from the clients' process into one of the programs'.
int flows_into(const std::string& trace, const Processes& p) {
    std::map<long, long> started;  // by flow: the process it leaves
    int n = 0;
    // The flows' start and end events, in the order they are written.
    for (size_t at = trace.find("{\"ph\":\""); at != std::string::npos;
         at = trace.find("{\"ph\":\"", at + 1)) {
        if (trace[at + 7] != 's' && trace[at + 7] != 'f') continue;
        const bool start = trace[at + 7] == 's';
        const long pid = field(trace, at, "pid"), id = field(trace, at, "id");
        if (start)
            started[id] = pid;
        else if (started.count(id) && started[id] == p.clients && p.programs.count(pid))
            ++n;
    }
    return n;
}

TEST(TourRegistry, EveryProgramIsInEveryViewOfTheTour) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const TourRun& r = tour_run();
    ASSERT_EQ(r.list_status, 0) << r.list;
    std::string closing = r.list.substr(std::min(r.list.size(), r.list.find("\nNo guard to take away: ")));
    std::replace(closing.begin(), closing.end(), '\n', ' ');
    for (const auto& p : suite::registry()) {
        const std::string lesson = lesson_of(p);
        const std::string t = transcript_of(r.output, p);
        const bool guarded = r.list.find("\n" + p.name + ":") != std::string::npos;
        const size_t reason = closing.find(" " + p.name + " ");
        EXPECT_TRUE(guarded || reason != std::string::npos)
            << p.name << " has no guard in tour --without and is not in its closing sentence: declare its "
            << "guards (.guards, each with its \"Guard NAME:\" comment in " << p.source()
            << ") or why it has none (.unguarded) in " << lesson << "\n"
            << r.list;
        EXPECT_FALSE(t.empty()) << p.name << " has no scene in the tour: declare one in its lesson, "
                                << lesson << " (declare({.scenes = ...}), as CONTRIBUTING.md shows)";
        // A scene the machine cannot play (no xinetd, no liburing) says why and is not held here.
        if (t.empty() || t.find("\n   skipped: ") != std::string::npos) {
            if (!t.empty()) std::printf("%s: its scene was skipped here\n", p.name.c_str());
            continue;
        }
        EXPECT_NE(t.find("  cost: "), std::string::npos)
            << p.name << "'s scene has no cost line under --syscalls: give its scene in " << lesson
            << " the unit of its work (round_unit, other_unit)\n"
            << t;
        if (p.serves()) {
            const std::string svg = suite::read_file(r.dir->path() + "/diagrams/" + p.name + ".svg");
            EXPECT_NE(svg.find("class=\"bytes-up"), std::string::npos)
                << p.name << "'s diagram draws no bytes to the server: its scene in " << lesson
                << " must start it as a Program, which the tour traces, and drive it with Clients";
            EXPECT_EQ(svg.find("(the other end not traced)"), std::string::npos)
                << p.name << "'s diagram leaves a client's bytes unjoined to " << p.name
                << "'s calls: the connection's endpoints (tour/events/streams.cpp) or the calls that move "
                   "its "
                   "bytes (tour/trace/strace.cpp) are not read";
            EXPECT_GT(flows_into(r.trace, processes_of(r.trace, p.name)), 0)
                << p.name << ": the trace file has no flow of bytes from a client into " << p.name
                << "'s process";
        }
    }
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
