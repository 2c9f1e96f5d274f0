// The tour's --syscalls: the calls it shows are the calls the programs really
// made, as strace itself counted them in the same run; each is put down to
// the process that made it; the loader's start is left out and counted; and
// the cost of one unit of work adds up. Without strace, one line says so and
// the tour goes on as ever.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

using Counts = std::map<std::string, long>;

long number(std::string digits) {
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    return std::stol(digits);
}

// strace's own table at the end of a trace (strace -c): calls by name, and "total".
Counts strace_count(const std::string& trace) {
    Counts counts;
    std::istringstream in(trace.substr(trace.find("% time")));
    const std::regex row(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, row)) counts[m[2]] = std::stol(m[1]);
    return counts;
}

// The calls the transcript shows `who` making, one line each or summed up in a loop's line.
Counts shown_calls(const std::string& transcript, const std::string& who) {
    Counts counts;
    std::istringstream in(transcript);
    const std::regex call(R"(^\s+\d+\.\d+s  )" + who + R"(: (\w+)\()");
    const std::regex loop(R"(^\s+\d+\.\d+s  )" + who + R"(: in [^,]+, a tight loop: (.*)$)");
    const std::regex item(R"((\d[\d ]*) (\w+))");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, loop)) {
            const std::string items = m[1];
            for (std::sregex_iterator i(items.begin(), items.end(), item), end; i != end; ++i)
                counts[(*i)[2]] += number((*i)[1]);
        } else if (std::regex_search(line, m, call)) {
            ++counts[m[1]];
        }
    }
    return counts;
}

// The tour's own count of a trace: "parley's trace: 79 system calls, as strace counts them; 50 shown
// one by one, 0 summed up in loops, 29 left out as the loader's and the C library's (...)".
struct TraceLine {
    long returned = -1, shown = -1, summed = -1, left_out = -1;
};

TraceLine trace_line(const std::string& transcript, const std::string& program) {
    const std::regex line(
        program +
        R"('s trace: ([\d ]+) system calls, as strace counts them; ([\d ]+) shown one by one, ([\d ]+) summed up in loops, ([\d ]+) left out as the loader's and the C library's)");
    std::smatch m;
    TraceLine t;
    if (std::regex_search(transcript, m, line)) t = {number(m[1]), number(m[2]), number(m[3]), number(m[4])};
    return t;
}

// A unit's line: "one echoed line: 7 system calls; resound child 1: 1 read, 2 write; the C library: 4 (...)",
// as calls by who made them, with the total under "" and the C library's under "the C library".
std::map<std::string, Counts> unit_line(const std::string& transcript, const std::string& what) {
    std::map<std::string, Counts> parts;
    const size_t at = transcript.find("           " + what + ": ");
    if (at == std::string::npos) return parts;
    std::string line = transcript.substr(at + 11 + what.size() + 2);
    line = line.substr(0, line.find('\n'));
    std::vector<std::string> pieces;
    for (size_t from = 0, to; from <= line.size(); from = to + 2) {
        to = line.find("; ", from);
        if (to == std::string::npos) to = line.size();
        pieces.push_back(line.substr(from, to - from));
    }
    parts[""][""] = number(pieces[0].substr(0, pieces[0].find(" system call")));
    const std::regex item(R"(^([\d ]+?) (\D.*)$)");
    std::smatch m;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const size_t colon = pieces[i].find(": ");
        const std::string who = pieces[i].substr(0, colon), calls = pieces[i].substr(colon + 2);
        if (who == "the C library") {
            parts[who][""] = number(calls.substr(0, calls.find(" (")));
            continue;
        }
        std::istringstream in(calls);
        for (std::string call; std::getline(in, call, ',');) {
            if (!call.empty() && call[0] == ' ') call.erase(0, 1);
            if (std::regex_match(call, m, item)) parts[who][m[2]] = number(m[1]);
        }
    }
    return parts;
}

long sum(const std::map<std::string, Counts>& parts) {
    long n = 0;
    for (const auto& [who, calls] : parts)
        if (!who.empty())
            for (const auto& [name, count] : calls) n += count;
    return n;
}

// The whole trace the tour kept of a program.
std::string kept_trace(const std::string& dir, const std::string& program) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(program + ".", 0) == 0) found = dir + "/" + e->d_name;
        closedir(d);
    }
    return suite::read_file(found);
}

class Syscalls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (suite::find_tool("strace").empty()) return;
        std::vector<std::string> argv = {suite::program_path("tour"),
                                         "--syscalls",
                                         "--keep-traces",
                                         traces_->path(),
                                         "parley",
                                         "ricochet",
                                         "resound"};
        status_ = suite::run_command(argv, &transcript_);
    }
    void SetUp() override {
        if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
        ASSERT_EQ(status_, 0) << transcript_;
    }
    static std::string transcript_;
    static int status_;
    static std::unique_ptr<suite::TempDir> traces_;
};

std::string Syscalls::transcript_;
int Syscalls::status_ = -1;
std::unique_ptr<suite::TempDir> Syscalls::traces_ = std::make_unique<suite::TempDir>();

TEST_F(Syscalls, ShowEveryCallStraceCountedLeavingOutOnlyTheLoadersAndTheCLibrarys) {
    EXPECT_NE(transcript_.find("tour: 3 programs in "), std::string::npos);
    EXPECT_NE(transcript_.find("; all as expected"), std::string::npos) << transcript_;
    // The calls the loader and the C library never make: each shown, one line each or summed.
    const std::map<std::string, std::map<std::string, std::string>> model = {
        {"parley",
         {{"socket", "socket"},
          {"bind", "bind"},
          {"listen", "listen"},
          {"fcntl", "fcntl"},
          {"accept", "accept"},
          {"setsockopt", "setsockopt"},
          {"rt_sigtimedwait", "sigwaitinfo"},
          {"rt_sigprocmask", "sigprocmask"},
          {"write", "write"},
          {"getpid", "getpid"}}},
        {"ricochet",
         {{"socket", "socket"},
          {"listen", "listen"},
          {"fcntl", "fcntl"},
          {"accept", "accept"},
          {"write", "write"}}},
        {"resound",
         {{"socket", "socket"},
          {"listen", "listen"},
          {"accept", "accept"},
          {"clone", "fork"},
          {"write", "write"}}},
    };
    for (const auto& [program, names] : model) {
        SCOPED_TRACE(program);
        const Counts counted = strace_count(kept_trace(traces_->path(), program));
        ASSERT_GT(counted.count("total"), 0u) << "no count at the end of " << program << "'s trace";
        Counts shown;
        for (const std::string& who :
             std::vector<std::string>{program, program + " parent", program + R"( child \d+)"})
            for (const auto& [name, n] : shown_calls(transcript_, who)) shown[name] += n;
        for (const auto& [kernel, learner] : names)
            EXPECT_EQ(shown[learner], counted.at(kernel)) << kernel << " shown as " << learner << "\n"
                                                          << transcript_;
        // The loader reads and closes a file or two as well.
        for (const char* name : {"read", "close"}) {
            EXPECT_LE(shown[name], counted.count(name) ? counted.at(name) : 0) << name;
            EXPECT_GE(shown[name] + 4, counted.count(name) ? counted.at(name) : 0) << name;
        }
        const TraceLine line = trace_line(transcript_, program);
        EXPECT_EQ(line.returned, counted.at("total")) << transcript_;
        EXPECT_EQ(line.shown + line.summed + line.left_out, line.returned);
        EXPECT_GT(line.left_out, 20) << "the loader's start is left out";
    }
    for (const char* noise : {": execve(", ": mmap(", ": brk(", ": openat(", ": mprotect("})
        EXPECT_EQ(transcript_.find(noise), std::string::npos) << noise;
    // ricochet's loop: thousands of failed calls a second, summed up.
    EXPECT_TRUE(std::regex_search(
        transcript_,
        std::regex(
            R"(ricochet: in [\d.]+ s, a tight loop: [\d ]+ accept\(3\) → EAGAIN, [\d ]+ read\(\d+\) → EAGAIN)")))
        << transcript_;
}

TEST_F(Syscalls, PutEachCallDownToTheProcessThatMadeIt) {
    // The children /proc shows are the ones the parent's forks returned, and
    // what each child read is in its own lines of the trace.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(transcript_, m, std::regex(R"(resound has child processes (\d+), (\d+) )")));
    const std::string first = m[1], second = m[2];
    EXPECT_NE(transcript_.find("resound parent: fork() → " + first + ": resound child 1\n"),
              std::string::npos);
    EXPECT_NE(transcript_.find("resound parent: fork() → " + second + ": resound child 2\n"),
              std::string::npos);
    EXPECT_NE(transcript_.find("resound child 1: read(4) → 6 bytes: hello\\n"), std::string::npos);
    EXPECT_NE(transcript_.find("resound child 2: read(4) → 7 bytes: from B\\n"), std::string::npos);
    const std::string trace = kept_trace(traces_->path(), "resound");
    // (a call that another process's line interrupted is written in two halves)
    const std::string read = R"( +[\d.]+ (read\(4, |<\.\.\. read resumed>))";
    EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)" + first + read + R"("hello\\n")"))) << trace;
    EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)" + second + read + R"("from B\\n")"))) << trace;
    EXPECT_TRUE(shown_calls(transcript_, "resound parent")["read"] == 0)
        << "the parent only accepts and forks";
    EXPECT_EQ(shown_calls(transcript_, "resound parent")["accept"],
              shown_calls(transcript_, "resound parent")["fork"] + 1)
        << "one accept per child, and the one that the interrupt ends";
    // parley's single thread gets the kernel's notification with the descriptor in si_fd.
    EXPECT_TRUE(std::regex_search(
        transcript_,
        std::regex(R"(parley: sigwaitinfo\(\{SIGIO, SIGRTMIN\}\) → SIGRTMIN, si_code POLL_IN, si_fd 4)")));
    EXPECT_NE(transcript_.find("parley: fcntl(4, F_SETFL, O_RDWR|O_NONBLOCK|O_ASYNC) → 0"),
              std::string::npos);
    EXPECT_NE(transcript_.find("parley: fcntl(4, F_SETSIG, SIGRTMIN) → 0"), std::string::npos);
}

TEST_F(Syscalls, CountWhatOneUnitOfWorkCost) {
    const auto message = unit_line(transcript_, "one message to two clients");
    EXPECT_EQ(message.at("").at(""), 4);
    EXPECT_EQ(message.at("parley"), (Counts{{"sigwaitinfo", 1}, {"read", 1}, {"write", 2}})) << transcript_;
    // Each echoed line: the read, the line printed, the bytes sent back.
    const size_t resound = transcript_.find("\nresound: ");
    const auto line = unit_line(transcript_.substr(resound), "one echoed line");
    ASSERT_TRUE(line.count("resound child 1")) << transcript_;
    EXPECT_EQ(line.at("resound child 1"), (Counts{{"read", 1}, {"write", 2}}));
    const auto echo = unit_line(transcript_.substr(0, resound), "one echoed line");
    ASSERT_TRUE(echo.count("ricochet")) << transcript_;
    EXPECT_EQ(echo.at("ricochet"), (Counts{{"read", 1}, {"write", 2}}));
    const auto connection = unit_line(transcript_, "one connection");
    ASSERT_TRUE(connection.count("resound parent")) << transcript_;
    EXPECT_EQ(connection.at("resound parent"), (Counts{{"accept", 1}, {"fork", 1}, {"close", 1}}));
    EXPECT_EQ(connection.at("resound child 1"), (Counts{{"close", 2}, {"read", 2}, {"write", 2}}));
    for (const auto* unit : {&message, &line, &connection, &echo})
        EXPECT_EQ(sum(*unit), unit->at("").at("")) << "the counts add up";
}

TEST(SyscallsWithoutStrace, SaySoInOneLineAndShowTheScenesAsEver) {
    suite::Options o;
    o.args = {"--syscalls", "parley"};
    o.environment = {"PATH=/nonexistent"};
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    ASSERT_EQ(tour.wait_exit(suite::patience(60s)), suite::exited(0)) << tour.output();
    const std::string out = tour.output();
    EXPECT_NE(out.find("tour: --syscalls needs strace (apt-get install strace); the scenes run without it\n"),
              std::string::npos)
        << suite::escape(out);
    EXPECT_NE(out.find("A receives 27 bytes: user name (4) hello from A\\n"), std::string::npos);
    EXPECT_EQ(out.find("parley: socket("), std::string::npos);
    EXPECT_NE(out.find("all as expected"), std::string::npos);
}

}  // namespace
