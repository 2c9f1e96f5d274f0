// palaver, the chat relay around one epoll instance, seen from its clients:
// the 1048-byte frames they receive, the descriptors it holds, and how one
// client that stops reading, breaks or cannot be recorded costs only itself.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "chat_helpers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int epoll_fd = 3;
constexpr int listener_fd = 4;
constexpr int first_client = 5;
constexpr size_t frame_size = 1048;

std::string frame(int fd, std::string_view text) {
    std::string f = "user(" + std::to_string(fd) + ") " + std::string(text);
    f.resize(frame_size, '\0');
    return f;
}

class PalaverTest : public chat::ChatTest {
protected:
    PalaverTest()
        : ChatTest({"palaver", first_client, {SYS_epoll_wait, SYS_epoll_pwait, SYS_epoll_pwait2}, frame}) {}
    void TearDown() override {
        if (!process_) return;
        EXPECT_EQ(suite::escape(process_->output()), "") << "palaver prints nothing";
        EXPECT_EQ(process_->errors(), "") << "palaver prints nothing";
    }
    std::string link(int fd) const {
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid()) + "/fd/" + std::to_string(fd));
    }
};

TEST_F(PalaverTest, RelaysOneFrameToEveryClientWithTheSendersName) {
    start();
    auto a = join(first_client);
    auto b = join(first_client + 1);
    auto c = join(first_client + 2);
    EXPECT_EQ(suite::descriptors(pid()), (std::vector<int>{0, 1, 2, epoll_fd, listener_fd, 5, 6, 7}));
    EXPECT_EQ(link(epoll_fd), "anon_inode:[eventpoll]");
    EXPECT_EQ(link(listener_fd).rfind("socket:", 0), 0U);

    ASSERT_TRUE(a.send("hello\n"));
    const std::string expected = "user(5) hello\n" + std::string(frame_size - 14, '\0');
    for (auto* client : {&a, &b, &c}) {
        EXPECT_EQ(suite::escape(client->read_exactly(frame_size)), suite::escape(expected));
        expect_quiet(*client);
    }
}

class PalaverText : public PalaverTest, public testing::WithParamInterface<chat::TextCase> {};

TEST_P(PalaverText, RelaysTheTextUpToTheFirstZeroByteInAFullFrame) {
    check_text(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, PalaverText, testing::ValuesIn(chat::text_cases()), chat::text_case_name);

// Each event leads to one read of at most 1024 bytes; the level-triggered
// registration reports what is left at the next wait.
TEST_F(PalaverTest, TextBeyondTwoReadsGoesOutInThreeFrames) {
    start();
    auto client = join(first_client);
    std::string text(2500, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i / 1024);
    stop();
    ASSERT_TRUE(client.send(text));
    ASSERT_TRUE(chat::wait_unread(client.local_port(), static_cast<long>(text.size())));
    resume();
    expect_message(client, first_client, text.substr(0, 1024));
    expect_message(client, first_client, text.substr(1024, 1024));
    expect_message(client, first_client, text.substr(2048));
    expect_quiet(client);
}

TEST_F(PalaverTest, ClientLeavingWithoutSendingIsClosedSilently) {
    check_silent_leave();
}

TEST_F(PalaverTest, PortInUseEndsWithStatus1AndNoWord) {
    check_port_in_use(suite::exited(1), "");
}

class PalaverLeave : public PalaverTest, public testing::WithParamInterface<chat::LeaveCase> {};

// A, C and then B are ready in one batch; A's frame finds B broken, so B is
// dropped there, and its own event later in the batch must be passed over.
TEST_P(PalaverLeave, ClientGoneWhileFramesGoOutCostsOnlyThatClient) {
    check_relay_past_lost_client(GetParam().leave);
}

INSTANTIATE_TEST_SUITE_P(Leaves, PalaverLeave, testing::ValuesIn(chat::leave_cases()), chat::leave_case_name);

// A stop and continue makes epoll_wait fail with EINTR; palaver waits again.
TEST_F(PalaverTest, StopAndContinueDoNotEndIt) {
    check_stop_and_continue();
}

class PalaverEarly : public PalaverTest, public testing::WithParamInterface<bool> {};

TEST_P(PalaverEarly, ClientThatConnectsSendsAndEndsAtOnceIsRelayedAndClosed) {
    check_connect_send_end(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ends, PalaverEarly, testing::Bool(), chat::end_case_name);

// The client that never reads fills its buffers; then it is dropped, and the
// others never wait for it. What it got is the frames in order, perhaps the
// beginning of one more, then the end of its stream.
TEST_F(PalaverTest, ClientThatNeverReadsIsDroppedAndNeverStallsTheOthers) {
    constexpr int most = 100000;
    start();
    auto silent = join(first_client);
    auto a = join(first_client + 1);
    auto b = join(first_client + 2);

    std::string stream;
    int sent = 0;
    while (sent < most && (sent % 64 != 0 || holds(first_client))) {
        const std::string text = "message " + std::to_string(sent) + "\n";
        ASSERT_TRUE(a.send(text));
        for (auto* client : {&a, &b})
            ASSERT_EQ(client->read_exactly(frame_size), frame(first_client + 1, text));
        stream += frame(first_client + 1, text);
        ++sent;
    }
    ASSERT_FALSE(holds(first_client)) << "still connected after " << sent << " frames";

    auto got = silent.read_to_end();
    EXPECT_TRUE(got.eof);
    EXPECT_LT(got.data.size(), stream.size());
    EXPECT_TRUE(stream.compare(0, got.data.size(), got.data) == 0) << "not the frames in order";

    auto next = join(first_client);
    ASSERT_TRUE(next.send("in its place\n"));
    for (auto* client : {&next, &a, &b}) expect_message(*client, first_client, "in its place\n");
}

TEST_F(PalaverTest, DescriptorPastTheTableIsClosedAtOnce) {
    check_descriptor_past_table();
}

class PalaverFault : public PalaverTest, public testing::WithParamInterface<const char*> {};

// A connection whose record or registration fails is closed and leaves nothing behind.
TEST_P(PalaverFault, ClientThatCannotBeRecordedIsClosed) {
    start(chat::with_fault(GetParam(), first_client));
    auto refused = suite::Connection::open(suite::chat_port);
    auto got = refused.read_to_end();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(suite::escape(got.data), "");
    ASSERT_TRUE(idle());
    EXPECT_EQ(suite::descriptors(pid()), (std::vector<int>{0, 1, 2, epoll_fd, listener_fd}));

    auto other = join(first_client);
    ASSERT_TRUE(other.send("recorded\n"));
    expect_message(other, first_client, "recorded\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, PalaverFault, testing::Values("fail-arming", "fail-alloc"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "fail-alloc" ? "Allocation" : "Registration";
                         });

}  // namespace
