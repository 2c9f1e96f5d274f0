// Plays: the tour takes a teacher's acts, one a line, and tells what each
// made the program and its clients do. Driven from standard input for one
// program of each kind, and typed at the prompt of a real terminal (tmux).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

// What one finished play leaves behind. The tests compare `exit` with suite::exited(n), and an
// empty optional equals no such value, so a tour that gave no exit fails there too.
struct Played {
    std::optional<suite::Exit> exit;
    std::string told;  // standard output
    // Kept because doorbell prints a pid beside the signal's number, and the test must know that
    // this pid is the tour's.
    pid_t tour = 0;
};

// Runs a play of `program` with `acts` on its standard input, to its end.
Played play(const std::string& program, const std::string& acts, std::vector<std::string> more = {}) {
    suite::Options o;
    // The program's name must directly follow --play, so `more` (such as --syscalls) goes after
    // the pair.
    o.args = {"--play", program};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.input = suite::Options::Input::pipe;
    suite::Process tour = suite::Process::start_path(suite::program_path("tour"), o);
    tour.write_input(acts);
    // The end of the input is what ends a play whose acts hold no quit: the tour then says "the
    // acts have ended: quit". Left open, the pipe would keep it waiting for another act until the
    // limit below.
    tour.close_input();
    Played p;
    p.exit = tour.wait_exit(suite::patience(90s));
    // Read only after the wait, so that the transcript includes the program's end and the verdict.
    p.told = tour.output();
    p.tour = tour.pid();
    return p;
}

// Every line, in this order.
void expect_in_order(const std::string& told, const std::vector<std::string>& lines) {
    // Each search starts where the last match ended, so a text listed twice must be told twice, as
    // "resound's child process " is for A and then B. Other text may lie between matches. A failed
    // ASSERT returns from this function alone: the calling test runs on.
    size_t at = 0;
    for (const auto& line : lines) {
        const size_t found = told.find(line, at);
        ASSERT_NE(found, std::string::npos) << "\"" << line << "\" (in this order) in\n" << told;
        at = found + line.size();
    }
}

// The number just after each `before` in `told` from `from` on, with the
// number after the first `and_then` that follows it (or 0).
std::vector<std::pair<long, long>> numbers_after(const std::string& told, const std::string& before,
                                                 const std::string& and_then = "", size_t from = 0) {
    std::vector<std::pair<long, long>> found;
    // Goes on one character past the last match, not past its number, so a `before` with no usable
    // number after it is passed over and the search still ends.
    for (size_t at = told.find(before, from); at != std::string::npos; at = told.find(before, at + 1)) {
        const char* first = told.c_str() + at + before.size();
        char* end = nullptr;
        const long n = std::strtol(first, &end, 10);
        // strtol moved nowhere, so words follow `before` instead of a number: this match is no
        // count and is left out, not taken as 0.
        if (end == first) continue;
        long m = 0;
        if (!and_then.empty()) {
            const size_t next = told.find(and_then, static_cast<size_t>(end - told.c_str()));
            const size_t line_end = told.find('\n', static_cast<size_t>(end - told.c_str()));
            // `and_then` must stand on the same line as the first number, or the pair would join
            // two separate reports. On a last line with no newline, line_end is npos, the largest
            // size_t, so the comparison still lets the match through.
            if (next == std::string::npos || next > line_end) continue;
            m = std::strtol(told.c_str() + next + and_then.size(), nullptr, 10);
        }
        found.push_back({n, m});
    }
    return found;
}

// The bytes that the transcript says `client` received, summed.
size_t received(const std::string& told, const std::string& client) {
    // Summed because a stream may hand over the bytes in pieces: 1500 bytes told as 1024 and then
    // 476 give the same total as one receive. The two spaces before the client's name in the
    // search keep out a mention of it that follows other words after a single space.
    size_t total = 0;
    for (const auto& [n, unused] : numbers_after(told, "  " + client + " receives "))
        total += static_cast<size_t>(n);
    return total;
}

// One play for each kind of program: the acts, and what must be told of them in this order.
struct Case {
    // Becomes the last part of the test's name in gtest, so it must differ from case to case and
    // hold only letters, digits and underscores.
    std::string name;
    std::string program;
    // One act a line, each ended by a newline. It may be empty: the input then ends at once, as
    // for abacus, which runs to its own end.
    std::string acts;
    // Pieces of lines for expect_in_order, not whole lines, so pids, times and descriptors can be
    // left out where they vary.
    std::vector<std::string> told;
};

std::vector<Case> cases() {
    // In these texts "\\n" is the backslash and n with which the transcript shows a newline among
    // the bytes, and "\n" is the real end of a line. Counts include the newline the act adds:
    // "hello" is 6 bytes, and paste 1500 is 1499 times 'x' and a newline. parley's 18 bytes are
    // "user name (" (11), one digit, ") " (2), "one" (3) and the newline. Where bytes may come in
    // pieces, as for the paste, the count is left out.
    return {
        {"AnEchoServerEchoesEachClientsBytes",
         "canvass",
         "A connect\nA send hello\nA paste 1500\nA close\n",
         {"play: canvass: echo on its port", "s  $ canvass 3690    (pid ", "canvass listens on port 3690",
          "play> A connect\n", "  +0.0", "A connects to 127.0.0.1 port 3690", "play> A send hello\n",
          "A sends 6 bytes: hello\\n\n", "A receives 6 bytes: hello\\n\n", "play> A paste 1500\n",
          "A sends 1500 bytes: 1499 times 'x' + \\n\n", "A receives ", "play> A close\n",
          "A closes its connection", "the acts have ended: quit", "^C: SIGINT to canvass's process group",
          "canvass ends: killed by signal 2", "   as expected"}},
        // B's reset in the middle of a chat does not stop A's next line.
        {"AChatRelayRelaysOnAfterAReset",
         "parley",
         "A connect\nB connect\nA send one\nB reset\nA send two\n",
         {"parley listens on port 3600", "A sends 4 bytes: one\\n", "B receives 18 bytes: user name (",
          ") one\\n", "play> B reset\n", "B resets its connection", "play> A send two\n",
          "A sends 4 bytes: two\\n", "A receives 18 bytes: user name (", ") two\\n",
          "parley ends: killed by signal 2", "   as expected"}},
        {"AForkingServerShowsEachClientsChild",
         "resound",
         "A connect\nB connect\nA send hi\nA close\nB close\n",
         {"play> A connect\n", "resound has a new child process, pid ",
          " (resound) with A's connection as descriptor ", "play> B connect\n",
          " (resound) with B's connection as descriptor ", "play> A send hi\n", "A receives 3 bytes: hi\\n",
          "play> A close\n", "resound's child process ", " has ended", "play> B close\n",
          "resound's child process ", " has ended", "   as expected"}},
        {"AClientsActsAreItsInputLines",
         "holler",
         "input hello\ninput how are you?\n",
         {"s  $ canyon 3690    (pid ", "canyon listens on port 3690 (seen in /proc/net/tcp6)",
          "s  $ holler ::1 3690    (pid ", "the acts, one a line: input TEXT, signal NAME",
          "play> input hello\n", "holler's standard input gets 6 bytes: hello\\n", "holler stdout: -->hello",
          "play> input how are you?\n", "holler stdout: -->how are you?", "holler ends: killed by signal 2",
          "canyon ends: killed by signal 2"}},
        {"ACounterStopsAndGoesOn",
         "turnstile",
         "stop\ngo\nquit\n",
         {"the acts, one a line: signal NAME, stop, go, wait SECONDS, quit", "play> stop\n",
          "the tour sends SIGSTOP to turnstile's process group (kill)", "turnstile is stopped (state ",
          "play> go\n", "the tour sends SIGCONT to turnstile's process group (kill)",
          "turnstile runs again (state ", "play> quit\n", "^C: SIGINT to turnstile's process group",
          "turnstile ends: killed by signal 2"}},
        {"AThreadDemonstrationRunsToItsEnd",
         "abacus",
         "",
         {"s  $ abacus    (pid ", "abacus stdout: SUM (0-99) : 4950", "abacus ends: exit status 0",
          "abacus has ended, and the play with it"}},
    };
}

// gtest finds this by argument-dependent lookup, so it must stay in Case's namespace. Failure
// messages then name the program instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.program;
}

// The stamp of a timed line ("+0.012", "3.456"), or "" for any other line.
std::string timed_from(const std::string& line) {
    // For a blank line `from` is npos, the search from there gives npos too, and the next test
    // turns the line away.
    const size_t from = line.find_first_not_of(' ');
    const size_t end = line.find("s  ", from);
    // Exactly two spaces must follow the "s". A third means an indented line that is not timed,
    // and the length is checked before line[end + 3] is read.
    if (from == std::string::npos || end == std::string::npos || end + 3 >= line.size() || line[end + 3] == ' ')
        return "";
    const std::string stamp = line.substr(from, end - from);
    const size_t dot = stamp.find('.');
    const size_t digits = stamp[0] == '+' ? 1 : 0;
    // "+0.012" passes: its dot is at 2, and 6 - 2 = 4 is the dot and three decimals. At least one
    // digit must come before the dot, so "+.012" fails, and so does a word that merely ends in "s"
    // before two spaces. The missing dot is tested first, as the subtraction means nothing without
    // one.
    if (dot == std::string::npos || stamp.size() - dot != 4 || dot <= digits ||
        stamp.find_first_not_of("0123456789.", digits) != std::string::npos)
        return "";
    return stamp;
}

// Holds no state of its own: each test starts its own tour from its Case, so the cases can run
// alone or in any order.
class Play : public testing::TestWithParam<Case> {};

TEST_P(Play, TellsEachActAndWhatFollowed) {
    const Case& c = GetParam();
    const Played p = play(c.program, c.acts);
    // An ASSERT, since the checks below mean little on the transcript of a tour that failed or
    // never ended.
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    expect_in_order(p.told, c.told);
    EXPECT_EQ(p.told.find("MISMATCH"), std::string::npos) << p.told;
    // Escape starts a terminal's control sequences. Here the input is a pipe, so the transcript
    // must stay plain text.
    EXPECT_EQ(p.told.find('\033'), std::string::npos) << "no prompt without a terminal:\n"
                                                      << suite::escape(p.told);
    // Each timed line is timed from the act before it, not from the program's start.
    size_t timed = 0;
    std::istringstream lines(p.told);
    for (std::string line; std::getline(lines, line);) {
        const std::string stamp = timed_from(line);
        if (stamp.empty()) continue;
        ++timed;
        EXPECT_EQ(stamp[0], '+') << line;
    }
    // Guards the loop above: if timed_from knew no line at all, for instance after a change of the
    // stamp's format, the loop would check nothing and still pass.
    EXPECT_GT(timed, 2U) << p.told;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Play, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Both clients are connected at once and send different amounts, 6 and 1500 bytes, so an echo sent
// to the wrong one would change both totals. Only the amounts are compared here, not the contents.
TEST(PlayEcho, EveryByteComesBackToItsClient) {
    const Played p = play("canvass", "A connect\nB connect\nA send hello\nB paste 1500\nA close\nB close\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    EXPECT_EQ(received(p.told, "A"), 6u) << p.told;
    EXPECT_EQ(received(p.told, "B"), 1500u) << p.told;
}

// The changes of a program's thread count after `from`: each "now" less "had".
std::vector<long> thread_changes(const std::string& told, const std::string& program, size_t from) {
    std::vector<long> changes;
    // A report of 2 now where it had 1 gives 1, and of 1 where it had 2 gives -1. Lines with no
    // number after "has" are left out by numbers_after.
    for (const auto& [now, had] : numbers_after(told, program + " has ", " now, where it had ", from))
        changes.push_back(now - had);
    return changes;
}

// A thread for each connection: one more once A connects, one fewer once A
// has closed (a sanitizer's own thread may come with the first).
TEST(PlayThreads, AThreadPerConnectionServerShowsEachClientsThread) {
    const Played p = play("rebound", "A connect\nA send hello\nA close\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    // `connect` needs no check of its own: were it npos, the search from there would find nothing
    // and after_connect would be empty, which fails below.
    const size_t connect = p.told.find("play> A connect\n"), close = p.told.find("play> A close\n");
    ASSERT_NE(close, std::string::npos) << p.told;
    // Cut at A's close, so that the thread's end cannot pass for a change made by the connection.
    // The cut keeps the front of the text, which leaves `connect` a valid offset in it.
    const std::vector<long> after_connect = thread_changes(p.told.substr(0, close), "rebound", connect);
    ASSERT_FALSE(after_connect.empty()) << p.told;
    EXPECT_GT(after_connect.front(), 0) << p.told;
    const std::vector<long> after_close = thread_changes(p.told, "rebound", close);
    ASSERT_FALSE(after_close.empty()) << p.told;
    // Exactly one fewer, while the rise above may be larger: only the worker ends with its client,
    // and a thread of a sanitizer stays.
    EXPECT_EQ(after_close.front(), -1) << p.told;
    expect_in_order(p.told, {"play> A send hello\n", "rebound stdout: Read Data 127.0.0.1(",
                             "play> A close\n", "rebound stdout: worker thread end", "   as expected"});
}

TEST(PlaySignals, DoorbellRingsForSignalRtmin) {
    // The wait holds the play open for doorbell's answer. Without it the acts would end straight
    // after the signal, and the tour would interrupt doorbell, perhaps before it had printed the
    // line.
    const Played p = play("doorbell", "signal RTMIN\nwait 6\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    const std::string tour = std::to_string(p.tour);
    // SIGRTMIN is not a constant in the C library but a value asked for at run time, so the
    // expected texts are built from it and not written out.
    expect_in_order(p.told, {"doorbell stdout: My pid ", "play> signal RTMIN\n",
                             "the tour (pid " + tour + ") sends SIGRTMIN (" + std::to_string(SIGRTMIN) +
                                 ") to doorbell with kill",
                             "play> wait 6\n", "the play waits 6 s before its next act",
                             "doorbell stdout: " + std::to_string(SIGRTMIN) + " : " + tour + "\n",
                             "doorbell ends: killed by signal 2"});
}

// SIGUSR1 ends a process that has no handler for it. The tour still exits with 0, as the program's
// end is something to tell and not a failure, but the act left over must not even be echoed.
TEST(PlaySignals, ASignalItDoesNotTakeEndsTheProgramAndThePlay) {
    const Played p = play("doorbell", "signal USR1\nA connect\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    expect_in_order(p.told, {"sends SIGUSR1 (" + std::to_string(SIGUSR1) + ") to doorbell with kill",
                             "doorbell ends: killed by signal " + std::to_string(SIGUSR1),
                             "doorbell has ended, and the play with it"});
    EXPECT_EQ(p.told.find("play> A connect"), std::string::npos) << "no act after the end:\n" << p.told;
}

// A signal given by its number is told by its name, as one given by name.
TEST(PlaySignals, ASignalByItsNumberIsToldByItsName) {
    // The number comes from the macro because signal numbers differ between architectures.
    const Played p = play("doorbell", "signal " + std::to_string(SIGUSR2) + "\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    expect_in_order(p.told, {"sends SIGUSR2 (" + std::to_string(SIGUSR2) + ") to doorbell with kill",
                             "doorbell ends: killed by signal " + std::to_string(SIGUSR2)});
}

TEST(PlayRefused, AOneShotProberHasNoPlay) {
    const Played p = play("knocker", "A connect\n");
    // The refusal comes before anything is started: exit status 2, the reason, and no "$ knocker"
    // command line.
    EXPECT_EQ(p.exit, suite::exited(2)) << p.told;
    EXPECT_NE(
        p.told.find("play: knocker is a one-shot prober: it tries each address once and ends by itself"),
        std::string::npos)
        << p.told;
    EXPECT_EQ(p.told.find("$ knocker"), std::string::npos) << p.told;
}

TEST(PlayMistyped, EachMistypedActGetsOneLineAndThePlayGoesOn) {
    // Eight acts, six of them wrong. The good ones, A connect and A send hello, stand among and
    // after the wrong ones, to show that a mistake neither ends the play nor harms the connection.
    const std::string acts =
        "A sned hello\nfrobnicate\nA connect\nsignal NOSUCH\nwait soon\nA paste 0\n"
        "input hello\nA send hello\n";
    const Played p = play("canvass", acts);
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    // The list that ends a refusal for a program with clients. The answers to wait and paste are
    // matched by their beginnings only, without it.
    const std::string known =
        "; the acts are A connect, A send TEXT, A paste N, A shut, A close, A reset (clients A to Z), "
        "signal NAME, stop, go, wait SECONDS, quit\n";
    expect_in_order(
        p.told, {"play> A sned hello\n", "play: not understood: \"sned\" is no act of a client" + known,
                 "play> frobnicate\n", "play: not understood: \"frobnicate\" is no act" + known,
                 "play> A connect\n", "A connects to", "play> signal NOSUCH\n",
                 "play: not understood: signal needs the name of one signal, such as RTMIN or USR1" + known,
                 "play> wait soon\n", "play: not understood: wait needs a number of seconds",
                 "play> A paste 0\n", "play: not understood: paste needs a number of bytes from 1",
                 "play> input hello\n", "play: canvass reads no input" + known, "play> A send hello\n",
                 "A receives 6 bytes: hello\\n", "   as expected"});
    // Counts "play: " with a colon, so the echoed acts, which start with "play> ", are not
    // counted. The order check alone would miss a second line for the same mistake.
    size_t lines = 0;
    for (size_t at = p.told.find("play: "); at != std::string::npos; at = p.told.find("play: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u + 6u) << "the header and one line for each mistyped act:\n" << p.told;
    // A client's act, to a program that takes no clients.
    const Played d = play("doorbell", "A connect\nquit\n");
    // A well-formed act that this program cannot take is refused in the same way, with a list that
    // leaves out the clients' acts.
    EXPECT_EQ(d.exit, suite::exited(0)) << d.told;
    expect_in_order(
        d.told, {"play> A connect\n",
                 "play: doorbell takes no clients; the acts are signal NAME, stop, go, wait SECONDS, quit\n",
                 "play> quit\n", "doorbell ends: killed by signal 2"});
}

TEST(PlaySuperServer, EachConnectionHasAPorterOfItsOwn) {
    if (suite::find_tool("xinetd").empty()) GTEST_SKIP() << "xinetd is not installed";
    const Played p = play("porter", "A connect\nB connect\nA send hello\nB paste 1500\nA close\nB close\n");
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    // The tour can pass over the scene by itself and still exit with 0, so the status alone does
    // not show that the play took place.
    if (p.told.find("skipped: ") != std::string::npos) GTEST_SKIP() << p.told;
    expect_in_order(
        p.told,
        {"s  $ xinetd -dontfork -f ", "xinetd listens on port 3690", "play> A connect\n",
         "xinetd has a new child process, pid ", " (porter) with A's connection as descriptor ",
         "play> B connect\n", " (porter) with B's connection as descriptor ", "A receives 6 bytes: hello\\n",
         "play> A close\n", "xinetd's child process ", "the tour stops xinetd (SIGTERM)"});
    EXPECT_EQ(received(p.told, "B"), 1500u) << p.told;
}

// With a trace: the calls that carried each client's bytes, and what each act cost.
TEST(PlaySyscalls, ShowsTheCallsThatCarriedEachAct) {
    if (suite::find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const Played p = play("canvass", "A connect\nA send hello\nA paste 1500\nA close\n", {"--syscalls"});
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    // Having strace installed is not enough: tracing may be forbidden, as in some containers. The
    // tour says so and still exits with 0, so this must come after the status and before the calls
    // are looked for.
    if (p.told.find("strace cannot trace here") != std::string::npos) GTEST_SKIP() << p.told;
    // A new descriptor is the lowest free one: with 0 to 2 taken, the listening socket is 3 and
    // A's connection 4. The paste is longer than canvass's 1024-byte read, so its first read is
    // 1024 times 'x' and the other 476 bytes follow. Only that first piece is fixed here.
    expect_in_order(p.told, {"the system calls: ",
                             "canvass: listen(3, ",
                             "play> A connect\n",
                             "canvass: accept4(3) → 4",
                             "play> A send hello\n",
                             "A sends 6 bytes: hello\\n",
                             "canvass: poll(",
                             "canvass: read(4) → 6 bytes: hello\\n",
                             "canvass: sendto(4, 6 bytes: hello\\n) → 6",
                             "A receives 6 bytes: hello\\n",
                             "what \"A send hello\" cost: canvass ",
                             "play> A paste 1500\n",
                             "canvass: read(4) → 1024 bytes: 1024 times 'x'",
                             "canvass: sendto(4, 1024 bytes: 1024 times 'x') → 1024",
                             "what \"A paste 1500\" cost: ",
                             "play> A close\n",
                             "canvass: read(4) → 0: the end of the stream",
                             "canvass: close(4)",
                             "canvass ends: killed by signal 2",
                             "canvass's trace: "});
    // 6 bytes of hello and 1500 of the paste, so the pieces not listed above are counted as well.
    EXPECT_EQ(received(p.told, "A"), 1506u) << p.told;
}

TEST(PlayPictures, DrawsTheDiagramAndWritesTheTraceAndKeepsTheRecording) {
    suite::TempDir dir("play-pictures");
    const Played p = play("canvass", "A connect\nA send hello\n",
                          {"--diagrams", dir.path() + "/svg", "--trace-json", dir.path() + "/trace.json",
                           "--record", dir.path() + "/recorded"});
    ASSERT_EQ(p.exit, suite::exited(0)) << p.told;
    // A file that was not written gives an empty string here, not an error. Two missing pictures
    // would therefore compare equal below, and it is the search for "<svg" that catches them.
    std::ifstream svg(dir.path() + "/svg/canvass.svg"), json(dir.path() + "/trace.json");
    std::stringstream picture, trace;
    picture << svg.rdbuf();
    trace << json.rdbuf();
    // The play's recording draws the same diagram again, with no program run.
    suite::Options o;
    o.args = {"--render", dir.path() + "/recorded", "--diagrams", dir.path() + "/again", "canvass"};
    suite::Process render = suite::Process::start_path(suite::program_path("tour"), o);
    EXPECT_EQ(render.wait_exit(suite::patience(30s)), suite::exited(0)) << render.output();
    std::ifstream again_svg(dir.path() + "/again/canvass.svg");
    std::stringstream again;
    again << again_svg.rdbuf();
    // Compared byte for byte, so a picture must depend on the recording alone: a time of drawing
    // or a path in it would break this.
    EXPECT_EQ(again.str(), picture.str()) << "the recording's diagram differs from the play's";
    EXPECT_NE(picture.str().find("<svg"), std::string::npos) << p.told;
    EXPECT_NE(picture.str().find("hello"), std::string::npos) << "A's bytes in the diagram";
    EXPECT_NE(trace.str().find("traceEvents"), std::string::npos) << p.told;
    EXPECT_NE(trace.str().find("canvass"), std::string::npos);
    // Traced for the pictures, the calls are not told without --syscalls.
    EXPECT_EQ(p.told.find("canvass: read("), std::string::npos) << p.told;
    EXPECT_EQ(p.told.find(" cost: "), std::string::npos) << p.told;
}

// A terminal, as a teacher has it: a tmux session in which an ordinary user
// (nobody, when the test runs as root) plays `program` at the prompt.
class Tmux {
public:
    // Why there can be no session here, or "".
    static std::string unavailable() {
        // Must be asked before a Tmux is made: the constructor uses nobody's entry without
        // checking that there is one.
        if (suite::find_tool("tmux").empty())
            return "tmux is not installed: the play at a prompt needs a terminal";
        if (geteuid() != 0) return "";
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) return "running as root, and there is no user nobody to type as";
        // Tried as nobody and not as root, since each directory on the way to the tour must let
        // that user through, and root passes such checks anyway.
        if (suite::run_command({"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--", "test",
                                "-x", suite::program_path("tour")}) != 0)
            return "nobody may not run " + suite::program_path("tour");
        return "";
    }

    // `after`: a shell command run on the same terminal once the play has ended.
    explicit Tmux(const std::string& program, const std::string& after = "") {
        // When root made the directory, nobody must still be able to create tmux's socket in it
        // and use it as HOME.
        chmod(dir_.path().c_str(), 0777);
        // tmux starts the play through a shell: $SHELL, or else the user's
        // login shell, which for nobody is nologin.
        dir_.write("tmux.conf",
                   "set -g remain-on-exit on\nset -g history-limit 2000\nset -g default-shell /bin/sh\n");
        // Must come before the first run(), which puts as_ in front of each command. For an
        // ordinary user as_ stays empty and tmux runs directly.
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            as_ = {suite::find_tool("setpriv"), "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
        }
        const std::string play = suite::program_path("tour") + " --play " + program;
        // Detached (-d), so the test itself needs no terminal. `after` is joined with ";" and not
        // "&&", so it runs however the play ended.
        started_ = run({"new-session", "-d", "-s", "play", "-x", "160", "-y", "50",
                        after.empty() ? play : play + "; " + after}) == 0;
    }
    // The body runs before the members are destroyed, so the socket in dir_ is still there to
    // reach the server by.
    ~Tmux() { run({"kill-server"}); }
    bool started() const { return started_; }

    // Types `keys` as they are, and then Enter when `enter`.
    bool type(const std::string& keys, bool enter = true) const {
        // -l sends the text literally, so no word of it is taken for the name of a key. Enter must
        // go without -l in a call of its own, or its five letters would be typed.
        return run({"send-keys", "-t", "play", "-l", keys}) == 0 &&
               (!enter || run({"send-keys", "-t", "play", "Enter"}) == 0);
    }
    bool key(const std::string& name) const { return run({"send-keys", "-t", "play", name}) == 0; }
    std::string screen() const {
        std::string out;
        // -J joins lines wrapped at 160 columns, so a long text is found whole, and -S -200
        // reaches back to lines that have scrolled away. The pane remains after its command ends,
        // by the remain-on-exit setting, so the end of a play can be read too.
        run({"capture-pane", "-p", "-J", "-S", "-200", "-t", "play"}, &out);
        return out;
    }
    // The last line of the screen that is not empty.
    std::string last_line() const {
        // The space after the prompt goes as well, so an empty prompt reads "play>" here and not
        // "play> ".
        std::string s = screen();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        // With a single line rfind gives npos, and npos + 1 is 0, so the whole string is returned.
        return s.substr(s.rfind('\n') + 1);
    }
    // The process the session's pane started.
    pid_t pane() const {
        std::string out;
        run({"display-message", "-p", "-t", "play", "#{pane_pid}"}, &out);
        // 0 when tmux printed no number, which the caller must rule out before using it as a pid.
        return static_cast<pid_t>(std::atol(out.c_str()));
    }
    // Looks through the history too, so a text that is already there is found at once: to wait for
    // something new, ask for a text not shown before.
    bool shows(const std::string& text, suite::Millis limit = suite::patience(20s)) const {
        return suite::eventually([&] { return screen().find(text) != std::string::npos; }, limit);
    }

private:
    int run(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::vector<std::string> argv = as_;
        // A socket and a configuration of its own keep the session apart from any tmux the user
        // runs, and make kill-server end only this one.
        argv.insert(argv.end(), {"env", "TERM=xterm", "HOME=" + dir_.path(), suite::find_tool("tmux"), "-S",
                                 dir_.path() + "/socket", "-f", dir_.path() + "/tmux.conf"});
        argv.insert(argv.end(), args.begin(), args.end());
        return suite::run_command(argv, out, suite::patience(10s));
    }

    suite::TempDir dir_{"play-tmux"};
    std::vector<std::string> as_;
    bool started_ = false;
};

TEST(PlayAtAPrompt, AUserTypesActsOnATerminal) {
    if (const std::string why = Tmux::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Tmux tmux("canvass");
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.shows("play> ")) << tmux.screen();
    for (const auto& [act, answer] : std::vector<std::pair<std::string, std::string>>{
             {"A connect", "A connects to 127.0.0.1 port 3690"},
             {"A sned hello", "play: not understood: \"sned\" is no act of a client"},
             {"A send hello", "A receives 6 bytes: hello\\n"},
             {"A close", "A closes its connection"}}) {
        // Typed only once the prompt is back under the previous act's output, so keys and output
        // do not mix on the screen.
        ASSERT_TRUE(tmux.type(act));
        ASSERT_TRUE(tmux.shows(answer)) << act << "\n" << tmux.screen();
        EXPECT_TRUE(suite::eventually([&] { return tmux.last_line() == "play>"; }, suite::patience(5s)))
            << "the prompt under what " << act << " did:\n"
            << tmux.screen();
    }
    // ^D ends the acts; the play ends the program and gives its verdict.
    ASSERT_TRUE(tmux.key("C-d"));
    ASSERT_TRUE(tmux.shows("   as expected")) << tmux.screen();
    expect_in_order(tmux.screen(),
                    {"play: canvass: ", "the acts, one a line: ", "ends the acts, ^C quits",
                     "play> A connect", " s at the prompt)", "A connects to", "play> A send hello",
                     " s at the prompt)", "A sends 6 bytes: hello\\n", "A receives 6 bytes: hello\\n",
                     "the acts have ended: quit", "canvass ends: killed by signal 2"});
}

// The program runs on while the prompt waits: its lines come above the
// prompt, and what is half typed stays there under them.
TEST(PlayAtAPrompt, TheProgramRunsOnWhileTheTeacherTypes) {
    if (const std::string why = Tmux::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Tmux tmux("turnstile");
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.shows("turnstile stdout: Main Thread : 0")) << tmux.screen();
    ASSERT_TRUE(tmux.type("sto", false));
    // The newline ends the number, so a 20 does not pass for a 2. Since 0 was seen before the
    // typing, the program must have gone on in the meantime.
    ASSERT_TRUE(tmux.shows("turnstile stdout: Main Thread : 2\n")) << "a step while the teacher types:\n"
                                                                   << tmux.screen();
    EXPECT_TRUE(suite::eventually([&] { return tmux.last_line() == "play> sto"; }, suite::patience(5s)))
        << tmux.screen();
    // Only "p" and Enter: the act is understood as "stop" only if the half-typed "sto" outlived
    // the lines printed above it.
    ASSERT_TRUE(tmux.type("p"));
    ASSERT_TRUE(tmux.shows("turnstile is stopped (state ")) << tmux.screen();
    // ^C at the prompt is quit: the program's group gets it, as the scenes end,
    // once the stopped program goes on.
    ASSERT_TRUE(tmux.key("C-c"));
    ASSERT_TRUE(tmux.shows("turnstile ends: killed by signal 2")) << tmux.screen();
    expect_in_order(tmux.screen(), {"play> stop", "the tour sends SIGSTOP to turnstile's process group",
                                    "play> quit", "the tour sends SIGCONT to turnstile's process group",
                                    "^C: SIGINT to turnstile's process group"});
}

// The prompt takes the terminal's keys one by one; a tour ended by SIGTERM
// (or SIGHUP) puts the terminal back as it was before it ends, so that the
// shell after it echoes again.
TEST(PlayAtAPrompt, ASignalThatEndsTheTourLeavesTheTerminalAsItWas) {
    if (const std::string why = Tmux::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Tmux tmux("canvass", "stty -a");
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.shows("play> ")) << tmux.screen();
    // The pane's process is the shell, which has to stay for the `stty -a` that follows the play,
    // and the tour is its child. The signal must go to the tour alone, or no shell would be left
    // to show the terminal's settings.
    const pid_t shell = tmux.pane();
    ASSERT_GT(shell, 0);
    const std::vector<pid_t> children = suite::children(shell);
    ASSERT_FALSE(children.empty()) << "no play under the pane's shell";
    const pid_t tour = children.front();
    ASSERT_EQ(kill(tour, SIGTERM), 0);
    ASSERT_TRUE(tmux.shows("tour interrupted")) << tmux.screen();
    // Only waits for stty's output: "-icanon" would match as well, and the checks below tell the
    // two apart.
    ASSERT_TRUE(tmux.shows("icanon")) << "the terminal after the play:\n" << tmux.screen();
    // substr would throw on npos, but the text was seen on the screen above. The cut keeps what
    // the play printed earlier out of the checks.
    const std::string after = tmux.screen().substr(tmux.screen().find("tour interrupted"));
    EXPECT_NE(after.find(" icanon "), std::string::npos) << after;
    // stty puts "-" before a setting that is off, so the space in front means echo is on. The
    // space behind keeps longer names such as echoe from matching.
    EXPECT_NE(after.find(" echo "), std::string::npos) << after;
    EXPECT_EQ(after.find("-icanon"), std::string::npos) << after;
    EXPECT_EQ(after.find(" -echo "), std::string::npos) << after;
}

}  // namespace
