/*
 * Opens, reads, writes and closes TCP sockets under time limits, and reads the kernel's socket
 * table to see what state they are in. Connection reads go through read_some, which waits in poll
 * and then receives once; the longer reads repeat it against one deadline and pass on its end and
 * reset marks. Connections and listeners own their descriptor, with -1 for none. The wait
 * functions parse the table afresh at each try, so they can watch a socket of another process
 * without disturbing it.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

namespace suite {

namespace {

// Never below zero, because poll takes a negative timeout as wait forever: a deadline 5 ms past
// gives 0, not -5. Part of a millisecond is dropped.
Millis remaining_millis(Clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

int remaining(Clock::time_point deadline) {
    return static_cast<int>(remaining_millis(deadline).count());
}

// Waits for the socket to be readable; false when the deadline passes first.
bool readable(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // The time left is worked out again on each round, so signals cannot stretch the wait.
        // With the deadline already past, poll still looks once and finds data that is there.
        int r = poll(&p, 1, remaining(deadline));
        // Hang-ups and errors wake poll too; the recv or accept that follows is what tells them
        // apart from data.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

// One read; 0 at the end of the stream, -1 with errno on failure.
ssize_t read_once(int fd, char* buf, size_t size) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int port_in(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// The port of a socket's own end (getsockname) or of its peer's (getpeername), or -1.
int port_of(int fd, int (*which)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (which(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    return port_in(ss);
}

}  // namespace

int Address::port() const {
    return port_in(storage);
}

int bound_port(int fd) {
    return port_of(fd, getsockname);
}

void reset_and_close(int fd) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::optional<Address> parse_address(const std::string& host, int port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof *v4;
        a.text = host + ":" + std::to_string(port);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof *v6;
        a.text = "[" + host + "]:" + std::to_string(port);
    } else {
        return std::nullopt;
    }
    return a;
}

Connection Connection::try_open(int port, const std::string& host, int receive_buffer) {
    const auto to = parse_address(host, port);
    if (!to) throw std::runtime_error("not a numeric address: " + host);
    int fd = socket(to->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connection(-1);
    // The buffer size is set before connect, since the window scale is agreed in the handshake.
    // Zero or less keeps the system's default.
    const bool sized = receive_buffer <= 0 ||
                       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) == 0;
    if (!sized || connect(fd, to->get(), to->length) != 0) {
        // close may change errno, and open() decides from it whether to try again.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return Connection(-1);
    }
    return Connection(fd);
}

Connection Connection::open(int port, const std::string& host, Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Connection c = try_open(port, host);
        if (c.fd() >= 0) return c;
        // Only a refusal is worth repeating, as the server may not be listening yet; other errors
        // throw at once. The clock is checked after an attempt, so even a zero limit gets one.
        if (errno != ECONNREFUSED || Clock::now() >= deadline)
            throw std::runtime_error("connect to " + host + " port " + std::to_string(port) + ": " +
                                     std::strerror(errno));
        std::this_thread::sleep_for(10ms);
    }
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        name_ = std::move(other.name_);
        // The source gives up the descriptor, or two objects would close the same number.
        other.fd_ = -1;
    }
    return *this;
}

int Connection::local_port() const {
    return bound_port(fd_);
}

std::string Connection::name() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string own = "a closed client";
    char host[INET6_ADDRSTRLEN] = "";
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        const bool v6 = ss.ss_family == AF_INET6;
        const void* at = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
        inet_ntop(ss.ss_family, at, host, sizeof host);
        own = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port_in(ss));
    }
    return name_.empty() ? "the client at " + own : name_ + " (" + own + ")";
}

int Connection::remote_port() const {
    return port_of(fd_, getpeername);
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, and so into false, where
        // SIGPIPE would by default end the process. One call may take only part of the bytes, and
        // the loop sends the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Three outcomes: data; no data with eof set, for the end or an error; no data with eof clear, for
// a timeout. The callers' loops rest on that difference. `most` must be above zero, since a recv
// of no bytes returns 0 and would pass for the end.
Received Connection::read_some(size_t most, Millis limit) {
    Received got;
    if (!readable(fd_, Clock::now() + limit)) return got;
    std::string buf(std::min<size_t>(most, 65536), '\0');
    ssize_t r = read_once(fd_, buf.data(), buf.size());
    if (r <= 0) {
        got.eof = true;
        // Any failed read counts as the end, but only ECONNRESET is marked as a reset.
        got.reset = r < 0 && errno == ECONNRESET;
        return got;
    }
    got.data.assign(buf, 0, static_cast<size_t>(r));
    return got;
}

Received Connection::read_up_to(size_t n, Millis limit) {
    const auto deadline = Clock::now() + limit;
    Received got;
    while (got.data.size() < n && !got.eof) {
        // Asks only for what is missing, so bytes beyond n stay in the socket for the next read:
        // with n = 10 and 4 received, the next call asks for at most 6.
        Received more = read_some(n - got.data.size(), remaining_millis(deadline));
        if (more.data.empty() && !more.eof) break;
        got.data += more.data;
        got.eof = more.eof;
        got.reset = more.reset;
    }
    return got;
}

std::string Connection::read_exactly(size_t n, Millis limit) {
    Received got = read_up_to(n, limit);
    // A short result is an error here, and the message tells a reset, an end and a timeout apart
    // and shows what did arrive.
    if (got.data.size() < n) {
        const std::string why =
            got.eof ? (got.reset ? std::strerror(ECONNRESET) : "end of stream") : "timed out";
        throw std::runtime_error(name() + ": " + why + " after " + std::to_string(got.data.size()) + " of " +
                                 std::to_string(n) + " bytes: \"" + escape(got.data) + "\"");
    }
    return got.data;
}

Received Connection::read_until_quiet(Millis quiet, Millis limit) {
    const auto deadline = Clock::now() + limit;
    Received got;
    for (;;) {
        // The quiet period starts anew after each piece, while the deadline caps the whole. With
        // quiet 50 ms and limit 1000 ms, data every 20 ms keeps the loop going until the second is
        // up.
        Received more = read_some(65536, std::min(remaining_millis(deadline), quiet));
        got.data += more.data;
        got.eof = more.eof;
        got.reset = more.reset;
        if (more.eof || more.data.empty()) return got;
    }
}

Received Connection::read_to_end(Millis limit) {
    // With quiet as long as the limit, a pause cannot end the read before the deadline does. On a
    // timeout the data so far comes back with eof false.
    return read_until_quiet(limit, limit);
}

void Connection::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
    if (fd_ >= 0) reset_and_close(fd_);
    fd_ = -1;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Listener::Listener(int family, int port, bool any) {
    const char* host = family == AF_INET6 ? (any ? "::" : "::1") : (any ? "0.0.0.0" : "127.0.0.1");
    // The four hosts above are all numeric, so the optional holds a value.
    const Address at = *parse_address(host, port);
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, at.get(), at.length) != 0 || listen(fd_, 16) != 0) {
        const int saved = errno;
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here, after errno is saved for the message.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " +
                                 std::strerror(saved));
    }
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::port() const {
    return bound_port(fd_);
}

Connection Listener::accept(Millis limit) {
    if (!readable(fd_, Clock::now() + limit)) throw std::runtime_error("no connection came");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    return Connection(c);
}

bool Listener::pending() const {
    pollfd p{fd_, POLLIN, 0};
    // A listening socket is readable when a connection waits to be accepted; the zero timeout only
    // looks and leaves it in the queue.
    return poll(&p, 1, 0) == 1;
}

// Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
// nothing.
int Listener::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string padded(std::string_view bytes, size_t size) {
    std::string s(bytes);
    // resize cuts as well as pads: "abc" at size 5 gains two zero bytes, and "abcdef" becomes
    // "abcde".
    s.resize(size, '\0');
    return s;
}

std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> sockets;
    // The kernel hands the table out a page per read and finds where the
    // next read begins by counting sockets again: a socket added or removed
    // between two reads shifts the count, and a socket is then listed twice.
    // Each is kept once, by its addresses and inode.
    std::set<std::string> seen;
    // The calling thread's namespace: /proc/net is the process's first
    // thread's, which a thread with a namespace of its own does not share.
    for (const bool ipv6 : {false, true}) {
        std::ifstream in(ipv6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp");
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // "  0: 0100007F:0E10 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000 0 0 INODE ..."
            // with addresses as hex digits (32 of them for IPv6), ports in hex.
            char local[33] = "", remote[33] = "";
            unsigned local_port = 0, remote_port = 0, state = 0;
            unsigned long tx = 0, rx = 0, inode = 0;
            // Starred fields are skipped and not counted, which leaves eight to match; a line with
            // fewer is passed over. The ports and the state are hex: 0E10 is 3600, and state 0A is
            // 10, TCP_LISTEN. The width of 32 leaves room for the final zero in each 33-byte
            // array.
            if (std::sscanf(line.c_str(),
                            " %*d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %lx:%lx %*x:%*x %*x %*u %*d %lu",
                            local, &local_port, remote, &remote_port, &state, &tx, &rx, &inode) != 8)
                continue;
            if (!seen.insert(std::string(local) + ":" + std::to_string(local_port) + " " + remote + ":" +
                             std::to_string(remote_port) + " " + std::to_string(inode))
                     .second)
                continue;
            sockets.push_back({ipv6, static_cast<int>(local_port), static_cast<int>(remote_port),
                               static_cast<int>(state), static_cast<long>(tx), static_cast<long>(rx),
                               static_cast<long>(inode)});
        }
    }
    return sockets;
}

// The order of the ports picks the end: a loopback connection has a row for each side, with the
// ports swapped. Addresses are not compared, and the first match wins.
std::optional<TcpSocket> tcp_socket(int local_port, int remote_port) {
    for (const TcpSocket& s : tcp_sockets())
        if (s.local_port == local_port && s.remote_port == remote_port) return s;
    return std::nullopt;
}

bool wait_state(int local_port, int remote_port, int state, Millis limit) {
    return eventually(
        [&] {
            auto s = tcp_socket(local_port, remote_port);
            return s && s->state == state;
        },
        limit);
}

bool wait_unread(int local_port, int remote_port, long bytes, bool ended, Millis limit) {
    // The peer's FIN takes up one sequence number, which the kernel counts in the receive queue
    // until it is read: 100 unread bytes and then the end show as 101, in CLOSE_WAIT.
    const long queued = bytes + (ended ? 1 : 0);
    return eventually(
        [&] {
            auto s = tcp_socket(local_port, remote_port);
            return s && s->rx_queue == queued && (!ended || s->state == TCP_CLOSE_WAIT);
        },
        limit);
}

// A socket in TIME_WAIT still has a row in the table, so it does not count as gone yet.
bool wait_gone(int local_port, int remote_port, Millis limit) {
    return eventually([&] { return !tcp_socket(local_port, remote_port); }, limit);
}

// For a listening socket the kernel's receive queue column holds the number of connections waiting
// to be accepted, not bytes. The count must match exactly.
bool wait_queued(int port, long connections, Millis limit) {
    return eventually(
        [&] {
            for (const TcpSocket& s : tcp_sockets())
                if (s.local_port == port && s.state == TCP_LISTEN && s.rx_queue == connections) return true;
            return false;
        },
        limit);
}

std::vector<int> listening_ports() {
    std::vector<int> ports;
    // A port appears once per listening socket, so twice when a server listens on it over both
    // IPv4 and IPv6.
    for (const TcpSocket& s : tcp_sockets())
        if (s.state == TCP_LISTEN) ports.push_back(s.local_port);
    return ports;
}

bool is_listening(int port) {
    for (int p : listening_ports())
        if (p == port) return true;
    return false;
}

// Watches the table instead of connecting, so the server does not get an extra connection to
// accept.
bool wait_listening(int port, Millis limit) {
    return eventually([port] { return is_listening(port); }, limit);
}

}  // namespace suite
