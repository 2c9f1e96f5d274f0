// parley, the chat relay driven by queued real-time signals, seen from its
// clients: the bytes they receive, the descriptors it holds, and how it
// copes with lost, foreign and early notifications.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "chat_helpers.hpp"
#include "files.hpp"
#include "trace/strace.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int listener_fd = 3;
constexpr int first_client = 4;

class ParleyTest : public chat::ChatTest {
protected:
    ParleyTest() : ChatTest(chat::parley()) {}

    // Ends parley once it sleeps again, so that all it wrote has been read,
    // and expects standard error to hold refused accepts alone, at least one.
    // The kernel may announce a waiting connection more than once, and an
    // accept with every descriptor taken fails whether or not a connection
    // waits: each such accept says so.
    void expect_only_refused_accepts() {
        const std::string refused = "accept error : Too many open files\n";
        ASSERT_TRUE(idle());
        process().send_signal(SIGTERM);
        ASSERT_TRUE(process().wait_exit());
        expected_errors = process().errors();
        ASSERT_FALSE(expected_errors.empty());
        for (size_t at = 0; at < expected_errors.size(); at += refused.size())
            EXPECT_EQ(expected_errors.compare(at, refused.size(), refused), 0) << expected_errors;
    }
};

TEST_F(ParleyTest, RelaysToEveryClientWithTheSendersDescriptor) {
    start();
    auto a = join(first_client);
    auto b = join(first_client + 1);
    auto c = join(first_client + 2);
    EXPECT_EQ(suite::descriptors(pid()), (std::vector<int>{0, 1, 2, listener_fd, 4, 5, 6}));

    ASSERT_TRUE(a.send("hello\n"));
    for (auto* client : {&a, &b, &c}) {
        EXPECT_EQ(client->read_exactly(20), "user name (4) hello\n");
        expect_quiet(*client);
    }
    ASSERT_TRUE(c.send("bye\n"));
    for (auto* client : {&a, &b, &c}) EXPECT_EQ(client->read_exactly(18), "user name (6) bye\n");
}

// One write of more than 1024 bytes arrives as one segment and raises one
// notification; a read that fills the buffer is followed by another at once.
TEST_F(ParleyTest, LongLineGoesOutAtOnceInReadsOf1024Bytes) {
    start();
    auto sender = join(first_client);
    auto other = join(first_client + 1);
    std::string text(1500, 'a');
    for (size_t i = 1024; i < text.size(); ++i) text[i] = 'b';
    ASSERT_TRUE(sender.send(text));
    for (auto* client : {&sender, &other}) {
        expect_message(*client, first_client, text.substr(0, 1024));
        expect_message(*client, first_client, text.substr(1024));
        expect_quiet(*client);
    }
}

// All of it and the end of the stream wait before parley reads: the notifications
// for them are fewer than the reads it takes, and nothing may be left behind.
TEST_F(ParleyTest, LongTextFollowedByTheEndIsRelayedWholeAndTheClientClosed) {
    start();
    auto sender = join(first_client);
    auto other = join(first_client + 1);
    std::string text(5000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i / 1024);
    const int port = sender.local_port();
    stop();
    ASSERT_TRUE(sender.send(text));
    sender.close();
    ASSERT_TRUE(chat::wait_unread(port, static_cast<long>(text.size()), true));
    resume();
    for (size_t at = 0; at < text.size(); at += 1024)
        expect_message(other, first_client, text.substr(at, 1024));
    EXPECT_TRUE(suite::wait_closed(pid(), first_client));
    expect_quiet(other);
}

// An accept that finds no free descriptor leaves the connection in the
// listener's queue, and no notification will come for it again (a full
// queue takes no more connections to announce it): once a client leaves,
// parley takes what waits.
TEST_F(ParleyTest, ConnectionLeftWaitingWhenDescriptorsRanOutIsTakenWhenOneIsFree) {
    suite::Options options;
    options.limits = {{RLIMIT_NOFILE, first_client + 2}};  // room for two clients
    start(options);
    auto a = join(first_client);
    auto b = join(first_client + 1);
    auto waiting = suite::Connection::open(suite::chat_port);
    const std::string refused = "accept error : Too many open files\n";
    ASSERT_TRUE(process().wait_errors(refused));
    ASSERT_TRUE(waiting.send("let me in\n"));
    a.close();
    // It takes A's number, and what it sent while it waited goes out.
    expect_message(waiting, first_client, "let me in\n");
    expect_message(b, first_client, "let me in\n");
    expect_only_refused_accepts();
}

// The same when the client that leaves is found gone by a sweep: its end
// came while the queue of signals was full, so no notification names it.
TEST_F(ParleyTest, ConnectionLeftWaitingIsTakenWhenASweepFindsAClientGone) {
    suite::Options options;
    options.limits = {{RLIMIT_NOFILE, first_client + 2}};  // room for two clients
    start(options);
    auto a = join(first_client);
    auto b = join(first_client + 1);
    auto waiting = suite::Connection::open(suite::chat_port);
    ASSERT_TRUE(process().wait_errors("accept error : Too many open files\n"));
    ASSERT_TRUE(idle());
    stop();
    // Fill the queue: the limit counts every signal queued for this user on
    // the machine, and parley passes over signals that another process sends.
    const long queued = suite::queued_signals(pid());
    ASSERT_GE(queued, 0);
    const auto limit = static_cast<rlim_t>(queued + 3);
    const rlimit few_more{limit, limit};
    ASSERT_EQ(prlimit(pid(), RLIMIT_SIGPENDING, &few_more, nullptr), 0);
    int sent = 0;
    while (sigqueue(pid(), SIGRTMIN, sigval{}) == 0) ASSERT_LT(++sent, 3000);
    ASSERT_EQ(errno, EAGAIN);
    const int port = a.local_port();
    a.close();
    ASSERT_TRUE(chat::wait_unread(port, 0, true));
    ASSERT_TRUE(suite::pending_for_process(pid(), SIGIO)) << "the end of A's stream was announced after all\n"
                                                          << suite::signal_status(pid());
    ASSERT_TRUE(waiting.send("let me in\n"));
    resume();
    expect_message(waiting, first_client, "let me in\n");
    expect_message(b, first_client, "let me in\n");
    expect_only_refused_accepts();
}

// The sender is read in bursts, its next turn queued behind the others'
// notifications: the other line goes out between its turns, never held up
// by a client that keeps the buffer full, and all of the long text goes out
// in order although the sender sends nothing more.
TEST_F(ParleyTest, LongTextGoesOutWholeInTurnsWithTheOthersBetween) {
    start();
    auto sender = join(first_client);
    auto other = join(first_client + 1);
    auto watcher = join(first_client + 2);
    constexpr size_t reads = 40;
    std::string text(reads * 1024, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i / 1024 % 26);
    stop();
    ASSERT_TRUE(sender.send(text));
    ASSERT_TRUE(chat::wait_unread(sender.local_port(), static_cast<long>(text.size())));
    ASSERT_TRUE(other.send("between\n"));
    ASSERT_TRUE(chat::wait_unread(other.local_port(), 8));
    resume();

    std::string whole;  // every piece as a message, in order
    for (size_t at = 0; at < text.size(); at += 1024)
        whole += server_.message(first_client, text.substr(at, 1024));
    const size_t piece = whole.size() / reads;
    const std::string line = server_.message(first_client + 1, "between\n");
    const std::string got = watcher.read_exactly(whole.size() + line.size());
    const size_t at = got.find(line);
    ASSERT_NE(at, std::string::npos) << suite::escape(got.substr(0, 200));
    EXPECT_LT(at + line.size(), got.size()) << "the other line waited for all of the long text";
    std::string rest = got;
    rest.erase(at, line.size());
    EXPECT_TRUE(rest == whole) << "the long text is not whole and in order";
    EXPECT_EQ(at % piece, 0U) << "the other line inside a message";
    expect_quiet(watcher);
}

// Two segments queue two notifications; the first read takes both, and the
// second finds nothing (EAGAIN), which must not drop the client.
TEST_F(ParleyTest, ReadFindingNothingKeepsTheClient) {
    start();
    auto client = join(first_client);
    auto other = join(first_client + 1);
    chat::send_at_once(client);
    const int port = client.local_port();

    stop();
    ASSERT_TRUE(client.send("one\n"));
    ASSERT_TRUE(chat::wait_unread(port, 4));
    ASSERT_TRUE(client.send("two\n"));
    ASSERT_TRUE(chat::wait_unread(port, 8));
    resume();

    // Both lines reached the server before it read: one message, one prefix.
    for (auto* c : {&client, &other}) expect_message(*c, first_client, "one\ntwo\n");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(holds(first_client));
    ASSERT_TRUE(client.send("three\n"));
    for (auto* c : {&client, &other}) expect_message(*c, first_client, "three\n");
}

// A SIGRTMIN from another process carries si_fd 0 (kill) or the sender's
// value (sigqueue). Taken as a notification it would read standard input,
// block on the terminal, accept nothing or read a chosen client.
struct ForeignSignal {
    const char* name;
    void (*send)(pid_t pid);
};
void PrintTo(const ForeignSignal& s, std::ostream* os) {
    *os << s.name;
}

void queue_value(pid_t pid, int value) {
    sigval v{};
    v.sival_int = value;
    ASSERT_EQ(sigqueue(pid, SIGRTMIN, v), 0);
}

const ForeignSignal foreign_signals[] = {
    {"KillCommand",
     [](pid_t pid) {
         ASSERT_EQ(suite::run_command({"kill", "-s", "RTMIN", std::to_string(pid)}), 0);
     }},
    {"Kill", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGRTMIN), 0); }},
    {"QueuedStandardInput", [](pid_t pid) { queue_value(pid, 0); }},
    {"QueuedTerminal", [](pid_t pid) { queue_value(pid, 1); }},
    {"QueuedListener", [](pid_t pid) { queue_value(pid, listener_fd); }},
    {"QueuedClient", [](pid_t pid) { queue_value(pid, first_client); }},
};

class ParleyForeign : public ParleyTest, public testing::WithParamInterface<ForeignSignal> {};

TEST_P(ParleyForeign, SignalFromAnotherProcessIsPassedOver) {
    suite::Options options;
    options.input = suite::Options::Input::pipe;
    start(options);
    process().write_input("secret\n");
    auto client = join(first_client);
    const auto before = suite::descriptors(pid());

    GetParam().send(pid());
    ASSERT_TRUE(idle());
    expect_quiet(client);
    EXPECT_EQ(suite::descriptors(pid()), before);
    ASSERT_TRUE(client.send("after\n"));
    expect_message(client, first_client, "after\n");
}

INSTANTIATE_TEST_SUITE_P(Senders, ParleyForeign, testing::ValuesIn(foreign_signals),
                         [](const testing::TestParamInfo<ForeignSignal>& info) { return info.param.name; });

TEST_F(ParleyTest, ConnectionPendingBeforeTheListenerIsArmedIsAccepted) {
    start(chat::with_fault("stop-before-arming", listener_fd));
    ASSERT_TRUE(suite::wait_stopped(pid()));
    auto early = suite::Connection::open(suite::chat_port);
    ASSERT_TRUE(early.send("early\n"));
    ASSERT_TRUE(chat::wait_unread(early.local_port(), 6));
    resume();
    expect_message(early, first_client, "early\n");
}

// A notification for a connection that a sweep has already accepted finds
// nothing pending; that is no error and prints nothing.
TEST_F(ParleyTest, StaleListenerNotificationIsSilent) {
    start();
    stop();
    auto client = suite::Connection::open(suite::chat_port);
    ASSERT_TRUE(suite::eventually([&] { return chat::server_side(client.local_port()).has_value(); }));
    // SIGIO, taken before the queued SIGRTMIN, makes parley sweep first.
    process().send_signal(SIGIO);
    resume();
    ASSERT_TRUE(suite::eventually([&] { return holds(first_client); }));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(client.send("swept\n"));
    expect_message(client, first_client, "swept\n");
}

// The end of a client's stream raises two notifications, and the first one
// closes the client. The second names a descriptor that is no longer a
// client: it is passed over, with no read or close of a descriptor parley
// does not hold (seen in its system calls, traced).
TEST_F(ParleyTest, StaleNotificationForAClosedClientIsPassedOver) {
    const std::string strace = suite::find_tool("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    suite::TempDir dir("parley-stale");
    const std::string trace = dir.path() + "/trace";
    suite::Options options;
    options.args = {"-f",
                    "-qq",
                    "-DD",
                    "-e",
                    "trace=read,close,rt_sigtimedwait",
                    "-o",
                    trace,
                    "--",
                    suite::program_path("parley")};
    // LeakSanitizer cannot stop a traced process's threads.
    suite::add_asan_option(options, "detect_leaks=0");
    process_.reset(new suite::Process(suite::Process::start_path(strace, options)));
    ASSERT_TRUE(suite::wait_listening(suite::chat_port));
    auto a = join(first_client);
    auto b = join(first_client + 1);
    a.close();
    ASSERT_TRUE(suite::wait_closed(pid(), first_client));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(b.send("still here\n"));
    expect_message(b, first_client + 1, "still here\n");
    process().send_signal(SIGTERM);
    ASSERT_TRUE(process().wait_exit());

    // The calls from A's close on; strace shows a notification's descriptor
    // as its si_int.
    const std::string text = tour::trace::read_log(trace);
    const std::string fd = std::to_string(first_client);
    bool closed = false;
    int stale = 0;
    for (const tour::trace::Call& c : tour::trace::parse_trace(text).calls) {
        if (c.kind != tour::trace::Call::syscall) continue;
        if (!closed) {
            closed = c.name == "close" && tour::trace::arg(c, 0) == fd && c.result == "0";
            continue;
        }
        EXPECT_NE(c.error, "EBADF") << c.name << "(" << tour::trace::arg(c, 0) << ")\n" << text;
        if (std::any_of(c.args.begin(), c.args.end(),
                        [&](const std::string& a) { return tour::trace::field(a, "si_int") == fd; }))
            ++stale;
    }
    ASSERT_TRUE(closed) << text;
    EXPECT_GE(stale, 1) << "no notification came for A after its close\n" << text;
}

TEST_F(ParleyTest, ConnectionThatCannotBeArmedIsClosed) {
    start(chat::with_fault("fail-arming", first_client));
    auto refused = suite::Connection::open(suite::chat_port);
    auto got = refused.read_to_end();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(suite::escape(got.data), "");
    expected_errors = "accept error : Operation not permitted\n";
    EXPECT_TRUE(process().wait_errors(expected_errors));
    ASSERT_TRUE(idle());
    EXPECT_EQ(suite::descriptors(pid()), (std::vector<int>{0, 1, 2, listener_fd}));

    auto client = join(first_client);
    ASSERT_TRUE(client.send("armed\n"));
    expect_message(client, first_client, "armed\n");
}

// When the queue of real-time signals is full the kernel raises SIGIO
// instead; parley then accepts and reads everything that is waiting.
TEST_F(ParleyTest, FullSignalQueueLosesNoClientAndNoMessage) {
    constexpr int count = 30;
    start();
    auto clients = join_many(first_client, count);
    for (auto& client : clients) chat::send_at_once(client);
    stop();
    // The limit counts every signal queued for this user on the machine, and
    // other processes may take theirs meanwhile: more notifications than the
    // limit fill the queue whatever they do.
    const long queued = suite::queued_signals(pid());
    ASSERT_GE(queued, 0);
    const auto limit = static_cast<rlim_t>(queued + 3);
    ASSERT_LT(limit, 3000U) << "too many signals queued on this machine for one read per client";
    const rlimit few_more{limit, limit};
    ASSERT_EQ(prlimit(pid(), RLIMIT_SIGPENDING, &few_more, nullptr), 0);

    // One segment, one notification; each client's segments add up to one read.
    std::vector<std::string> texts(count);
    for (rlim_t segment = 0; segment <= limit + count; ++segment) {
        const auto i = static_cast<size_t>(segment % count);
        const std::string part = "s" + std::to_string(segment) + "\n";
        ASSERT_TRUE(clients[i].send(part));
        texts[i] += part;
        ASSERT_TRUE(chat::wait_unread(clients[i].local_port(), static_cast<long>(texts[i].size())));
    }
    auto late = suite::Connection::open(suite::chat_port);
    ASSERT_TRUE(suite::eventually([&] { return chat::server_side(late.local_port()).has_value(); }));
    EXPECT_TRUE(suite::pending_for_process(pid(), SIGIO))
        << "the queue never overflowed; " << queued << " were queued at first\n"
        << suite::signal_status(pid());
    resume();

    std::vector<std::string> expected;
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        expected.push_back(server_.message(first_client + i, texts[i]));
        total += expected.back().size();
    }
    std::sort(expected.begin(), expected.end());
    clients.push_back(std::move(late));
    for (auto& client : clients) {
        const std::string stream = client.read_exactly(total);
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size();) {
            size_t next = stream.find("user name (", at + 1);
            if (next == std::string::npos) next = stream.size();
            got.push_back(stream.substr(at, next - at));
            at = next;
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    ASSERT_TRUE(clients.back().send("late\n"));
    for (auto& client : clients) expect_message(client, first_client + count, "late\n");
}

}  // namespace
