// The floors: the least a server can do for each kind of work, on one epoll
// loop, so every figure of the suite can be read as a ratio to what this
// machine does at best in the same run.
//
// The echo floor reads at most `buffer` bytes (1024, as the suite does) and
// writes back what it read, or a whole zero-filled block of `buffer` bytes
// in block mode (the reply of the block echoes). The relay floor writes every
// read to every client, with no prefix and no frame. Both listen with the
// suite's backlog of 5 unless told otherwise.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modes.hpp"
#include "sockets.hpp"

namespace bench {

namespace {

struct FloorConfig {
    int port = 5000;
    bool block = false;
    size_t buffer = 1024;
    int backlog = 5;
    bool nodelay = true;
    std::string hosts = "127.0.0.1,::1";
};

// A listening socket on host:port, nonblocking; exits when it cannot be made.
int listen_on(const std::string& host, int port, int backlog) {
    Endpoint e = endpoint(host, port);
    int fd = socket(e.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (e.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, e.get(), e.length) != 0) fail_errno("bind " + e.text);
    if (listen(fd, backlog) != 0) fail_errno("listen " + e.text);
    return fd;
}

// Every listener named in the comma-separated host list, registered with `epoll`.
std::vector<int> listen_all(const FloorConfig& c, int epoll) {
    std::vector<int> listeners;
    size_t start = 0;
    while (start <= c.hosts.size()) {
        size_t comma = c.hosts.find(',', start);
        if (comma == std::string::npos) comma = c.hosts.size();
        int fd = listen_on(c.hosts.substr(start, comma - start), c.port, c.backlog);
        epoll_event ev{EPOLLIN, {.fd = fd}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        listeners.push_back(fd);
        start = comma + 1;
    }
    return listeners;
}

FloorConfig floor_config(Options& o) {
    FloorConfig c;
    c.port = static_cast<int>(o.number("port", c.port));
    c.block = o.text("reply", "echo") == "block";
    c.buffer = static_cast<size_t>(o.number("buffer", static_cast<long>(c.buffer)));
    c.backlog = static_cast<int>(o.number("backlog", c.backlog));
    c.nodelay = o.number("nodelay", 1) != 0;
    c.hosts = o.text("hosts", c.hosts);
    o.check_all_used();
    return c;
}

// Takes every pending connection; `accepted` gets each new descriptor.
template <typename Accepted>
void accept_all(int listener, bool nodelay, bool nonblocking, Accepted accepted) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
        if (fd < 0) return;  // EAGAIN once the queue is empty; any other error drops that one connection
        if (nodelay) set_nodelay(fd, true);
        accepted(fd);
    }
}

struct EchoConnection {
    std::string pending;  // reply bytes the socket has not taken yet
    bool open = false;
};

void watch(int epoll, int fd, uint32_t events, int op) {
    epoll_event ev{events, {.fd = fd}};
    epoll_ctl(epoll, op, fd, &ev);
}

// Writes what the connection still owes; true when all of it has gone.
bool flush(int fd, EchoConnection& c) {
    while (!c.pending.empty()) {
        ssize_t n = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n < 0) return errno != EAGAIN && errno != EINTR ? (c.pending.clear(), true) : false;
        c.pending.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// One read and its reply; the bytes read (0 when none were waiting), or -1
// when the connection has ended.
ssize_t echo_once(int epoll, int fd, EchoConnection& c, const FloorConfig& cfg, std::vector<char>& buf) {
    ssize_t n = read(fd, buf.data(), cfg.buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    size_t reply = cfg.block ? cfg.buffer : static_cast<size_t>(n);
    if (cfg.block) std::fill(buf.begin() + n, buf.begin() + static_cast<long>(cfg.buffer), 0);
    ssize_t w = send(fd, buf.data(), reply, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN) return -1;
    size_t sent = w < 0 ? 0 : static_cast<size_t>(w);
    if (sent < reply) {
        // Never lose a reply: stop reading until the client has taken it.
        c.pending.assign(buf.data() + sent, reply - sent);
        watch(epoll, fd, EPOLLOUT, EPOLL_CTL_MOD);
    }
    return n;
}

// Reads and replies while reads fill the buffer (a stream is coming: no
// need to ask epoll again), at most a few times for fairness; false when the
// connection has ended.
bool echo_some(int epoll, int fd, EchoConnection& c, const FloorConfig& cfg, std::vector<char>& buf) {
    for (int round = 0; round < 16 && c.pending.empty(); ++round) {
        ssize_t n = echo_once(epoll, fd, c, cfg, buf);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < cfg.buffer) break;
    }
    return true;
}

// Serves the floor's listeners on one epoll loop for ever: every pending
// connection is accepted (nonblocking or not), given to `accepted` and
// watched for input; every other ready descriptor goes to `ready`.
template <typename Accepted, typename Ready>
[[noreturn]] void serve(const FloorConfig& cfg, bool nonblocking, Accepted accepted, Ready ready) {
    std::signal(SIGPIPE, SIG_IGN);
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> listeners = listen_all(cfg, epoll);
    std::vector<epoll_event> events(256);
    for (;;) {
        int count = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (std::find(listeners.begin(), listeners.end(), fd) == listeners.end()) {
                ready(epoll, fd);
                continue;
            }
            accept_all(fd, cfg.nodelay, nonblocking, [&](int client) {
                accepted(client);
                watch(epoll, client, EPOLLIN, EPOLL_CTL_ADD);
            });
        }
    }
}

}  // namespace

int run_floor(Options& o) {
    FloorConfig cfg = floor_config(o);
    std::vector<EchoConnection> conns;
    std::vector<char> buf(cfg.buffer);
    serve(
        cfg, true,
        [&](int client) {
            if (conns.size() <= static_cast<size_t>(client)) conns.resize(client + 1024);
            conns[client] = EchoConnection{{}, true};
        },
        [&](int epoll, int fd) {
            EchoConnection& c = conns[fd];
            if (!c.open) return;  // closed earlier in this batch
            bool alive = true;
            if (!c.pending.empty()) {
                if (flush(fd, c)) watch(epoll, fd, EPOLLIN, EPOLL_CTL_MOD);
            } else {
                alive = echo_some(epoll, fd, c, cfg, buf);
            }
            if (!alive) {
                c = EchoConnection{};
                close(fd);
            }
        });
}

int run_floor_relay(Options& o) {
    FloorConfig cfg = floor_config(o);
    std::vector<int> clients;
    std::vector<char> buf(cfg.buffer);
    // Blocking client sockets: a write to a full socket waits for that client,
    // and no byte is ever lost, which is the best a relay can promise.
    serve(
        cfg, false, [&](int client) { clients.push_back(client); },
        [&](int, int fd) {
            ssize_t n = read(fd, buf.data(), cfg.buffer);
            if (n < 0 && errno == EINTR) return;
            if (n <= 0) {
                clients.erase(std::find(clients.begin(), clients.end(), fd));
                close(fd);
                return;
            }
            for (int to : clients)
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    done += w;
                }
        });
}

}  // namespace bench
