#include "chat_helpers.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "faults.hpp"

namespace chat {

namespace {

// Throws instead of using ASSERT_, which returns from the function without a value and so cannot
// stand in helpers that return a connection. googletest reports the exception as a failure of the
// running test.
void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// How a failure names a client: by the server's descriptor for it, which
// the server's frames carry.
std::string on_descriptor(int fd) {
    return "the client on descriptor " + std::to_string(fd);
}

}  // namespace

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
    // A misspelt name must not start a server without a fault, since the test would then check
    // ordinary behaviour.
    throw std::invalid_argument("no fault " + fault);
}

std::vector<TextCase> text_cases() {
    std::string full(1024, '\0');
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 26);
    // The texts with a zero inside pass their length, 6 and 5, because a string built from the
    // bare literal would end at that zero.
    return {
        {"Line", "hello\n", "hello\n"},
        {"OneByte", "x", "x"},
        {"ZeroInside", std::string("ab\0cd\n", 6), "ab"},
        {"ZeroFirst", std::string("\0abc\n", 5), ""},
        {"FullRead", full, full},
    };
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
             // The end of stream has to be seen before the reset follows; otherwise this case
             // could turn into the one above.
             require(wait_unread(port, 0, true), "the end of stream never reached the server");
             client.reset();
             require(wait_gone(port), "the reset never reached the server");
         }},
    };
}

Server parley() {
    return {"parley", 4,
            [](int fd, std::string_view text) { return "user name (" + std::to_string(fd) + ") " + std::string(text); },
            suite::exited(255), "listener make error : Address already in use\n"};
}

Server palaver() {
    constexpr size_t frame_size = 1048;
    // The frame has a fixed size: "user(5) hello\n" is 14 bytes and is padded by 1034 more to
    // 1048.
    return {"palaver", 5,
            [](int fd, std::string_view text) {
                return suite::padded("user(" + std::to_string(fd) + ") " + std::string(text), frame_size);
            },
            suite::exited(1), ""};
}

void ChatTest::TearDown() {
    // A test that launches its own process never calls start(), so there is nothing to check.
    if (!process_) return;
    EXPECT_EQ(suite::escape(process_->output()), "") << server_.program << " writes nothing on standard output";
    EXPECT_EQ(process_->errors(), expected_errors);
}

void ChatTest::start(const suite::Options& options) {
    // Stored before the wait, so that TearDown still compares the server's output if the wait
    // throws.
    process_ = std::make_unique<suite::Process>(server_.program, options);
    require(suite::wait_listening(suite::chat_port), server_.program + " does not listen on port 3600");
}

bool ChatTest::holds(int fd) const {
    return suite::holds(pid(), fd);
}

bool ChatTest::idle() {
    return suite::wait_waiting_for_event(pid());
}

suite::Connection ChatTest::join(int fd) {
    auto client = suite::Connection::open(suite::chat_port);
    require(suite::wait_holds(pid(), fd), "the server never took descriptor " + std::to_string(fd));
    require(idle(), "the server does not go back to sleep");
    client.named(on_descriptor(fd));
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
        require(suite::wait_holds(pid(), last), "the server never took descriptor " + std::to_string(last));
    }
    require(idle(), "the server does not go back to sleep");

    // Connections of one batch may be accepted in another order than they
    // were made: sort them by the descriptor that holds the server's side.
    const std::map<long, int> fd_of_inode = suite::socket_descriptors(pid());
    std::map<int, int> fd_of_port;
    for (const suite::TcpSocket& s : suite::tcp_sockets())
        if (s.local_port == suite::chat_port && fd_of_inode.count(s.inode))
            fd_of_port[s.remote_port] = fd_of_inode.at(s.inode);
    std::sort(clients.begin(), clients.end(), [&](const suite::Connection& a, const suite::Connection& b) {
        return fd_of_port[a.local_port()] < fd_of_port[b.local_port()];
    });
    for (int i = 0; i < count; ++i) {
        require(fd_of_port[clients[i].local_port()] == first_fd + i,
                "the clients do not hold the expected descriptors");
        clients[i].named(on_descriptor(first_fd + i));
    }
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
    // Reads no more than the expected length, so surplus bytes stay queued for the next check on
    // this client.
    EXPECT_EQ(suite::escape(client.read_exactly(expected.size())), suite::escape(expected));
}

void ChatTest::expect_quiet(suite::Connection& client) {
    // Only an absence is checked here, so a short wait is all there is.
    auto got = client.read_until_quiet(300ms, 300ms);
    EXPECT_EQ(suite::escape(got.data), "");
    // A closed connection also yields no data, so silence alone would not show that the client is
    // still connected.
    EXPECT_FALSE(got.eof);
}

}  // namespace chat
