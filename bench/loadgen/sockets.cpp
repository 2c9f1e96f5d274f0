/*
 * Opens and sets up TCP sockets for the client modes and asks the kernel what state the sockets of
 * a port are in. Both ways of connecting begin in start_connect, nonblocking: connect_within waits
 * for one connection with poll, while open_paced drives many at once, and both take the verdict
 * from connect_error. open_paced also adds accept_queue to its own unfinished connects, so the
 * server's backlog sets the pace. A failed connect comes back as -1 with errno set, while a bad
 * address in endpoint ends the program.
 */
#include "sockets.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net.hpp"

namespace bench {

Endpoint endpoint(const std::string& host, int port) {
    auto address = suite::parse_address(host, port);
    if (!address) fail("not a numeric address: " + host);
    return *address;
}

int start_connect(const Endpoint& to) {
    int fd = socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The client never waits on its own small writes: what is measured is the server.
    set_nodelay(fd, true);
    if (connect(fd, to.get(), to.length) == 0 || errno == EINPROGRESS) return fd;
    // close may overwrite errno, so the reason for the failed connect is put back after it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int connect_error(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so the result has to be used the first time. A failing
    // getsockopt returns its own errno, which callers take as a failed connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

int connect_within(const Endpoint& to, double seconds) {
    int fd = start_connect(to);
    if (fd < 0) return -1;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(seconds * 1000));
    // A poll that runs out of time is reported as ETIMEDOUT; 0.5 seconds gives it 500 ms. Being
    // woken isn't enough, since a refused connect wakes poll too, so the socket's own error
    // decides.
    int error = r == 1 ? connect_error(fd) : ETIMEDOUT;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    set_nonblocking(fd, false);
    return fd;
}

void set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int accept_queue(const Endpoint& to) {
    // One sock_diag dump of the listening TCP sockets of the endpoint's family: a
    // listener's receive queue is its accept queue. Cheap however many
    // connections are open, unlike reading /proc/net/tcp.
    int port = to.port();
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // Without an answer the queue counts as empty, and open_paced then paces by its own unfinished
    // connects alone.
    if (fd < 0) return 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header = {sizeof ask, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    ask.request.sdiag_family = static_cast<uint8_t>(to.family());
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    int queued = 0;
    if (send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        // The buffer is read as nlmsghdr records, so it needs their alignment. A dump can span
        // several datagrams, and reading goes on until a done or error message.
        alignas(nlmsghdr) char buf[16384];
        for (bool more = true; more;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    more = false;
                    break;
                }
                auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                // Only the port is compared, in host order after ntohs, so listeners that share it
                // on different addresses are added up.
                if (ntohs(msg->id.idiag_sport) == port) queued += static_cast<int>(msg->idiag_rqueue);
            }
        }
    }
    close(fd);
    return queued;
}

int bound_sockets(int port) {
    auto sockets = suite::tcp_sockets();
    return static_cast<int>(std::count_if(sockets.begin(), sockets.end(),
                                          [&](const suite::TcpSocket& s) { return s.local_port == port; }));
}

int server_connections(int port) {
    auto sockets = suite::tcp_sockets();
    return static_cast<int>(std::count_if(sockets.begin(), sockets.end(), [&](const suite::TcpSocket& s) {
        return s.local_port == port && s.state != TCP_LISTEN && s.state != TCP_TIME_WAIT;
    }));
}

std::vector<int> open_paced(const Endpoint& to, int count, int pending, double timeout, int& failures) {
    struct Attempt {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<int> open;
    std::vector<Attempt> flying;
    int started = 0;
    failures = 0;
    auto limit = span(timeout);
    auto progress = Clock::now();
    std::vector<char> discard(1 << 16);
    while (static_cast<int>(open.size()) + failures < count) {
        // A server that stops taking connections altogether gives up the rest.
        if (Clock::now() - progress > limit * 2) {
            for (const Attempt& a : flying) close(a.fd);
            // Those in flight and those never started all count as failed: 100 wanted and 60 open
            // gives 40.
            failures = count - static_cast<int>(open.size());
            break;
        }
        int waiting = static_cast<int>(flying.size());
        if (started < count && waiting < pending) waiting += accept_queue(to);
        // With 4 pending allowed, 1 connect in flight and 2 in the accept queue, waiting is 3, so
        // a single new connect starts before the loop stops.
        while (started < count && waiting++ < pending) {
            ++started;
            int fd = start_connect(to);
            if (fd < 0)
                ++failures;
            else
                flying.push_back({fd, Clock::now() + limit});
        }
        // The connections already open are read too: a relay greets each newcomer on every
        // connection, and one that nobody reads would fill up and stall it.
        std::vector<pollfd> polls;
        for (const Attempt& a : flying) polls.push_back({a.fd, POLLOUT, 0});
        for (int fd : open) polls.push_back({fd, POLLIN, 0});
        poll(polls.data(), polls.size(), 20);
        for (size_t i = flying.size(); i < polls.size(); ++i)
            if (polls[i].revents & POLLIN)
                while (read(polls[i].fd, discard.data(), discard.size()) > 0) {
                }
        auto now = Clock::now();
        // Going backwards keeps flying[i] and polls[i] paired: an erase moves only the later
        // entries, which are already handled.
        for (size_t i = flying.size(); i-- > 0;) {
            bool done = polls[i].revents != 0;
            if (!done && now < flying[i].deadline) continue;
            if (done && connect_error(flying[i].fd) == 0) {
                open.push_back(flying[i].fd);
                progress = now;
            } else {
                close(flying[i].fd);
                ++failures;
            }
            flying.erase(flying.begin() + static_cast<long>(i));
        }
    }
    return open;
}

bool write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void set_receive_timeout(int fd, double seconds) {
    // The fraction becomes microseconds: 2.5 gives 2 s and 500000 µs. A timeval of zero means no
    // timeout at all.
    timeval tv{static_cast<time_t>(seconds),
               static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace bench
