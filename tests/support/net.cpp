/*
 * Opens TCP connections on blocking sockets, reads from them under deadlines, and finds listening
 * ports in the kernel's tables. A Connection owns one descriptor, or -1 for none, and errno
 * carries the reason for a failed attempt from try_open to open. Reads first wait in poll for
 * data, an end or the deadline, and only then call recv, so a silent peer cannot hold them past
 * their limit.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace suite {

namespace {

int remaining(Clock::time_point deadline) {
    // Never negative, since poll takes a negative timeout as waiting for ever.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return static_cast<int>(left < 0 ? 0 : left);
}

// Waits for the socket to be readable; false when the deadline passes first.
bool readable(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // The time left is worked out anew after a signal, so interruptions do not lengthen the
        // wait. A hang-up or socket error also makes poll return above 0, and the recv that
        // follows then reports it.
        int r = poll(&p, 1, remaining(deadline));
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

}  // namespace

Connection Connection::try_open(int port, const std::string& host) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // The text itself picks the family: "::1" fails as IPv4 and passes as IPv6, while a host name
    // fails both and throws.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        throw std::runtime_error("not a numeric address: " + host);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connection(-1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // close may overwrite errno, which open needs from connect.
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
        // Only a refused connection is tried again; other errors throw at once. The deadline is
        // checked after an attempt, so even a zero limit gets one.
        if (errno != ECONNREFUSED || Clock::now() >= deadline)
            throw std::runtime_error("connect to " + host + " port " + std::to_string(port) + ": " +
                                     std::strerror(errno));
        std::this_thread::sleep_for(10ms);
    }
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test, moving an object onto itself would close its own socket.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int Connection::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
        // end the process. One call may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string Connection::read_exactly(size_t n, Millis limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        if (!readable(fd_, deadline))
            throw std::runtime_error("timed out after " + std::to_string(got.size()) + " of " + std::to_string(n) +
                                     " bytes: \"" + escape(got) + "\"");
        // Asks for no more than is missing, so later bytes stay in the socket for the next read.
        // For n = 100000, a first read of 65536 leaves at most 34464 to ask for.
        ssize_t r = read_once(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            throw std::runtime_error(std::string(r == 0 ? "end of stream" : std::strerror(errno)) + " after " +
                                     std::to_string(got.size()) + " of " + std::to_string(n) + " bytes: \"" +
                                     escape(got) + "\"");
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

Received Connection::read_until_quiet(Millis quiet, Millis limit) {
    const auto deadline = Clock::now() + limit;
    Received got;
    char buf[65536];
    for (;;) {
        // Each arrival restarts the quiet period, but the deadline caps it. With quiet 50 ms and
        // limit 1000 ms, bytes at 40 and 80 ms give a return at about 130 ms.
        auto until = std::min(deadline, Clock::now() + quiet);
        if (!readable(fd_, until)) return got;
        ssize_t r = read_once(fd_, buf, sizeof buf);
        if (r <= 0) {
            // Any failed read counts as the end, and what arrived before it is still returned.
            got.eof = true;
            got.reset = r < 0 && errno == ECONNRESET;
            return got;
        }
        got.data.append(buf, static_cast<size_t>(r));
    }
}

// With quiet equal to the limit, the pause can never run out before the deadline.
Received Connection::read_to_end(Millis limit) { return read_until_quiet(limit, limit); }

// The peer reads an end of stream, while this side can still receive its answer.
void Connection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Connection::reset() {
    // Lingering on with zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, or the destructor after one, do nothing, even if the number has since
    // been reused.
    fd_ = -1;
}

bool is_listening(int port) {
    constexpr const char* listen_state = "0A";
    // An IPv6 socket appears in the second table alone, even when it also takes IPv4 clients.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ..." with local as HEXADDR:HEXPORT
            char local[64] = {}, remote[64] = {}, state[8] = {};
            int slot = 0;
            if (std::sscanf(line.c_str(), "%d: %63s %63s %7s", &slot, local, remote, state) != 4) continue;
            const char* colon = std::strrchr(local, ':');
            // The port is in hexadecimal: 0100007F:0E10 gives 0E10, which is 3600. The state must
            // match too, as connections on that port are listed as well.
            if (colon && std::strtol(colon + 1, nullptr, 16) == port && std::strcmp(state, listen_state) == 0)
                return true;
        }
    }
    return false;
}

bool wait_listening(int port, Millis limit) {
    return eventually([port] { return is_listening(port); }, limit);
}

}  // namespace suite
