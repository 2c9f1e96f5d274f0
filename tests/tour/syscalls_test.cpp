// The tour's --syscalls: the calls it shows are the calls the programs really
// made, as strace itself counted them in the same run; each is put down to
// the process that made it; the loader's start is left out and counted; and
// the cost of one unit of work adds up. Without strace, one line says so and
// the tour goes on as ever.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "process.hpp"
#include "recording.hpp"
#include "trace/strace.hpp"

namespace {

using namespace std::chrono_literals;
using suite::lines_of;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the programs, built as these tests are
#else
constexpr bool sanitized = false;
#endif

using Counts = std::map<std::string, long>;

long number(std::string digits) {
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    return digits.empty() ? -1 : std::stol(digits);
}

bool all_digits(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "3 633 accept(3) → EAGAIN" as 3633 and "accept(3) → EAGAIN": the grouped number first, then the rest.
std::pair<long, std::string> counted_item(const std::string& item) {
    std::string digits;
    size_t at = 0;
    while (at < item.size()) {
        const size_t space = item.find(' ', at);
        const std::string word = item.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (!all_digits(word)) break;
        digits += word;
        at = space == std::string::npos ? item.size() : space + 1;
    }
    return {number(digits), item.substr(at)};
}

// A timed line of the transcript, "   1.234s  WHO: WHAT", as who and what; false for any other line.
bool timed(const std::string& line, std::string& who, std::string& what) {
    const size_t stamp = line.find("s  ");
    if (stamp == std::string::npos || line.find_first_not_of(" 0123456789.") != stamp) return false;
    const size_t colon = line.find(": ", stamp);
    if (colon == std::string::npos) return false;
    who = line.substr(stamp + 3, colon - stamp - 3);
    what = line.substr(colon + 2);
    return true;
}

// Whether `who` is the program itself, its parent process, or one of its children.
bool one_of(const std::string& program, const std::string& who) {
    return who == program || who == program + " parent" || who.rfind(program + " child ", 0) == 0;
}

// The calls the transcript shows `who` making (a name or a test of names), one
// line each or summed up in a loop's line, by the name it shows.
Counts shown_calls_by(const std::string& transcript, const std::function<bool(const std::string&)>& is_who) {
    Counts counts;
    const std::string loop = ", a tight loop: ";
    for (const auto& line : lines_of(transcript)) {
        std::string who, what;
        if (!timed(line, who, what) || !is_who(who)) continue;
        if (what.rfind("in ", 0) == 0 && what.find(loop) != std::string::npos) {
            std::istringstream items(what.substr(what.find(loop) + loop.size()));
            for (std::string item; std::getline(items, item, ',');) {
                if (!item.empty() && item[0] == ' ') item.erase(0, 1);
                const auto [n, call] = counted_item(item);
                counts[call.substr(0, call.find_first_of("( "))] += n;
            }
        } else if (const size_t times = what.find(" times: ");
                   what.rfind("in ", 0) == 0 && times != std::string::npos) {
            // "in 935 us, 12 times: io_uring_enter(3, ...) → 1 submitted": one call made 12 times.
            const size_t count = what.rfind(", ", times) + 2;
            const std::string call = what.substr(times + 8);
            counts[call.substr(0, call.find('('))] += number(what.substr(count, times - count));
        } else if (const size_t open = what.find('(');
                   open != std::string::npos && what.find_first_of(" :") > open) {
            ++counts[what.substr(0, open)];
        }
    }
    return counts;
}

Counts shown_calls(const std::string& transcript, const std::string& who) {
    return shown_calls_by(transcript, [&](const std::string& w) { return w == who; });
}

// The grouped number just before `marker` in `line`: "79" in "79 system calls".
long number_before(const std::string& line, const std::string& marker) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) return -1;
    size_t from = at;
    while (from > 0 &&
           (std::isdigit(static_cast<unsigned char>(line[from - 1])) ||
            (line[from - 1] == ' ' && from > 1 && std::isdigit(static_cast<unsigned char>(line[from - 2])))))
        --from;
    return number(line.substr(from, at - from));
}

// The tour's own count of a trace: "parley's trace: 79 system calls, as strace counts them; 50 shown
// one by one, 0 summed up, 29 left out as the loader's and the C library's (...)".
struct TraceLine {
    long returned = -1, shown = -1, summed = -1, left_out = -1;
};

TraceLine trace_line(const std::string& transcript, const std::string& program) {
    for (const auto& line : lines_of(transcript)) {
        if (line.find(" " + program + "'s trace: ") == std::string::npos) continue;
        return {number_before(line, " system calls, as strace counts them"),
                number_before(line, " shown one by one"), number_before(line, " summed up"),
                number_before(line, " left out as the loader's and the C library's")};
    }
    return {};
}

// A unit's line: "cost: one connection: 14 system calls; resound child 1: 2 read, 2 write, ...; the C
// library: 5 (...)", as calls by who made them, with the total under "" and the C library's under "the C
// library"; what only a process's first round costs is apart from the total, under "only on a process's
// first".
std::map<std::string, Counts> unit_line(const std::string& transcript, const std::string& what) {
    std::map<std::string, Counts> parts;
    const std::string head = "           cost: " + what + ": ";
    const size_t at = transcript.find(head);
    if (at == std::string::npos) return parts;
    std::string line = transcript.substr(at + head.size());
    line = line.substr(0, line.find('\n'));
    std::vector<std::string> pieces;
    for (size_t from = 0, to; from <= line.size(); from = to + 2) {
        to = line.find("; ", from);
        if (to == std::string::npos) to = line.size();
        pieces.push_back(line.substr(from, to - from));
    }
    parts[""][""] = number(pieces[0].substr(0, pieces[0].find(" system call")));
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string once = "only on a process's first, ";
        if (pieces[i].rfind(once, 0) == 0) {
            parts["once"][""] = number(pieces[i].substr(once.size(), pieces[i].find(" more") - once.size()));
            continue;
        }
        const size_t colon = pieces[i].find(": ");
        const std::string who = pieces[i].substr(0, colon), calls = pieces[i].substr(colon + 2);
        if (who == "the C library") {
            parts[who][""] = number(calls.substr(0, calls.find(" (")));
            continue;
        }
        std::istringstream in(calls);
        for (std::string call; std::getline(in, call, ',');) {
            if (!call.empty() && call[0] == ' ') call.erase(0, 1);
            const auto [n, name] = counted_item(call);
            parts[who][name] = n;
        }
    }
    return parts;
}

long sum(const std::map<std::string, Counts>& parts) {
    long n = 0;
    for (const auto& [who, calls] : parts)
        if (!who.empty() && who != "once")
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
    return tour::trace::read_log(found);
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
                                         "resound",
                                         "palaver",
                                         "knocker",
                                         "abacus"};
        status_ = suite::run_command(argv, &transcript_);
        // In a sanitizer build the run-time's own thread makes a process
        // two-threaded, and the tour then names the program's thread "main":
        // the checks read the names without it.
        for (const std::string main : {" main: ", " main\n", " main;"})
            for (size_t at; (at = transcript_.find(main)) != std::string::npos;) transcript_.erase(at, 5);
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
    EXPECT_NE(transcript_.find("tour: 6 programs in "), std::string::npos);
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
          {"getpid", "getpid"}}},
        {"ricochet", {{"socket", "socket"}, {"listen", "listen"}, {"fcntl", "fcntl"}, {"accept", "accept"}}},
        {"resound", {{"socket", "socket"}, {"listen", "listen"}, {"accept", "accept"}, {"clone", "fork"}}},
    };
    for (const auto& [program, names] : model) {
        SCOPED_TRACE(program);
        const Counts counted = tour::trace::strace_count(kept_trace(traces_->path(), program));
        ASSERT_GT(counted.count("total"), 0u) << "no count at the end of " << program << "'s trace";
        const std::string& name = program;  // (not every compiler lets a lambda capture a structured binding)
        Counts shown = shown_calls_by(transcript_, [&](const std::string& who) { return one_of(name, who); });
        for (const auto& [kernel, learner] : names)
            EXPECT_EQ(shown[learner], counted.at(kernel)) << kernel << " shown as " << learner << "\n"
                                                          << transcript_;
        // The loader (and a sanitizer's run-time) reads, writes and closes files as well.
        for (const char* name : {"read", "write", "close"})
            EXPECT_LE(shown[name], counted.count(name) ? counted.at(name) : 0) << name;
        const TraceLine line = trace_line(transcript_, program);
        EXPECT_EQ(line.returned, counted.at("total")) << transcript_;
        EXPECT_EQ(line.shown + line.summed + line.left_out, line.returned);
        EXPECT_GT(line.left_out, 20) << "the loader's start is left out";
    }
    for (const char* noise : {": execve(", ": mmap(", ": brk(", ": openat(", ": mprotect("})
        EXPECT_EQ(transcript_.find(noise), std::string::npos) << noise;
    // ricochet's loop: thousands of failed calls a second, summed up.
    bool loop = false;
    for (const auto& l : lines_of(transcript_))
        loop = loop || (l.find("ricochet: in ") != std::string::npos &&
                        l.find(", a tight loop: ") != std::string::npos &&
                        l.find(" accept(3) → EAGAIN, ") != std::string::npos &&
                        l.find(" read(5) → EAGAIN") != std::string::npos);
    EXPECT_TRUE(loop) << transcript_;
}

TEST_F(Syscalls, PutEachCallDownToTheProcessThatMadeIt) {
    // The children /proc shows are the ones the parent's forks returned, and
    // what each child read is in its own lines of the trace.
    const std::string listed = "resound has child processes ";
    const size_t at = transcript_.find(listed);
    ASSERT_NE(at, std::string::npos) << transcript_;
    const auto pids =
        words_of(transcript_.substr(at + listed.size(), transcript_.find(" (", at) - at - listed.size()));
    ASSERT_EQ(pids.size(), 2u) << transcript_;
    const std::set<std::string> children = {pids[0].substr(0, pids[0].size() - 1), pids[1]};
    // The forks in their order (the process IDs may wrap round, so /proc's
    // list may have another). The child's name may go on with " main" (a
    // sanitizer's thread beside it) and the fork's wait, "(after 5 ms)".
    auto forked = [&](const std::string& child) {
        const std::string fork = "resound parent: fork() → ";
        for (const auto& l : lines_of(transcript_)) {
            const size_t f = l.find(fork);
            const size_t c = l.find(child);
            if (f != std::string::npos && c != std::string::npos &&
                (c + child.size() == l.size() || l[c + child.size()] == ' '))
                return l.substr(f + fork.size(), l.find(':', f + fork.size()) - f - fork.size());
        }
        return std::string();
    };
    const std::string first = forked(": resound child 1"), second = forked(": resound child 2");
    EXPECT_EQ((std::set<std::string>{first, second}), children) << transcript_;
    EXPECT_NE(transcript_.find("resound child 1: read(4) → 6 bytes: hello\\n"), std::string::npos);
    EXPECT_NE(transcript_.find("resound child 2: read(4) → 7 bytes: from B\\n"), std::string::npos);
    const std::string trace = kept_trace(traces_->path(), "resound");
    const auto calls = tour::trace::parse_trace(trace).calls;
    // The child's read of its connection, with the descriptor's endpoint
    // strace gave after its number, whether its bytes were there at once or
    // it waited for them first.
    auto read_by = [&](const std::string& pid, const std::string& bytes) {
        return std::any_of(calls.begin(), calls.end(), [&](const tour::trace::Call& c) {
            const auto endpoint = c.ends.find("4");
            return std::to_string(c.tid) == pid && c.name == "read" && tour::trace::arg(c, 0) == "4" &&
                   endpoint != c.ends.end() && !endpoint->second.empty() && tour::trace::arg(c, 1) == bytes;
        });
    };
    EXPECT_TRUE(read_by(first, "\"hello\\n\"")) << trace;
    EXPECT_TRUE(read_by(second, "\"from B\\n\"")) << trace;
    EXPECT_TRUE(shown_calls(transcript_, "resound parent")["read"] == 0)
        << "the parent only accepts and forks";
    EXPECT_EQ(shown_calls(transcript_, "resound parent")["accept"],
              shown_calls(transcript_, "resound parent")["fork"] + 1)
        << "one accept per child, and the one that the interrupt ends";
    // parley's single thread gets the kernel's notification with the descriptor in si_fd.
    EXPECT_NE(transcript_.find("parley: sigwaitinfo({SIGIO, SIGRTMIN}) → SIGRTMIN, si_code POLL_IN, si_fd 4"),
              std::string::npos);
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
    // A new child's first line also sets up stdout's buffer: that is shown
    // apart, so the line costs what every later one does.
    EXPECT_EQ(line.at("").at(""), 3) << transcript_;
    ASSERT_TRUE(line.count("once")) << transcript_;
    EXPECT_GT(line.at("once").at(""), 0);
    const auto echo = unit_line(transcript_.substr(0, resound), "one echoed line");
    ASSERT_TRUE(echo.count("ricochet")) << transcript_;
    EXPECT_EQ(echo.at("ricochet"), (Counts{{"read", 1}, {"write", 2}}));
    const auto connection = unit_line(transcript_, "one connection");
    ASSERT_TRUE(connection.count("resound parent")) << transcript_;
    EXPECT_EQ(connection.at("resound parent"), (Counts{{"accept", 1}, {"fork", 1}, {"close", 1}}));
    // The child closes the listener and the connection, reads the line and the end, writes the log and the
    // echo (and in a sanitizer build starts the run-time's thread).
    for (const auto& [call, count] : Counts{{"close", 2}, {"read", 2}, {"write", 2}})
        EXPECT_EQ(connection.at("resound child 1").at(call), count) << call << "\n" << transcript_;
    for (const auto* unit : {&message, &line, &connection, &echo})
        EXPECT_EQ(sum(*unit), unit->at("").at("")) << "the counts add up";
}

// The line of the transcript that holds `text` first, or npos.
size_t line_of(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return std::string::npos;
}

TEST_F(Syscalls, ReadForALearner) {
    const auto lines = lines_of(transcript_);
    // A legend before the first scene.
    const size_t legend = line_of(lines, "the system calls: NAME: call(arguments) → result");
    EXPECT_LT(legend, line_of(lines, "parley: chat on port 3600")) << transcript_;
    EXPECT_NE(transcript_.find("\"cost:\" counts the calls of one unit of work"), std::string::npos);
    // A wait that something happened during is shown where it began too:
    // parley waits for its first notification before A connects.
    const size_t began = line_of(lines, "parley: waits: sigwaitinfo({SIGIO, SIGRTMIN}) …");
    const size_t connects = line_of(lines, "A connects to 127.0.0.1 port 3600");
    const size_t returned = line_of(lines, "parley: sigwaitinfo({SIGIO, SIGRTMIN}) → SIGRTMIN, si_code POLL_IN, si_fd 3");
    EXPECT_LT(began, connects) << transcript_;
    EXPECT_LT(connects, returned) << transcript_;
    // So do abacus's workers, waiting on t_cond before main's broadcast; and
    // they are numbered as abacus numbers them in its "Start N" lines.
    // (A worker slower to start than main to fill the array never waits, and
    // with none waiting the broadcast makes no call.)
    const size_t broadcast = line_of(lines, ": futex: wake all (broadcast) on t_cond");
    if (broadcast != std::string::npos) {
        EXPECT_LT(line_of(lines, ": waits: futex: wait on t_cond"), broadcast) << transcript_;
    }
    // (ThreadSanitizer's run-time starts a thread of its own with the first
    // one the program makes, and is numbered among them.)
    if (transcript_.find("abacus worker 4") == std::string::npos) {
        for (const char* worker : {"abacus worker 0: ", "abacus worker 3: "})
            EXPECT_NE(transcript_.find(worker), std::string::npos) << worker << "\n" << transcript_;
    }
    // A descriptor reads as its number, whatever strace tells of it beside
    // (the terminal's device that stdout is, "1</dev/pts/0<char 136:0>>").
    EXPECT_NE(transcript_.find(": write(1, "), std::string::npos) << transcript_;
    EXPECT_EQ(transcript_.find("(1>"), std::string::npos) << transcript_;
    EXPECT_EQ(transcript_.find("<char "), std::string::npos) << transcript_;
    // The lock of the C library's that a worker lets go just after it wrote
    // to descriptor 1 is stdout's, and named so; a worker that holds t_lock
    // while it prints lets that go there instead. (A sanitizer's run-time
    // takes locks of its own in memory it mapped, and those keep their
    // addresses.)
    std::map<std::string, std::string> last_call;  // by worker
    int after_write = 0, named = 0;
    for (const auto& l : lines) {
        std::string who, what;
        if (!timed(l, who, what) || who.rfind("abacus worker ", 0) != 0) continue;
        if (last_call[who].rfind("write(1, ", 0) == 0 && what.rfind("futex: wake 1 on ", 0) == 0 &&
            what.rfind("futex: wake 1 on t_lock ", 0) != 0) {
            ++after_write;
            if (what.rfind("futex: wake 1 on stdout's lock", 0) == 0) ++named;
        }
        last_call[who] = what;
    }
    if (after_write > 0 && !sanitized) {
        EXPECT_GT(named, 0) << transcript_;
    }
    EXPECT_EQ(transcript_.find("stdout's lock (the C library's, held by each printf) → EAGAIN\n"),
              std::string::npos)
        << "a wait's EAGAIN is explained";
    // palaver's ready list names the descriptor: the listener (4), then A (5).
    EXPECT_NE(transcript_.find("palaver: epoll_wait(3) → 1: fd 4 EPOLLIN"), std::string::npos) << transcript_;
    EXPECT_NE(transcript_.find("palaver: epoll_wait(3) → 1: fd 5 EPOLLIN"), std::string::npos) << transcript_;
    // knocker's interface lookup, said in words.
    EXPECT_NE(transcript_.find("knocker: sendto(3, a netlink request, RTM_GETLINK with NLM_F_DUMP: the kernel is "
                               "asked for every network interface) → 20"),
              std::string::npos)
        << transcript_;
    EXPECT_NE(transcript_.find("netlink's NLMSG_DONE: the end of the list"), std::string::npos);
    EXPECT_EQ(transcript_.find("nlmsg_len"), std::string::npos) << transcript_;
    // Every cost line says so first.
    for (const auto& l : lines) {
        if (l.find(" system calls; ") != std::string::npos && l.find("'s trace: ") == std::string::npos) {
            EXPECT_EQ(l.rfind("           cost: ", 0), 0u) << l;
        }
    }
}

TEST_F(Syscalls, GiveParleysStaleNotificationItsAside) {
    // After A closes, a notification queued before the close comes for
    // descriptor 4; the aside says what parley does with it, as its trace shows.
    const auto lines = lines_of(transcript_);
    const size_t closed = line_of(lines, "parley: close(4) → 0");
    ASSERT_NE(closed, std::string::npos) << transcript_;
    const size_t aside = line_of(lines, "a notification queued before the close arrives after it; parley ", closed);
    ASSERT_NE(aside, std::string::npos) << transcript_;
    const bool reads_again = line_of(lines, "parley: read(4) → EBADF", closed) < aside;
    EXPECT_NE(lines[aside].find(reads_again ? "still reads and closes descriptor 4, and both fail with EBADF"
                                            : "passes over it"),
              std::string::npos)
        << lines[aside];
}

// What the lines say, read as a learner reads them: which table a listener
// is in, an accept that asks for no address, a ring's setup and its
// submissions, the kernel's work for a program on io_uring, calls alike to
// the letter summed up, why holler and knocker print what they print, which
// worker a counter line is, and what strace does to turnstile's turns.
TEST(SyscallsSay, WhatALearnerWouldOtherwiseMisread) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    // Drawn from the recording of every scene, as the run that recorded it printed them.
    std::string out;
    ASSERT_EQ(tour_test::render(
                  {"--syscalls", "canyon", "chorus", "carillon", "holler", "knocker", "turnstile"}, out),
              0)
        << out;
    struct Case {
        const char* scene;
        std::vector<std::string> shown, not_shown;
    };
    const std::vector<Case> cases = {
        {"canyon", {"canyon listens on port 3603 (seen in /proc/net/tcp6)"}, {"(seen in /proc/net/tcp)"}},
        {"chorus", {": accept(3) → 4 (no address asked for)"}, {"from NULL"}},
        {"carillon",
         {"carillon: io_uring_setup(4096 entries, IORING_SETUP_CQSIZE|IORING_SETUP_SINGLE_ISSUER|"
          "IORING_SETUP_DEFER_TASKRUN) → 3",
          "the accepts, receives and sends are the ring's: carillon makes none of those calls",
          "carillon: io_uring_enter(3, submit 1, wait for 1) → 1 submitted",
          " times: io_uring_enter(3, submit 1, wait for 1) → 1 submitted"},
         {"0x3000"}},
        {"holler", {"two colons and status 0, as holler's page has it"}, {}},
        {"knocker", {"each refusal takes two lines on standard error, as knocker's page has it"}, {}},
        {"turnstile", {"a worker's line is its pthread_self() and the counter: "}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        const size_t from = out.find("\n" + std::string(c.scene) + ": ");
        ASSERT_NE(from, std::string::npos) << out;
        const std::string scene = out.substr(from, out.find("\n\n", from + 1) - from);
        if (scene.find("is not built") != std::string::npos) continue;  // carillon without liburing
        for (const auto& line : c.shown)
            EXPECT_NE(scene.find(line), std::string::npos) << line << "\n" << scene;
        for (const auto& line : c.not_shown)
            EXPECT_EQ(scene.find(line), std::string::npos) << line << "\n" << scene;
    }
    // A descriptor that is a terminal, "1</dev/pts/3<char 136:3>>" in strace's text, is its number.
    EXPECT_EQ(out.find("write(1>"), std::string::npos) << out;
    // Four calls alike to the letter one after another are summed up: no
    // more than three such lines in a row. (On a loaded machine a call that
    // waited 5 ms parts carillon's run, and a piece of fewer than four is
    // shown call by call.)
    std::string before;
    int alike = 0;
    for (const auto& line : lines_of(out)) {
        alike = line == before ? alike + 1 : 1;
        if (line.find("io_uring_enter") != std::string::npos) {
            EXPECT_LT(alike, 4) << line;
        }
        before = line;
    }
    // turnstile's turns: from one worker, said so; or, slowed by strace, from both, and said why.
    const size_t turnstile = out.find("\nturnstile: ");
    EXPECT_TRUE(out.find("all steps came from one worker", turnstile) != std::string::npos ||
                out.find("strace stops each call on its way in and out", turnstile) != std::string::npos)
        << out.substr(turnstile);
}

// The kernel raises SIGPIPE on a write to a connection whose peer is gone;
// strace shows it as sent by the writer itself, and the line says what it is.
TEST(SyscallsSay, TheKernelsSigpipeOnTheWriteThatFailed) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::string out;
    suite::run_command({suite::program_path("tour"), "--syscalls", "--without", "parley:sigpipe"}, &out,
                       suite::patience(120s));
    EXPECT_NE(out.find("parley: the kernel raises SIGPIPE on its write(5) that failed with EPIPE"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("the signal SIGPIPE arrives"), std::string::npos) << out;
}

// A guard's runs are traced as the program's scene is: abacus's workers
// numbered from 0 as it prints them, its futexes named t_cond and t_lock.
TEST(SyscallsSay, AGuardsRunsNameThreadsAndFutexesAsTheScene) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::string out;
    suite::run_command({suite::program_path("tour"), "--syscalls", "--without", "abacus:predicate"}, &out,
                       suite::patience(120s));
    for (const char* run : {"abacus:predicate, as it is", "abacus:predicate, with the fault provoked"}) {
        SCOPED_TRACE(run);
        const size_t from = out.find(std::string("\n") + run);
        ASSERT_NE(from, std::string::npos) << out;
        const std::string scene = out.substr(from, out.find("\n\n", from + 1) - from);
        // abacus's own condition variable and mutex by their names wherever a
        // worker waits on them. (With every worker late, as the fault makes
        // them or a loaded machine may, none waits on t_cond at all.)
        for (const auto& [kind, name] :
             {std::pair<std::string, std::string>{" (the condition variable)", "t_cond"},
              {" (the mutex)", "t_lock"}})
            for (size_t at = scene.find(kind); at != std::string::npos; at = scene.find(kind, at + 1))
                EXPECT_TRUE(at >= name.size() && scene.compare(at - name.size(), name.size(), name) == 0)
                    << name << "\n"
                    << scene;
        // ThreadSanitizer's run-time starts a thread of its own, numbered
        // among the workers, and takes locks of its own at their addresses.
        if (scene.find("abacus worker 4") != std::string::npos) continue;
        EXPECT_NE(scene.find("abacus worker 0: "), std::string::npos) << scene;
        // A futex is named by its address only in memory the program mapped
        // (AddressSanitizer's allocator takes a lock there when the workers
        // meet in it), never t_cond's or t_lock's.
        const std::string mapped = "a lock inside the C library";
        for (size_t at = scene.find(" at 0x"); at != std::string::npos; at = scene.find(" at 0x", at + 1))
            EXPECT_TRUE(at >= mapped.size() && scene.compare(at - mapped.size(), mapped.size(), mapped) == 0)
                << scene;
    }
}

TEST(SyscallsUnderXinetd, SumUpItsOwnStartUpAndKeepTheServicesCalls) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    if (suite::find_tool("xinetd").empty()) GTEST_SKIP() << "xinetd is not installed";
    std::string transcript;
    ASSERT_EQ(suite::run_command({suite::program_path("tour"), "--syscalls", "porter"}, &transcript), 0)
        << transcript;
    if (transcript.find("skipped") != std::string::npos) GTEST_SKIP() << transcript;
    const auto lines = lines_of(transcript);
    const size_t startup = line_of(lines, "xinetd parent: its own start-up, the next ");
    ASSERT_NE(startup, std::string::npos) << transcript;
    EXPECT_NE(lines[startup].find(" close → EBADF"), std::string::npos) << lines[startup];
    EXPECT_EQ(transcript.find("a tight loop: 19"), std::string::npos) << "the closing loop is in the start-up's line";
    // The model stays, call by call: the listener, accept, fork, dup2, exec, and porter's own read and write.
    const size_t listen = line_of(lines, "xinetd parent: listen(5, ", startup);
    const size_t accept = line_of(lines, "xinetd parent: accept(5) → ", listen);
    const size_t prepared = line_of(lines, "xinetd child 1: its own preparation for the service, the next ", accept);
    const size_t dup = line_of(lines, "xinetd child 1: dup2(", prepared);
    const size_t exec = line_of(lines, "porter (xinetd child 1): execve(porter) → 0", dup);
    const size_t read = line_of(lines, "porter (xinetd child 1): read(0) → 6 bytes: hello\\n", exec);
    EXPECT_NE(read, std::string::npos) << transcript;
    EXPECT_NE(transcript.find("           cost: one echoed line: 2 system calls; porter (xinetd child 1): 1 read, "
                              "1 write\n"),
              std::string::npos)
        << transcript;
    // Up to its listener, xinetd's own work is one line besides the listener's own calls.
    int before_listen = 0;
    for (size_t i = 0; i < listen && i < lines.size(); ++i)
        before_listen += lines[i].find("s  xinetd parent: ") != std::string::npos ? 1 : 0;
    EXPECT_LE(before_listen, 5) << transcript;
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
