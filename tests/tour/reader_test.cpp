// The reader of strace's text and the table of calls, over small logs as
// strace writes them: the Nth call of a kind in a thread after a marker,
// the bytes each kind of read and write moves, and the calls in which a
// process waits for its next event, select among them.
#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "files.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "trace/strace.hpp"

namespace {

using namespace std::chrono_literals;
using tour::trace::Found;
using tour::trace::Seek;

// Two threads of a server under `strace -f`: 100 listens, then accepts the
// victim's connection; 101 reads a client's bytes, one read waiting and
// resumed with them.
const char* const server_log =
    "100 read(3, \"\\177ELF\", 832) = 832\n"
    "100 read(3, \"x\", 4096) = 1\n"
    "100 listen(3, 4096) = 0\n"
    "101 read(5, \"b\\n\", 1024) = 2\n"
    "101 read(5,  <unfinished ...>\n"
    "100 accept(3, NULL, NULL <unfinished ...>\n"
    "101 <... read resumed>\"v1\\n\", 1024) = 3\n"
    "100 <... accept resumed>) = 6\n"
    "100 read(6, \"v2\\n\", 1024) = 3\n"
    "101 read(5, \"v3\\n\", 1024) = 1024\n"
    "101 read(5, \"v4\\n\", 1024) = 3\n"
    "100 +++ exited with 0 +++\n";

bool has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

struct FindCase {
    const char* what;
    Seek seek;
    int n;                 // 0: none
    const char* line_has;  // a piece of the line found
};

std::vector<FindCase> find_cases() {
    auto seek = [](std::vector<std::string> names, std::string after, bool in_thread, int least,
                   std::function<bool(const std::string&)> holds) {
        Seek s;
        s.names = std::move(names);
        s.after = std::move(after);
        s.after_in_thread = in_thread;
        s.least = least;
        s.holds = std::move(holds);
        return s;
    };
    return {
        {"the first of its kind", seek({"read"}, "", true, 0, nullptr), 1, "ELF"},
        {"each thread counts its own", seek({"read"}, "", true, 0, [](auto& l) { return has(l, "b\\n"); }), 1,
         "101 read(5, \"b"},
        {"a waiting call is found by the bytes of its resumption",
         seek({"read"}, "", true, 0, [](auto& l) { return has(l, "v1\\n"); }), 2, "<... read resumed>"},
        {"after a marker in its own thread", seek({"read"}, " accept(", true, 0, nullptr), 3, "v2"},
        {"after a marker in any thread, above every count reached by then",
         seek({"read"}, "listen(", false, 0, nullptr), 3, "v2"},
        {"after a marker in a call's result", seek({"read"}, ") = 1024", true, 0, nullptr), 4, "v4"},
        {"N at least", seek({"read"}, "", true, 4, nullptr), 4, "v4"},
        {"one of several kinds", seek({"accept4", "accept"}, "listen(", false, 0, nullptr), 1, "accept(3"},
        {"none such", seek({"write"}, "", true, 0, nullptr), 0, ""},
        {"none after the marker", seek({"accept"}, "v4", true, 0, nullptr), 0, ""},
    };
}

TEST(Reader, FindsTheNthCallOfAKindInAThreadAfterAMarker) {
    for (const FindCase& c : find_cases()) {
        const Found found = tour::trace::find_call(server_log, c.seek);
        EXPECT_EQ(found.n, c.n) << c.what;
        if (c.n > 0) {
            EXPECT_NE(found.line.find(c.line_has), std::string::npos) << c.what << ": " << found.line;
            EXPECT_EQ(found.name, c.seek.names.size() == 1 ? c.seek.names[0] : "accept") << c.what;
        }
    }
}

TEST(Reader, TellsHowEachProcessEnded) {
    EXPECT_EQ(tour::trace::ending_of(server_log, 100), "exited with 0");
    EXPECT_EQ(tour::trace::ending_of(server_log, 101), "");
}

// A log that grows while it is read: each piece is what came since the
// last, though it ends inside a line; nothing new is "", and so is a log
// that is not there yet.
TEST(Reader, ReadsAGrowingLogAPieceAtATimeEachByteOnce) {
    const suite::TempDir dir("reader");
    const std::string path = dir.path() + "/log";
    size_t offset = 0;
    EXPECT_EQ(tour::trace::read_log_from(path, offset), "");
    EXPECT_EQ(offset, 0u);
    const std::string whole = server_log;
    const size_t cut = whole.find("accept(") + 3;  // inside a line
    std::string pieces;
    for (const std::string& part : {whole.substr(0, cut), std::string(), whole.substr(cut)}) {
        std::ofstream(path, std::ios::app) << part;
        const std::string piece = tour::trace::read_log_from(path, offset);
        EXPECT_EQ(piece, part);
        pieces += piece;
        EXPECT_EQ(offset, pieces.size());
    }
    EXPECT_EQ(pieces, tour::trace::read_log(path));
}

// A log as `strace -f -o FILE` writes it, without times, and strace's own
// count after it (-C): each call whole, in the order it returned, by thread.
const char* const untimed_log =
    "200 nanosleep({tv_sec=0, tv_nsec=1000}, NULL) = 0\n"
    "200 rt_sigtimedwait([IO RTMIN],  <unfinished ...>\n"
    "200 <... rt_sigtimedwait resumed>{si_signo=SIGRTMIN, si_code=POLL_IN, si_int=4}, NULL, 8) = 34\n"
    "200 read(4, \"% time \", 1024) = 7\n"
    "200 close(4) = 0\n"
    "200 read(4, 0x7ffd, 1024) = -1 EBADF (Bad file descriptor)\n"
    "200 +++ exited with 0 +++\n"
    "% time     seconds  usecs/call     calls    errors syscall\n"
    "------ ----------- ----------- --------- --------- ----------------\n"
    " 60.00    0.000060          30         2         1 read\n"
    "100.00    0.000100          20         5         1 total\n";

TEST(Reader, ReadsALogWithoutTimesAndStracesOwnCount) {
    const auto parsed = tour::trace::parse_trace(untimed_log);
    std::vector<std::string> seen;
    for (const auto& c : parsed.calls) {
        EXPECT_EQ(c.tid, 200);
        EXPECT_EQ(c.start, 0) << c.name;
        if (c.kind == tour::trace::Call::syscall)
            seen.push_back(c.name + " " + tour::trace::arg(c, 0) + " = " + c.result + " " + c.error);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"nanosleep {tv_sec=0, tv_nsec=1000} = 0 ",
                                              "rt_sigtimedwait [IO RTMIN] = 34 ", "read 4 = 7 ",
                                              "close 4 = 0 ", "read 4 = -1 EBADF"}));
    ASSERT_EQ(parsed.calls.size(), 6u);
    EXPECT_EQ(tour::trace::field(tour::trace::arg(parsed.calls[1], 1), "si_int"), "4");
    EXPECT_EQ(parsed.calls.back().kind, tour::trace::Call::exited);
    const std::map<std::string, long> counted = {{"read", 2}, {"total", 5}};
    EXPECT_EQ(tour::trace::strace_count(untimed_log), counted);
    EXPECT_EQ(parsed.counted, (std::map<std::string, long>{{"read", 2}}));
    EXPECT_EQ(parsed.counted_total, 5);
    EXPECT_TRUE(tour::trace::strace_count(server_log).empty());
}

// A log read as strace writes it, a piece at a time, cut anywhere (inside a
// line, between a call's two halves): after each piece the calls are those
// of the log so far read whole, the calls not returned yet pending.
TEST(Reader, AGrowingLogReadPieceByPieceGivesTheCallsOfTheWholeSoFar) {
    const std::string log = server_log;
    auto said = [](const std::vector<tour::trace::Call>& calls) {
        std::vector<std::string> s;
        for (const auto& c : calls)
            s.push_back(std::to_string(c.tid) + " " + c.name + " = " + c.result + (c.pending ? " pending" : ""));
        return s;
    };
    for (const size_t step : {1, 7, 40}) {
        SCOPED_TRACE("pieces of " + std::to_string(step) + " bytes");
        suite::TempDir dir("tour-growing");
        tour::trace::GrowingTrace growing(dir.write("log.strace", ""));
        for (size_t end = 0; end < log.size();) {
            end = std::min(log.size(), end + step);
            dir.write("log.strace", log.substr(0, end));
            ASSERT_EQ(said(growing.calls()), said(tour::trace::parse_trace(log.substr(0, end), true).calls))
                << log.substr(0, end);
        }
    }
}

// Every kind of read and write moves its bytes, whatever form its argument takes.
TEST(Calls, EachReadAndWriteMovesItsBytesAndSaysWhichWay) {
    const struct {
        const char* text;
        const char* bytes;
        bool in;
    } cases[] = {
        {R"(read(4, "hello\n", 1024) = 6)", "hello\n", true},
        {R"(recvfrom(4, "ab", 1024, 0, NULL, NULL) = 2)", "ab", true},
        {R"(write(1, "x\ty\n", 4) = 4)", "x\ty\n", false},
        {R"(sendto(4, "ab", 2, MSG_NOSIGNAL, NULL, 0) = 2)", "ab", false},
        {R"(readv(4, [{iov_base="he", iov_len=2}, {iov_base="l\"lo", iov_len=4}], 2) = 6)", "hel\"lo", true},
        {R"(writev(2, [{iov_base="a", iov_len=1}, {iov_base="\n", iov_len=1}], 2) = 2)", "a\n", false},
        {R"(sendmsg(5, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="hi\n", iov_len=3}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, MSG_NOSIGNAL) = 3)",
         "hi\n", false},
        {R"(recvmsg(5, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="yo", iov_len=2}, {iov_base="u\n", iov_len=1022}], msg_iovlen=2, msg_controllen=0, msg_flags=0}, 0) = 4)",
         "you\n", true},
    };
    for (const auto& c : cases) {
        tour::trace::Call call;
        ASSERT_TRUE(tour::trace::parse_call_text(c.text, call)) << c.text;
        EXPECT_EQ(tour::trace::moved_bytes(call), c.bytes) << c.text;
        EXPECT_EQ(suite::calls::reads(call.name), c.in) << c.text;
        EXPECT_EQ(suite::calls::writes(call.name), !c.in) << c.text;
    }
    tour::trace::Call close;
    ASSERT_TRUE(tour::trace::parse_call_text("close(4) = 0", close));
    EXPECT_EQ(tour::trace::moved_bytes(close), "");
}

// A process asleep in select, or in any other call in which a program waits
// for its next event, is seen waiting for it; one asleep in a pause of its
// own is not.
TEST(Calls, AProcessInSelectWaitsForItsNextEvent) {
    const struct {
        const char* script;
        std::vector<long> calls;  // the system calls perl may make of it
        bool waits;
    } cases[] = {
        {"select(undef, undef, undef, 30)", {SYS_select, SYS_pselect6}, true},
        {"sleep 30", {SYS_clock_nanosleep, SYS_nanosleep}, false},
    };
    for (const auto& c : cases) {
        suite::Process p = suite::Process::start_path("/usr/bin/perl", suite::arguments({"-e", c.script}));
        const bool asleep = suite::eventually(
            [&] {
                const long now = suite::current_syscall(p.pid());
                return suite::process_state(p.pid()) == 'S' &&
                       std::find(c.calls.begin(), c.calls.end(), now) != c.calls.end();
            },
            suite::patience(10s));
        ASSERT_TRUE(asleep) << c.script << ": in call " << suite::current_syscall(p.pid());
        EXPECT_EQ(suite::waits_for_event(p.pid()), c.waits) << c.script;
        p.stop();
    }
}

}  // namespace
