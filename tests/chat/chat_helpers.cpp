#include "chat_helpers.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "faults.hpp"

namespace chat {

namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

}  // namespace

std::optional<suite::TcpSocket> server_side(int client_port) {
    return suite::tcp_socket(suite::chat_port, client_port);
}

bool wait_unread(int client_port, long bytes, bool ended) {
    // The client's FIN takes one sequence number, which the queue counts.
    const long queued = bytes + (ended ? 1 : 0);
    return suite::eventually([&] {
        auto s = server_side(client_port);
        return s && s->rx_queue == queued && (!ended || s->state == TCP_CLOSE_WAIT);
    });
}

bool wait_gone(int client_port) {
    return suite::eventually([&] { return !server_side(client_port); });
}

unsigned long long shared_pending(pid_t pid) {
    return std::strtoull(suite::status_field(pid, "ShdPnd").c_str(), nullptr, 16);
}

std::string signal_status(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            lines += line + "\n";
    return lines;
}

void send_at_once(const suite::Connection& client) {
    int on = 1;
    require(setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0, "TCP_NODELAY");
}

suite::Options with_fault(const std::string& fault, int fd) {
    const std::string on = std::to_string(fd);
    if (fault == "stop-before-arming") return suite::with_faults({"FAULT_STOP_AT_F_SETFL_FD=" + on});
    // parley arms a descriptor with F_SETOWN, palaver with EPOLL_CTL_ADD.
    if (fault == "fail-arming")
        return suite::with_faults({"FAULT_F_SETOWN_FD=" + on, "FAULT_EPOLL_CTL_ADD_FD=" + on});
    if (fault == "fail-alloc") return suite::with_faults({"FAULT_MALLOC_AFTER_ACCEPT_FD=" + on});
    throw std::invalid_argument("no fault " + fault);
}

std::vector<TextCase> text_cases() {
    std::string full(1024, '\0');
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 26);
    return {
        {"Line", "hello\n", "hello\n"},
        {"OneByte", "x", "x"},
        {"ZeroInside", std::string("ab\0cd\n", 6), "ab"},
        {"ZeroFirst", std::string("\0abc\n", 5), ""},
        {"FullRead", full, full},
    };
}

std::string text_case_name(const testing::TestParamInfo<TextCase>& info) {
    return info.param.name;
}

std::vector<LeaveCase> leave_cases() {
    return {
        // The first write after the reset fails with ECONNRESET, the next with EPIPE.
        {"Reset",
         [](suite::Connection& client, int port) {
             client.reset();
             require(wait_gone(port), "the reset never reached the server");
         }},
        // A reset that follows the client's end of stream leaves EPIPE for the first write.
        {"EndThenReset",
         [](suite::Connection& client, int port) {
             client.shutdown_write();
             require(wait_unread(port, 0, true), "the end of stream never reached the server");
             client.reset();
             require(wait_gone(port), "the reset never reached the server");
         }},
    };
}

std::string leave_case_name(const testing::TestParamInfo<LeaveCase>& info) {
    return info.param.name;
}

std::string end_case_name(const testing::TestParamInfo<bool>& full_close) {
    return full_close.param ? "Close" : "HalfClose";
}

void ChatTest::start(const suite::Options& options) {
    process_ = std::make_unique<suite::Process>(server_.program, options);
    require(suite::wait_listening(suite::chat_port), server_.program + " does not listen on port 3600");
}

bool ChatTest::holds(int fd) const {
    auto fds = suite::descriptors(pid());
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

bool ChatTest::idle() {
    return suite::eventually([this] {
        if (suite::process_state(pid()) != 'S') return false;
        long call = suite::current_syscall(pid());
        return std::find(server_.idle_calls.begin(), server_.idle_calls.end(), call) !=
               server_.idle_calls.end();
    });
}

suite::Connection ChatTest::join(int fd) {
    auto client = suite::Connection::open(suite::chat_port);
    require(suite::eventually([&] { return holds(fd); }),
            "the server never took descriptor " + std::to_string(fd));
    require(idle(), "the server does not go back to sleep");
    return client;
}

std::vector<suite::Connection> ChatTest::join_many(int first_fd, int count) {
    // A few at a time, so that the backlog of 5 never overflows and no
    // connection waits for a repeated SYN.
    constexpr int batch = 4;
    std::vector<suite::Connection> clients;
    while (static_cast<int>(clients.size()) < count) {
        int n = std::min(batch, count - static_cast<int>(clients.size()));
        for (int i = 0; i < n; ++i) clients.push_back(suite::Connection::open(suite::chat_port));
        int last = first_fd + static_cast<int>(clients.size()) - 1;
        require(suite::eventually([&] { return holds(last); }),
                "the server never took descriptor " + std::to_string(last));
    }
    require(idle(), "the server does not go back to sleep");

    // Connections of one batch may be accepted in another order than they
    // were made: sort them by the descriptor that holds the server's side.
    std::map<long, int> fd_of_inode;
    const std::string fd_dir = "/proc/" + std::to_string(pid()) + "/fd/";
    for (int fd : suite::descriptors(pid())) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd_dir + std::to_string(fd), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) fd_of_inode[std::atol(target.c_str() + 8)] = fd;
    }
    std::map<int, int> fd_of_port;
    for (const suite::TcpSocket& s : suite::tcp_sockets())
        if (s.local_port == suite::chat_port && fd_of_inode.count(s.inode))
            fd_of_port[s.remote_port] = fd_of_inode[s.inode];
    std::sort(clients.begin(), clients.end(), [&](const suite::Connection& a, const suite::Connection& b) {
        return fd_of_port[a.local_port()] < fd_of_port[b.local_port()];
    });
    for (int i = 0; i < count; ++i)
        require(fd_of_port[clients[i].local_port()] == first_fd + i,
                "the clients do not hold the expected descriptors");
    return clients;
}

void ChatTest::stop() {
    require(suite::suspend(pid()), "it does not stop");
}

void ChatTest::resume() {
    require(suite::resume(pid()), "it does not continue");
}

void ChatTest::expect_message(suite::Connection& client, int fd, std::string_view text) {
    const std::string expected = server_.message(fd, text);
    EXPECT_EQ(suite::escape(client.read_exactly(expected.size())), suite::escape(expected));
}

void ChatTest::expect_quiet(suite::Connection& client) {
    // Only an absence is checked here, so a short wait is all there is.
    auto got = client.read_until_quiet(300ms, 300ms);
    EXPECT_EQ(suite::escape(got.data), "");
    EXPECT_FALSE(got.eof);
}

void ChatTest::check_text(const TextCase& text) {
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

void ChatTest::check_port_in_use(suite::Exit status, const std::string& errors) {
    // Every IPv4 address, so that the server cannot bind its own.
    suite::Listener taken(AF_INET, suite::chat_port, true);
    suite::Process server(server_.program);
    EXPECT_EQ(server.wait_exit(), status);
    EXPECT_EQ(server.errors(), errors);
    EXPECT_EQ(server.output(), "");
}

void ChatTest::check_stop_and_continue() {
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

void ChatTest::check_relay_past_lost_client(const std::function<void(suite::Connection&, int)>& leave) {
    const int first = server_.first_client;
    start();
    auto a = join(first);
    auto b = join(first + 1);
    auto c = join(first + 2);
    send_at_once(a);
    send_at_once(c);
    const int a_port = a.local_port(), b_port = b.local_port(), c_port = c.local_port();

    // Stopped, so that the messages go out to B only after B has gone.
    stop();
    ASSERT_TRUE(a.send("from a\n"));
    ASSERT_TRUE(wait_unread(a_port, 7));
    ASSERT_TRUE(c.send("from c\n"));
    ASSERT_TRUE(wait_unread(c_port, 7));
    leave(b, b_port);
    resume();

    for (auto* client : {&a, &c}) {
        expect_message(*client, first, "from a\n");
        expect_message(*client, first + 2, "from c\n");
    }
    EXPECT_TRUE(suite::eventually([&] { return !holds(first + 1); }));
    ASSERT_TRUE(a.send("again\n"));
    expect_message(a, first, "again\n");
    expect_message(c, first, "again\n");
    EXPECT_TRUE(process_->running());
}

void ChatTest::check_connect_send_end(bool full_close) {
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
    ASSERT_TRUE(wait_unread(port, 4, true));
    resume();

    expect_message(other, first + 1, "bye\n");
    if (!full_close) {
        auto got = client.read_to_end();
        EXPECT_EQ(suite::escape(got.data), suite::escape(server_.message(first + 1, "bye\n")));
        EXPECT_TRUE(got.eof);
    }
    EXPECT_TRUE(suite::eventually([&] { return !holds(first + 1); }));
    expect_quiet(other);
}

void ChatTest::check_silent_leave() {
    const int first = server_.first_client;
    start();
    auto stays = join(first);
    auto leaves = join(first + 1);
    const int descriptors = suite::open_descriptors(pid());
    leaves.close();
    EXPECT_TRUE(suite::eventually([&] { return !holds(first + 1); }));
    EXPECT_EQ(suite::open_descriptors(pid()), descriptors - 1);
    expect_quiet(stays);

    auto next = join(first + 1);
    ASSERT_TRUE(next.send("hi\n"));
    expect_message(stays, first + 1, "hi\n");
    expect_message(next, first + 1, "hi\n");
}

void ChatTest::check_descriptor_past_table() {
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
    EXPECT_EQ(process_->errors(), "");
}

}  // namespace chat
