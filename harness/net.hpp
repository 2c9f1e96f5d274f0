// TCP clients as a user's client would be, and facts about listening sockets.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.hpp"

namespace suite {

constexpr int chat_port = 3600;  // the fixed port of the chat servers and two echo servers

// A numeric IPv4 or IPv6 address with a port, ready for bind or connect.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;  // "host:port", or "[host]:port" for IPv6, for messages
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int port() const;
};
// The address, or nothing when `host` is not a numeric IPv4 or IPv6 address.
std::optional<Address> parse_address(const std::string& host, int port);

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
    // A `receive_buffer` above 0 is the socket's SO_RCVBUF, set before it
    // connects, so that the window it offers is that small from the start.
    static Connection try_open(int port, const std::string& host = "127.0.0.1", int receive_buffer = 0);
    explicit Connection(int fd = -1) : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
        other.fd_ = -1;
    }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection() { close(); }

    int fd() const { return fd_; }
    int local_port() const;
    int remote_port() const;  // the peer's port
    // The client as failure messages name it: its own address and port, as
    // a server logs it ("127.0.0.1:40212"), after the name a test gave it.
    std::string name() const;
    Connection& named(std::string name) {
        name_ = std::move(name);
        return *this;
    }

    bool send(std::string_view bytes);  // all of it, or false on a failure
    // One read of at most `most` bytes, as soon as something is readable
    // within `limit`; no data and no eof when nothing came.
    Received read_some(size_t most, Millis limit);
    // Until n bytes have come, the stream ends or `limit` passes: what came.
    Received read_up_to(size_t n, Millis limit = patience());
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
    std::string name_;
};

// A TCP socket listening on a loopback address, for a test that plays the
// server or keeps a port taken. Throws when it cannot listen.
class Listener {
public:
    // On 127.0.0.1 or ::1 by `family` (AF_INET, AF_INET6), or on every
    // address of the family when `any`; port 0 lets the system choose.
    explicit Listener(int family = AF_INET, int port = 0, bool any = false);
    Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Listener& operator=(Listener&& other) noexcept;
    ~Listener();

    int fd() const { return fd_; }
    int port() const;  // the port it is bound to
    // The next connection, within `limit`; throws when none comes.
    Connection accept(Millis limit = patience());
    // Whether a connection waits to be accepted, right now.
    bool pending() const;
    // Hands the socket over: the caller closes it.
    int release();

private:
    int fd_ = -1;
};

// The bytes followed by zero bytes up to `size`: a block or a frame.
std::string padded(std::string_view bytes, size_t size);

// The port of a socket's own end, or -1.
int bound_port(int fd);
// Closes a socket with a reset (SO_LINGER 0) instead of an orderly end.
void reset_and_close(int fd);

// One TCP socket of this network namespace, from /proc/net/tcp and tcp6.
struct TcpSocket {
    bool ipv6 = false;
    int local_port = 0;
    int remote_port = 0;
    int state = 0;      // TCP_LISTEN, TCP_ESTABLISHED, TCP_CLOSE_WAIT ... as in <netinet/tcp.h>
    long tx_queue = 0;  // bytes not yet acknowledged by the peer
    long rx_queue = 0;  // bytes received and not yet read
    long inode = 0;     // the socket's inode, as /proc/PID/fd names it: "socket:[INODE]"
};
std::vector<TcpSocket> tcp_sockets();
// The socket from `local_port` to `remote_port`, while it is in the tables
// (a reset socket leaves them).
std::optional<TcpSocket> tcp_socket(int local_port, int remote_port);
// Waits until the socket from `local_port` to `remote_port` is in `state`
// (TCP_CLOSE_WAIT, say, once the peer has ended its stream).
bool wait_state(int local_port, int remote_port, int state, Millis limit = patience());
// Waits until it holds exactly `bytes` received and not yet read; with
// `ended`, the peer's end of stream too (which takes one place in the
// queue), its state then CLOSE_WAIT.
bool wait_unread(int local_port, int remote_port, long bytes, bool ended = false, Millis limit = patience());
// Waits until it has left the tables: reset, or closed by its process.
bool wait_gone(int local_port, int remote_port, Millis limit = patience());
// Waits until exactly `connections` wait in the queue of the socket that
// listens on `port`, accepted by no one.
bool wait_queued(int port, long connections, Millis limit = patience());
// The ports on which a TCP socket listens, in the order of the tables.
std::vector<int> listening_ports();

// Waits until a TCP socket listens on the port in this network namespace
// (from /proc/net/tcp and tcp6), without connecting to it.
bool wait_listening(int port, Millis limit = patience());
bool is_listening(int port);

}  // namespace suite
