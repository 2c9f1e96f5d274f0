/*
 * Gives the load generator's modes their option parsing, their TCP connections and their figures
 * about the server. Options records each name a mode looks up, so check_all_used belongs after the
 * last lookup. Connections begin nonblocking in start_connect; connect_within waits for a single
 * one and open_paced drives many, both learning the outcome from connect_error. The tree_
 * functions walk process_tree afresh on each call and add up what they read per process, so two
 * calls may cover different processes. Bad options and addresses end the program instead of
 * returning an error.
 */
#include "common.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "files.hpp"
#include "net.hpp"
#include "proc.hpp"

namespace bench {

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Takes the arguments in pairs from `first` on: "--size 64" stores "64" under "size". A repeated
// name keeps its last value, and a name without a value ends the program.
Options::Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) fail("expected --name value, got \"" + name + "\"");
        values_[name.substr(2)] = argv[i + 1];
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) {
    // Marked even when the option was not given: this records what the mode accepts, which
    // check_all_used compares with what was typed.
    used_[name] = true;
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

long Options::number(const std::string& name, long fallback) {
    std::string v = text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // strtol stops at the first character it can't use, so "64k" leaves `end` on the 'k' and is
    // refused rather than read as 64.
    if (*end != '\0') fail("--" + name + " wants a whole number, not \"" + v + "\"");
    return n;
}

double Options::real(const std::string& name, double fallback) {
    std::string v = text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != '\0') fail("--" + name + " wants a number, not \"" + v + "\"");
    return d;
}

void Options::check_all_used() const {
    for (const auto& [name, value] : values_)
        if (!used_.count(name)) {
            std::fprintf(stderr, "loadgen: this mode takes no --%s\n", name.c_str());
            std::exit(2);
        }
}

void fail(const std::string& message) {
    std::fprintf(stderr, "loadgen: %s\n", message.c_str());
    std::exit(1);
}

void fail_errno(const std::string& message) {
    // Reads errno here, so nothing that may change it can run between the failed call and this
    // one.
    fail(message + ": " + std::strerror(errno));
}

Endpoint endpoint(const std::string& host, int port) {
    Endpoint e;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    // inet_pton writes the address straight into its place in e.address; names are not resolved,
    // so "localhost" ends the program.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        e.length = sizeof *v4;
        e.text = host + ":" + std::to_string(port);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        e.length = sizeof *v6;
        e.text = "[" + host + "]:" + std::to_string(port);
    } else {
        fail("not a numeric address: " + host);
    }
    return e;
}

// Returns a nonblocking socket the caller must close, usually with the connection still under way;
// -1 with errno set on an immediate failure. Once the socket polls writable, connect_error tells
// how it went.
int start_connect(const Endpoint& to) {
    int fd = socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The client never waits on its own small writes: what is measured is the server.
    set_nodelay(fd, true);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0 || errno == EINPROGRESS)
        return fd;
    // close may overwrite errno, which callers report as the reason for the failure.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Returns 0 or an errno value. Ask only after poll or epoll has reported the socket, as one still
// connecting also gives 0. Reading SO_ERROR clears it, so a second call would not repeat the
// error.
int connect_error(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

int connect_within(const Endpoint& to, double seconds) {
    int fd = start_connect(to);
    if (fd < 0) return -1;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(seconds * 1000));
    // A timeout leaves no error on the socket, so ETIMEDOUT stands in for it.
    int error = r == 1 ? connect_error(fd) : ETIMEDOUT;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    // Callers such as run_rtt use plain blocking reads, bounded by a receive timeout.
    set_nonblocking(fd, false);
    return fd;
}

void set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void set_nonblocking(int fd, bool on) {
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int accept_queue(const Endpoint& to) {
    // One sock_diag dump of the listening TCP sockets of the endpoint's family: a
    // listener's receive queue is its accept queue. Cheap however many
    // connections are open, unlike reading /proc/net/tcp.
    int port =
        ntohs(reinterpret_cast<const sockaddr_in*>(&to.address)->sin_port);  // same place in sockaddr_in6
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header = {sizeof ask, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    ask.request.sdiag_family = static_cast<uint8_t>(to.address.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    int queued = 0;
    if (send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buf[16384];
        // A dump may span several datagrams; it ends with NLMSG_DONE or an error message, not with
        // an empty read.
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
                // The request selects by family and state but not by port, so other listeners are
                // skipped here.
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
        // The listener is no connection, and one in TIME_WAIT is kept by the kernel after the
        // process has closed it.
        return s.local_port == port && s.state != TCP_LISTEN && s.state != TCP_TIME_WAIT;
    }));
}

// Opens up to `count` connections, keeping about `pending` unaccepted at a time. Returns the open
// sockets, still nonblocking and the caller's to close; `failures` is overwritten with the number
// that did not open.
std::vector<int> open_paced(const Endpoint& to, int count, int pending, double timeout, int& failures) {
    struct Attempt {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<int> open;
    std::vector<Attempt> flying;
    int started = 0;
    failures = 0;
    auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    auto progress = Clock::now();
    std::vector<char> discard(1 << 16);
    // Each started attempt is in `open`, in `flying` or counted in `failures`, so nothing is left
    // flying when this ends.
    while (static_cast<int>(open.size()) + failures < count) {
        // A server that stops taking connections altogether gives up the rest.
        if (Clock::now() - progress > limit * 2) {
            for (const Attempt& a : flying) close(a.fd);
            failures = count - static_cast<int>(open.size());
            break;
        }
        int waiting = static_cast<int>(flying.size());
        // Connections the server has not yet accepted take up room too: with `pending` 4, one
        // flying and two queued make 3, so one more is started.
        if (started < count && waiting < pending) waiting += accept_queue(to);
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
        // Goes backwards because erase shifts only later entries, already handled; polls[i] thus
        // still belongs to flying[i].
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

namespace {

long field_kib(const std::string& text, const std::string& name) {
    // The colon keeps "Pss" from matching a longer name such as "Pss_Anon:". From "Pss:  120 kB"
    // atol skips the blanks and returns 120; a missing field gives -1.
    auto at = text.find(name + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 1);
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    // Goes by index because push_back may move the vector. Children join the end and are visited
    // in their turn, so the list grows to all descendants, parents first.
    for (size_t i = 0; i < tree.size(); ++i)
        for (pid_t kid : suite::children(tree[i])) tree.push_back(kid);
    return tree;
}

long tree_memory_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : process_tree(root)) {
        long pss = field_kib(suite::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss");
        // Pss splits each shared page among the processes mapping it, so forked servers can be
        // summed without counting it repeatedly. Resident size, which lacks that split, is used
        // where Pss can't be read.
        total += pss >= 0 ? pss : std::max(0L, suite::resident_kib(pid));
    }
    return total;
}

// Kept per process so that run_idle can subtract each one's earlier ticks; a process that started
// in between counts in full.
std::map<pid_t, uint64_t> tree_cpu_ticks(pid_t root) {
    std::map<pid_t, uint64_t> ticks;
    for (pid_t pid : process_tree(root))
        ticks[pid] = static_cast<uint64_t>(std::max(0L, suite::cpu_ticks(pid)));
    return ticks;
}

int tree_descriptors(pid_t root) {
    int fds = 0;
    for (pid_t pid : process_tree(root)) fds += std::max(0, suite::open_descriptors(pid));
    return fds;
}

int tree_threads(pid_t root) {
    int threads = 0;
    for (pid_t pid : process_tree(root)) threads += std::max(0, suite::thread_count(pid));
    return threads;
}

// The newline replaces the last fill byte: size 32 gives 31 fill bytes, hence the division by size
// - 1 when fanout counts messages. Size 1 is a bare newline and size 0 is empty.
std::string message(size_t size, char fill) {
    std::string m(size, fill);
    if (size > 0) m.back() = '\n';
    return m;
}

}  // namespace bench
