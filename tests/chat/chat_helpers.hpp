// What the chat servers' tests share: a fixture that starts a server and
// joins clients to it, what the kernel shows of the server's sockets and of
// where it sleeps, the table of texts, and the fault shim.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace chat {

using namespace std::chrono_literals;

// Facts about the server's side of the connection from a client's local port.
inline std::optional<suite::TcpSocket> server_side(int client_port) {
    return suite::tcp_socket(suite::chat_port, client_port);
}
inline bool wait_unread(int client_port, long bytes, bool ended = false) {
    return suite::wait_unread(suite::chat_port, client_port, bytes, ended);
}
inline bool wait_gone(int client_port) {
    return suite::wait_gone(suite::chat_port, client_port);
}


// Disables Nagle's algorithm, so that each send leaves as a segment of its own.
void send_at_once(const suite::Connection& client);

// Options that preload the suite's fault library into a server, for one of
// the faults, striking descriptor `fd` once:
//   stop-before-arming  the server stops itself at the first F_SETFL of it, so
//                       connections can arrive before it is armed;
//   fail-arming         its first F_SETOWN or EPOLL_CTL_ADD fails (EPERM, ENOMEM);
//   fail-alloc          the first malloc after accept returned it fails (ENOMEM).
suite::Options with_fault(const std::string& fault, int fd);

// A text a client sends, and the text the server relays for it.
struct TextCase {
    const char* name;
    std::string sent;
    std::string relayed;
};
std::vector<TextCase> text_cases();
inline void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

// How a client goes away while messages are on their way to it.
struct LeaveCase {
    const char* name;
    void (*leave)(suite::Connection& client, int port);  // returns once the server's side is gone
};
std::vector<LeaveCase> leave_cases();
inline void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.name;
}

// What the tests need to know of one of the two servers.
struct Server {
    std::string program;
    int first_client;  // the first client's descriptor, with only 0, 1 and 2 open at start
    // The bytes every client receives when the client on `fd` sends `text`.
    std::function<std::string(int fd, std::string_view text)> message;
    suite::Exit port_in_use;          // how it ends when port 3600 is taken
    std::string port_in_use_errors;   // and what it says then
};
Server parley();
Server palaver();
inline void PrintTo(const Server& s, std::ostream* os) {
    *os << s.program;
}

// Starts the server, joins clients to it and stops and continues it. At
// the end, the server must have written nothing on standard output and
// exactly `expected_errors` on standard error.
class ChatTest : public testing::Test {
protected:
    explicit ChatTest(Server server) : server_(std::move(server)) {}
    void TearDown() override;

    // Starts the server and waits until it listens on port 3600.
    void start(const suite::Options& options = {});
    suite::Process& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }

    // Connects a client and waits until the server holds descriptor `fd` for
    // it and sleeps again, armed for whatever the client sends next.
    suite::Connection join(int fd);
    // Joins `count` clients, a few at a time; the result is in the order of
    // their descriptors in the server, from `first_fd` on.
    std::vector<suite::Connection> join_many(int first_fd, int count);
    // Waits until the server sleeps with nothing left to do.
    bool idle();
    void stop();    // SIGSTOP, and wait until it is stopped
    void resume();  // SIGCONT, and wait until it runs again

    // Reads exactly what the client on `fd` sending `text` makes every client receive.
    void expect_message(suite::Connection& client, int fd, std::string_view text);
    // Checks that nothing arrives within a short while.
    static void expect_quiet(suite::Connection& client);
    bool holds(int fd) const;  // whether the server has descriptor `fd` open

    Server server_;
    std::unique_ptr<suite::Process> process_;
    std::string expected_errors;
};

}  // namespace chat
