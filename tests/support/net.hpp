// TCP clients as a user's client would be, and facts about listening sockets.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "process.hpp"

namespace suite {

constexpr int chat_port = 3600;  // the fixed port of the chat servers and two echo servers

struct Received {
    std::string data;
    bool eof = false;    // the peer closed (or reset) the connection
    bool reset = false;  // the read failed with ECONNRESET
};

class Connection {
public:
    // Connects to host:port, retrying while nothing listens yet; throws when
    // `limit` passes. `host` is a numeric IPv4 or IPv6 address.
    static Connection open(int port, const std::string& host = "127.0.0.1", Millis limit = patience());
    // One attempt: returns a connection with fd() < 0 and errno set on failure.
    static Connection try_open(int port, const std::string& host = "127.0.0.1");
    explicit Connection(int fd = -1) : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection() { close(); }

    int fd() const { return fd_; }
    int local_port() const;

    bool send(std::string_view bytes);  // all of it, or false on a failure
    // Exactly n bytes; throws with what arrived when the stream ends or `limit` passes.
    std::string read_exactly(size_t n, Millis limit = patience());
    // Whatever arrives until the stream ends or nothing more comes for `quiet`.
    Received read_until_quiet(Millis quiet, Millis limit = patience());
    // Everything until the peer closes, within `limit`; eof tells whether it did.
    Received read_to_end(Millis limit = patience());
    void shutdown_write();
    void reset();  // SO_LINGER 0 then close: the peer sees ECONNRESET
    void close();

private:
    int fd_;
};

// Waits until a TCP socket listens on the port in this network namespace
// (from /proc/net/tcp and tcp6), without connecting to it.
bool wait_listening(int port, Millis limit = patience());
bool is_listening(int port);

}  // namespace suite
