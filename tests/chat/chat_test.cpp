// What parley and palaver both promise, each in its own wire format: every
// client gets every message, the text ends at the first zero byte, a client
// that goes away costs only itself, and neither a stop nor a full table
// ends the relay.
#include <netinet/in.h>
#include <sys/resource.h>

#include <tuple>

#include "chat_helpers.hpp"

namespace {

using chat::Server;

std::string server_name(const testing::TestParamInfo<Server>& info) {
    return info.param.program;
}

auto both_servers() {
    return testing::Values(chat::parley(), chat::palaver());
}

// A test for each of the two servers.
class Chat : public chat::ChatTest, public testing::WithParamInterface<Server> {
protected:
    Chat() : ChatTest(GetParam()) {}
};

// The same with a second parameter, one test per server and value.
template <typename Value>
class ChatWith : public chat::ChatTest, public testing::WithParamInterface<std::tuple<Server, Value>> {
protected:
    ChatWith() : ChatTest(std::get<0>(this->GetParam())) {}
    const Value& value() const { return std::get<1>(this->GetParam()); }
};

template <typename Value>
std::string server_and_name(const testing::TestParamInfo<std::tuple<Server, Value>>& info) {
    return std::get<0>(info.param).program + "_" + std::get<1>(info.param).name;
}

class ChatText : public ChatWith<chat::TextCase> {};

// The client on the first descriptor sends the case's text; it and another client receive its message.
TEST_P(ChatText, RelaysTheTextUpToTheFirstZeroByte) {
    const chat::TextCase& text = value();
    const int first = server_.first_client;
    start();
    auto sender = join(first);
    auto other = join(first + 1);
    ASSERT_TRUE(sender.send(text.sent));
    for (auto* client : {&sender, &other}) {
        expect_message(*client, first, text.relayed);
        expect_quiet(*client);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ChatText,
                         testing::Combine(both_servers(),
                                          testing::ValuesIn(chat::text_cases())),
                         server_and_name<chat::TextCase>);

TEST_P(Chat, PortInUseEndsAtOnce) {
    // Every IPv4 address, so that the server cannot bind its own.
    suite::Listener taken(AF_INET, suite::chat_port, true);
    suite::Process server(server_.program);
    EXPECT_EQ(server.wait_exit(), server_.port_in_use);
    EXPECT_EQ(server.errors(), server_.port_in_use_errors);
    EXPECT_EQ(server.output(), "");
}

// parley takes the stop and continue as an interrupted sigwaitinfo, palaver
// as an epoll_wait that fails with EINTR; both wait again.
TEST_P(Chat, StopAndContinueDoNotEndIt) {
    start();
    auto client = join(server_.first_client);
    for (int i = 0; i < 3; ++i) {
        stop();
        resume();
    }
    ASSERT_TRUE(idle());
    EXPECT_TRUE(process_->running());
    ASSERT_TRUE(client.send("still\n"));
    expect_message(client, server_.first_client, "still\n");
}

class ChatLeave : public ChatWith<chat::LeaveCase> {};

// A's and C's messages go out while B goes away; both reach A and C, and the
// server runs on. Without SIGPIPE ignored, the second write to the reset
// client would end the server; and in palaver A, C and then B are ready in
// one batch, so B is dropped while A's frame goes out and its own event
// later in the batch must be passed over.
TEST_P(ChatLeave, ClientGoneWhileMessagesGoOutCostsOnlyThatClient) {
    const int first = server_.first_client;
    start();
    auto a = join(first);
    auto b = join(first + 1);
    auto c = join(first + 2);
    chat::send_at_once(a);
    chat::send_at_once(c);
    const int a_port = a.local_port(), b_port = b.local_port(), c_port = c.local_port();

    // Stopped, so that the messages go out to B only after B has gone.
    stop();
    ASSERT_TRUE(a.send("from a\n"));
    ASSERT_TRUE(chat::wait_unread(a_port, 7));
    ASSERT_TRUE(c.send("from c\n"));
    ASSERT_TRUE(chat::wait_unread(c_port, 7));
    value().leave(b, b_port);
    resume();

    for (auto* client : {&a, &c}) {
        expect_message(*client, first, "from a\n");
        expect_message(*client, first + 2, "from c\n");
    }
    EXPECT_TRUE(suite::wait_closed(pid(), first + 1));
    ASSERT_TRUE(a.send("again\n"));
    expect_message(a, first, "again\n");
    expect_message(c, first, "again\n");
    EXPECT_TRUE(process_->running());
}

INSTANTIATE_TEST_SUITE_P(Leaves, ChatLeave,
                         testing::Combine(both_servers(),
                                          testing::ValuesIn(chat::leave_cases())),
                         server_and_name<chat::LeaveCase>);

struct EndCase {
    const char* name;
    bool full_close;  // the whole connection, or only the client's sending side
};
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatEarly : public ChatWith<EndCase> {};

// A client connects while the server is stopped, sends and ends its side;
// its text still reaches an existing client, and its descriptor is closed.
// For parley the data and the end reach the socket before it is armed, so
// no notification announces them: it reads a new client at once.
TEST_P(ChatEarly, ClientThatConnectsSendsAndEndsAtOnceIsRelayedAndClosed) {
    const bool full_close = value().full_close;
    const int first = server_.first_client;
    start();
    auto other = join(first);

    stop();
    auto client = suite::Connection::open(suite::chat_port);
    const int port = client.local_port();
    ASSERT_TRUE(client.send("bye\n"));
    if (full_close) {
        client.close();
    } else {
        client.shutdown_write();
    }
    ASSERT_TRUE(chat::wait_unread(port, 4, true));
    resume();

    expect_message(other, first + 1, "bye\n");
    if (!full_close) {
        auto got = client.read_to_end();
        EXPECT_EQ(suite::escape(got.data), suite::escape(server_.message(first + 1, "bye\n")));
        EXPECT_TRUE(got.eof);
    }
    EXPECT_TRUE(suite::wait_closed(pid(), first + 1));
    expect_quiet(other);
}

INSTANTIATE_TEST_SUITE_P(Ends, ChatEarly,
                         testing::Combine(both_servers(),
                                          testing::Values(EndCase{"Close", true}, EndCase{"HalfClose", false})),
                         server_and_name<EndCase>);

// A client leaves without sending: no message, its descriptor closed, its number given to the next.
TEST_P(Chat, ClientLeavingWithoutSendingIsClosedSilently) {
    const int first = server_.first_client;
    start();
    auto stays = join(first);
    auto leaves = join(first + 1);
    const int descriptors = suite::open_descriptors(pid());
    leaves.close();
    EXPECT_TRUE(suite::wait_closed(pid(), first + 1));
    EXPECT_EQ(suite::open_descriptors(pid()), descriptors - 1);
    expect_quiet(stays);

    auto next = join(first + 1);
    ASSERT_TRUE(next.send("hi\n"));
    expect_message(stays, first + 1, "hi\n");
    expect_message(next, first + 1, "hi\n");
}

// Clients up to descriptor 1023 are served; the one given 1024 is closed at once.
TEST_P(Chat, DescriptorPastTheTableIsClosedAtOnce) {
    constexpr int table_size = 1024;
    const int first = server_.first_client;
    suite::allow_descriptors(table_size + 256);
    suite::Options options;
    options.limits = {{RLIMIT_NOFILE, table_size + 64}};
    start(options);
    auto clients = join_many(first, table_size - first);

    auto turned_away = suite::Connection::open(suite::chat_port);
    auto got = turned_away.read_to_end();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(suite::escape(got.data), "");
    EXPECT_EQ(suite::descriptors(pid()).back(), table_size - 1);

    ASSERT_TRUE(clients.back().send("last\n"));
    expect_message(clients.front(), table_size - 1, "last\n");
    expect_message(clients.back(), table_size - 1, "last\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, Chat, both_servers(), server_name);

}  // namespace
