// palaver, the chat relay around one epoll instance, seen from its clients:
// the 1048-byte frames they receive, the descriptors it holds, and how one
// client that stops reading, breaks or cannot be recorded costs only itself.
#include "chat_helpers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int epoll_fd = 3;
constexpr int listener_fd = 4;
constexpr int first_client = 5;
constexpr size_t frame_size = 1048;

class PalaverTest : public chat::ChatTest {
protected:
    PalaverTest() : ChatTest(chat::palaver()) {}
};

TEST_F(PalaverTest, RelaysOneFrameToEveryClientWithTheSendersName) {
    start();
    auto a = join(first_client);
    auto b = join(first_client + 1);
    auto c = join(first_client + 2);
    EXPECT_EQ(suite::descriptors(pid()), (std::vector<int>{0, 1, 2, epoll_fd, listener_fd, 5, 6, 7}));
    EXPECT_EQ(suite::descriptor_kind(pid(), epoll_fd), "epoll");
    EXPECT_EQ(suite::descriptor_kind(pid(), listener_fd), "socket");

    ASSERT_TRUE(a.send("hello\n"));
    const std::string expected = "user(5) hello\n" + std::string(frame_size - 14, '\0');
    for (auto* client : {&a, &b, &c}) {
        EXPECT_EQ(suite::escape(client->read_exactly(frame_size)), suite::escape(expected));
        expect_quiet(*client);
    }
}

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
            ASSERT_EQ(client->read_exactly(frame_size), server_.message(first_client + 1, text));
        stream += server_.message(first_client + 1, text);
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
