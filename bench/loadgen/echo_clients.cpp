// The echo clients: round trips, streams, connection rates, held, idle and
// crowded connections, and the server's cost of one connection and of one
// message. Each mode prints one line of "name=value" results (crowd, one a
// step) on standard output.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "modes.hpp"
#include "proc.hpp"
#include "watch.hpp"

namespace bench {

namespace {

// Round trips of `msg` on a blocking connection, each complete once its
// counted bytes have come back on `from` (the same connection for an echo,
// another for a relay that leaves the sender out): `count` of them after
// `warmup`, fewer if `seconds` pass first. The times in µs, sorted.
std::vector<double> round_trips(int to, int from, const std::string& msg, long count, long warmup,
                                double seconds) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    std::vector<char> buf(65536);
    const uint64_t each = counted_in(msg.data(), static_cast<ssize_t>(msg.size()));
    uint64_t expected = 0, got = 0;
    auto end = Clock::now() + span(seconds);
    for (long i = 0; i < warmup + count && (i < 10 || Clock::now() < end); ++i) {
        auto t0 = Clock::now();
        if (!write_all(to, msg.data(), msg.size())) fail_errno("write");
        for (expected += each; got < expected;) {
            ssize_t n = read(from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                fail(n == 0 ? "the server closed the connection"
                            : "read: " + std::string(std::strerror(errno)));
            got += counted_in(buf.data(), n);
        }
        if (i >= warmup || Clock::now() >= end) us.push_back(seconds_between(t0, Clock::now()) * 1e6);
    }
    std::sort(us.begin(), us.end());
    return us;
}

// A blocking connection with a receive timeout; exits when it cannot connect.
int connect_blocking(const Endpoint& to, double receive_timeout = 5) {
    int fd = connect_within(to, 5);
    if (fd < 0) fail_errno("connect " + to.text);
    set_receive_timeout(fd, receive_timeout);
    return fd;
}

}  // namespace

// rtt: one connection, `count` round trips of `size` bytes (fewer if
// `seconds` pass first).
int run_rtt(Options& o) {
    Endpoint to = target(o);
    size_t size = static_cast<size_t>(o.number("size", 64));
    long count = o.number("count", 10000);
    long warmup = o.number("warmup", std::min(200L, count / 10));
    double seconds = o.real("seconds", 1e9);
    o.check_all_used();
    int fd = connect_blocking(to);
    auto us = round_trips(fd, fd, message(size, counted), count, warmup, seconds);
    close(fd);
    double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    std::printf("rtt size=%zu count=%zu median_us=%.2f p99_us=%.2f mean_us=%.2f\n", size, us.size(),
                median(us), percentile(us, 0.99), mean);
    return 0;
}

// stream: `megabytes` sent in `size`-byte writes while the echo is read
// back, with at most `window` bytes on their way at any time. One thread
// writes, another reads, so the client has twice the server's time to spare.
int run_stream(Options& o) {
    Endpoint to = target(o);
    size_t size = static_cast<size_t>(o.number("size", 1024));
    double megabytes = o.real("megabytes", 100);
    uint64_t window = static_cast<uint64_t>(o.number("window", 256L * 1024));
    double quiet = o.real("timeout", 5);
    o.check_all_used();
    const uint64_t total = static_cast<uint64_t>(megabytes * 1e6) / size * size;
    int fd = connect_blocking(to, quiet);
    constexpr uint64_t ended = uint64_t{1} << 62;  // added to the count when the reader stops
    std::atomic<uint64_t> received{0};
    uint64_t returned = 0;
    auto start = Clock::now(), last = start;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (returned < total) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the end of the stream, a failure, or `quiet` seconds of nothing
            returned += static_cast<uint64_t>(n);
            received.store(returned, std::memory_order_release);
            received.notify_one();
        }
        last = Clock::now();
        received.store(returned + ended, std::memory_order_release);
        received.notify_one();
    });
    std::string msg = message(size, 'b');
    for (uint64_t sent = 0; sent < total;) {
        uint64_t back = received.load(std::memory_order_acquire);
        if (back >= ended) break;
        if (sent - std::min(sent, back) >= window) {
            received.wait(back, std::memory_order_acquire);
            continue;
        }
        ssize_t n = send(fd, msg.data(), std::min<uint64_t>(size, total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
    }
    reader.join();
    close(fd);
    double seconds = seconds_between(start, last);
    std::printf("stream size=%zu bytes=%" PRIu64 " returned=%" PRIu64 " seconds=%.4f mbps=%.1f complete=%d\n",
                size, total, returned, seconds,
                static_cast<double>(std::min(returned, total)) / 1e6 / seconds, returned >= total ? 1 : 0);
    return returned >= total ? 0 : 1;
}

namespace {

struct RateWorker {
    int fd = -1;
    bool connected = false;
    bool closing = false;  // our end shut, waiting for the server to close its end
    uint64_t got = 0;
    Clock::time_point deadline;
};

struct RateTally {
    long connections = 0;
    long failures = 0;
};

// One thread of the connection loops: `workers` loops of connect, one
// message, its counted bytes back (when `echoed` is false, whatever the
// server sends first, such as a relay's greeting, and then the server's
// own close after ours), close; until `end`, or until `left` runs out.
RateTally rate_thread(const Endpoint& to, int workers, const std::string& msg, bool echoed, double timeout,
                      Clock::time_point end, std::atomic<long>& left) {
    RateTally tally;
    std::vector<RateWorker> pool(static_cast<size_t>(workers));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    const uint64_t expected = counted_in(msg.data(), static_cast<ssize_t>(msg.size()));
    std::vector<char> buf(65536);
    auto finish = [&](RateWorker& w, bool ok) {
        close(w.fd);
        w.fd = -1;
        if (Clock::now() < end) ++(ok ? tally.connections : tally.failures);
    };
    std::vector<epoll_event> events(static_cast<size_t>(workers));
    int busy = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        busy = 0;
        for (RateWorker& w : pool) {
            if (w.fd >= 0 && now > w.deadline) finish(w, false);
            if (w.fd < 0 && left.fetch_sub(1) > 0) {
                w = RateWorker{start_connect(to), false, false, 0, now + span(timeout)};
                if (w.fd < 0) {
                    ++tally.failures;
                    continue;
                }
                watch(epoll, w.fd, EPOLLOUT, &w, EPOLL_CTL_ADD);
            }
            busy += w.fd >= 0;
        }
        if (busy == 0) break;
        int ready = epoll_wait(epoll, events.data(), workers, 10);
        for (int i = 0; i < ready; ++i) {
            RateWorker& w = *static_cast<RateWorker*>(events[i].data.ptr);
            if (w.fd < 0) continue;
            if (!w.connected) {
                bool ok = connect_error(w.fd) == 0 && send(w.fd, msg.data(), msg.size(), MSG_NOSIGNAL) ==
                                                          static_cast<ssize_t>(msg.size());
                if (!ok) {
                    finish(w, false);
                    continue;
                }
                w.connected = true;
                watch(epoll, w.fd, EPOLLIN, &w, EPOLL_CTL_MOD);
                continue;
            }
            ssize_t n = read(w.fd, buf.data(), buf.size());
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                finish(w, w.closing && n == 0);
            } else if (echoed) {
                w.got += counted_in(buf.data(), n);
                if (w.got >= expected) finish(w, true);
            } else if (!w.closing) {
                shutdown(w.fd, SHUT_WR);
                w.closing = true;
            }
        }
    }
    for (RateWorker& w : pool)
        if (w.fd >= 0) close(w.fd);
    close(epoll);
    return tally;
}

// `workers` connection loops over `threads` threads, for `seconds` or
// `count` connections, whichever ends first.
RateTally connection_loops(const Endpoint& to, int workers, int threads, double seconds, long count,
                           const std::string& msg, bool echoed, double timeout) {
    auto end = Clock::now() + span(seconds);
    std::atomic<long> left{count};
    std::vector<RateTally> tallies(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        int share = workers / threads + (t < workers % threads ? 1 : 0);
        pool.emplace_back(
            [&, t, share] { tallies[t] = rate_thread(to, share, msg, echoed, timeout, end, left); });
    }
    for (auto& th : pool) th.join();
    RateTally sum;
    for (const RateTally& t : tallies) {
        sum.connections += t.connections;
        sum.failures += t.failures;
    }
    return sum;
}

}  // namespace

// connrate: `workers` concurrent loops of connect, one round trip of `size`
// bytes, close, for `seconds`.
int run_connrate(Options& o) {
    Endpoint to = target(o);
    int workers = static_cast<int>(o.number("workers", 1));
    double seconds = o.real("seconds", 2);
    size_t size = static_cast<size_t>(o.number("size", 64));
    int threads = static_cast<int>(o.number("threads", default_threads(workers)));
    double timeout = o.real("timeout", 3);
    o.check_all_used();
    RateTally sum =
        connection_loops(to, workers, threads, seconds, LONG_MAX, message(size, counted), true, timeout);
    std::printf("connrate workers=%d threads=%d seconds=%.2f connections=%ld per_second=%.1f failures=%ld\n",
                workers, threads, seconds, sum.connections, static_cast<double>(sum.connections) / seconds,
                sum.failures);
    return 0;
}

namespace {

// KiB over the connections, or "-" (not measured) when there are none.
std::string per_connection(long kib, long connections) {
    return figure(static_cast<double>(kib) / static_cast<double>(std::max(1L, connections)), 1,
                  connections > 0);
}

// One round trip on each held echo connection, one after another; the number served.
int serve_each(const std::vector<int>& fds, const std::string& msg) {
    int served = 0;
    std::vector<char> buf(65536);
    const uint64_t expected = counted_in(msg.data(), static_cast<ssize_t>(msg.size()));
    for (int fd : fds) {
        set_nonblocking(fd, false);
        set_receive_timeout(fd, 5);
        if (!write_all(fd, msg.data(), msg.size())) continue;
        uint64_t got = 0;
        for (ssize_t n = 1; got < expected && n > 0;) {
            n = read(fd, buf.data(), buf.size());
            got += counted_in(buf.data(), n);
        }
        if (got >= expected) ++served;
    }
    return served;
}

}  // namespace

// hold: `clients` connections opened at most 4 at a time and kept, then one
// round trip on each (one relayed message for a relay); what the server's
// processes hold in memory for them.
int run_hold(Options& o) {
    Endpoint to = target(o);
    int clients = static_cast<int>(o.number("clients", 1000));
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    size_t size = static_cast<size_t>(o.number("size", 16));
    bool relay = o.number("relay", 0) != 0;
    bool self = o.number("self", 1) != 0;
    o.check_all_used();
    long before = pid > 0 ? suite::tree_memory_kib(pid) : 0;
    int failures = 0;
    std::vector<int> fds = open_paced(to, clients, 4, 10, failures);
    // Held is what the server took in: a connection still in the listener's queue is the
    // kernel's, and costs the server nothing. A pool's workers take theirs in a moment after
    // the connect: the queue is read once it has emptied, or after a second.
    suite::eventually([&] { return accept_queue(to) == 0; }, std::chrono::milliseconds(1000));
    const int queued = accept_queue(to);
    const long held = std::max(0L, static_cast<long>(fds.size()) - queued);
    int served = fds.empty() ? 0
                 : relay     ? serve_relayed(fds, size, self)
                             : serve_each(fds, message(size, counted));
    long after = pid > 0 ? suite::tree_memory_kib(pid) : 0;
    size_t processes = pid > 0 ? suite::process_tree(pid).size() : 0;
    int threads = pid > 0 ? suite::tree_threads(pid) : 0;
    std::printf(
        "hold clients=%d held=%ld queued=%d served=%d failures=%d memory_before_kib=%ld "
        "memory_after_kib=%ld kib_per_connection=%s processes=%zu threads=%d\n",
        clients, held, queued, served, failures, before, after, per_connection(after - before, held).c_str(),
        processes, threads);
    for (int fd : fds) close(fd);
    return 0;
}

// idle: `clients` connections held without a byte sent while the server's
// processes are watched for `seconds`; the processor time they took.
int run_idle(Options& o) {
    Endpoint to = target(o);
    int clients = static_cast<int>(o.number("clients", 10));
    double seconds = o.real("seconds", 5);
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    int pending = static_cast<int>(o.number("pending", 4));
    double timeout = o.real("timeout", 3);
    o.check_all_used();
    if (pid <= 0) fail("idle needs --pid, the server's process");
    int failures = 0;
    std::vector<int> fds = open_paced(to, clients, pending, timeout, failures);
    // A forking server's children start after the accept: wait until they are all there.
    suite::eventually([&] { return suite::process_tree(pid).size() > 1 || suite::tree_threads(pid) > 1; },
                      std::chrono::milliseconds(300));
    uint64_t ticks0 = server_ticks(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t ticks1 = server_ticks(pid);
    uint64_t used = ticks1 - std::min(ticks1, ticks0);
    double wall = seconds_between(t0, Clock::now());
    double cpu = static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("idle clients=%d held=%zu seconds=%.2f cpu_seconds=%.3f cpu_percent=%.2f\n", clients,
                fds.size(), wall, cpu, cpu / wall * 100);
    for (int fd : fds) close(fd);
    return 0;
}

namespace {

std::vector<int> steps_of(const std::string& list) {
    std::vector<int> steps;
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');) steps.push_back(std::atoi(n.c_str()));
    return steps;
}

// How many of the idle connections the server has closed (or that have anything to read).
int closed_by_server(const std::vector<int>& fds) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    poll(polls.data(), polls.size(), 0);
    return static_cast<int>(
        std::count_if(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; }));
}

}  // namespace

// crowd: the round trip of one active client while idle connections are
// held open, at each count of `steps` in turn (opened at most `pending` at a
// time, added to those of the step before); one line a step. Held counts
// the connections the server took in; those that wait in the listener's
// queue (a pool's, beyond its workers) are `queued`, apart, and the memory
// is over the held ones. A step that neither the server nor its queue can
// take whole ends the run with what it held.
int run_crowd(Options& o) {
    Endpoint to = target(o);
    std::vector<int> steps = steps_of(o.text("steps", "0,10,100"));
    size_t size = static_cast<size_t>(o.number("size", 64));
    long count = o.number("count", 2000);
    double seconds = o.real("seconds", 2);
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    int pending = static_cast<int>(o.number("pending", 4));
    double timeout = o.real("timeout", 10);
    o.check_all_used();
    if (pid <= 0) fail("crowd needs --pid, the server's process");
    int active = connect_blocking(to);
    std::string msg = message(size, counted);
    // The server has taken the active client in, and the first step starts as warm as the others.
    round_trips(active, active, msg, count, 0, seconds);
    long memory0 = suite::tree_memory_kib(pid);
    std::vector<int> idle;
    int failures = 0;
    for (int step : steps) {
        auto t0 = Clock::now();
        if (step > static_cast<int>(idle.size())) {
            int failed = 0;
            for (int fd : open_paced(to, step - static_cast<int>(idle.size()), pending, timeout, failed))
                idle.push_back(fd);
            failures += failed;
        }
        double opening = seconds_between(t0, Clock::now());
        auto us = round_trips(active, active, msg, count, std::min(100L, count / 10), seconds);
        // Held: open at our end and not closed by the server, and open at its end as the kernel sees it.
        int ours = static_cast<int>(idle.size()) - closed_by_server(idle);
        int theirs = server_connections(to.port()) - 1;
        int queued = accept_queue(to);
        int connected = std::max(0, std::min(ours, theirs));
        int held = std::max(0, connected - queued);
        long memory = suite::tree_memory_kib(pid);
        std::printf(
            "crowd step=%d clients=%d opened=%zu held=%d failures=%d open_seconds=%.2f count=%zu "
            "median_us=%.2f p99_us=%.2f memory_kib=%ld kib_per_connection=%s processes=%zu threads=%d "
            "queued=%d\n",
            step, step, idle.size(), held, failures, opening, us.size(), median(us), percentile(us, 0.99),
            memory, per_connection(memory - memory0, held).c_str(), suite::process_tree(pid).size(),
            suite::tree_threads(pid), queued);
        std::fflush(stdout);
        if (connected < step) break;
    }
    for (int fd : idle) close(fd);
    close(active);
    return 0;
}

namespace {

// Waits until the server has closed every connection and is back to the
// processes and descriptors it had before.
void settle(const Endpoint& to, pid_t pid, size_t processes, int descriptors) {
    suite::eventually(
        [&] {
            return server_connections(to.port()) == 0 && suite::process_tree(pid).size() <= processes &&
                   suite::tree_descriptors(pid) <= descriptors;
        },
        std::chrono::seconds(60));
}

struct Spent {
    double task_clock = -1;  // seconds, or -1 where the kernel's counters cannot be opened
    double ticks = 0;        // seconds, from /proc
};

// The server's processor time for what `work` makes it do, once it has
// settled again.
template <typename Work>
Spent spent_on(const Endpoint& to, pid_t pid, Work work) {
    size_t processes = suite::process_tree(pid).size();
    int descriptors = suite::tree_descriptors(pid);
    TaskClock clock(pid);
    double clock0 = clock.seconds();
    uint64_t ticks0 = server_ticks(pid);
    work();
    settle(to, pid, processes, descriptors);
    Spent s;
    if (clock.works()) s.task_clock = clock.seconds() - clock0;
    uint64_t ticks1 = server_ticks(pid);
    s.ticks =
        static_cast<double>(ticks1 - std::min(ticks1, ticks0)) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

double per(double seconds, long n) {
    return n > 0 && seconds >= 0 ? seconds * 1e6 / static_cast<double>(n) : -1;
}

}  // namespace

namespace {

// `messages` round trips in all over `clients` connections at once, one
// thread each, every connection first taken in; the number done.
long concurrent_round_trips(const Endpoint& to, const std::string& msg, int clients, long messages) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(connect_blocking(to));
    for (int fd : fds) round_trips(fd, fd, msg, 10, 0, 5);
    std::vector<long> done(fds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fds.size(); ++i)
        threads.emplace_back([&, i] {
            done[i] =
                static_cast<long>(round_trips(fds[i], fds[i], msg, messages / clients, 0, 1e9).size()) + 10;
        });
    for (auto& t : threads) t.join();
    for (int fd : fds) close(fd);
    return std::accumulate(done.begin(), done.end(), 0L);
}

}  // namespace

// cost: the server's processor time, all its processes together, for
// `connections` connections (each: connect, one message, its echo, close;
// `workers` at a time), then for `messages` round trips on one connection
// (on two, the second one reading, for a relay that leaves the sender out:
// `echoed` 0; spread over `clients` connections at once, for an echo).
// Run under a system call tracer, the same work counts calls.
int run_cost(Options& o) {
    Endpoint to = target(o);
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    long connections = o.number("connections", 2000);
    long messages = o.number("messages", 10000);
    int workers = static_cast<int>(o.number("workers", 2));
    size_t size = static_cast<size_t>(o.number("size", 64));
    bool echoed = o.number("echoed", 1) != 0;
    int clients = echoed ? std::max(1, static_cast<int>(o.number("clients", 1))) : 1;
    o.check_all_used();
    if (pid <= 0) fail("cost needs --pid, the server's process");
    std::string msg = message(size, counted);
    // Children that the kernel reaps take their time with them (a connection's child, and the
    // messages it served): /proc cannot count them then.
    const bool ticks_miss_children = children_reaped_by_kernel(pid);
    RateTally made;
    Spent for_connections = spent_on(to, pid, [&] {
        // A relay that leaves the sender out greets every newcomer with the clients it has, and
        // one that finds a client gone while it lists them may give up altogether (ncat does):
        // there, one connection at a time, each ending once the server has closed it too.
        made = connection_loops(to, echoed ? workers : 1, echoed ? std::min(workers, 2) : 1, 1e9, connections,
                                msg, echoed, 5);
    });
    long done = 0;
    Spent for_messages = spent_on(to, pid, [&] {
        if (messages <= 0) return;
        if (clients > 1) {
            done = concurrent_round_trips(to, msg, clients, messages);
            return;
        }
        int fd = connect_blocking(to);
        int reader = echoed ? fd : connect_blocking(to);
        round_trips(fd, reader, msg, 10, 0, 5);  // both are taken in
        done = static_cast<long>(round_trips(fd, reader, msg, messages, 0, 1e9).size()) + 10;
        close(fd);
        if (reader != fd) close(reader);
    });
    std::printf("cost connections=%ld failures=%ld messages=%ld clients=%d", made.connections, made.failures,
                done, clients);
    // A figure that could not be had (no kernel counters, no connections, children the kernel
    // reaped) is written "-": not measured.
    const std::pair<const char*, double> figures[] = {
        {"us_per_connection", per(for_connections.task_clock, made.connections)},
        {"us_per_message", per(for_messages.task_clock, done)},
        {"proc_us_per_connection", ticks_miss_children ? -1 : per(for_connections.ticks, made.connections)},
        {"proc_us_per_message", ticks_miss_children ? -1 : per(for_messages.ticks, done)}};
    for (const auto& [name, value] : figures)
        std::printf(" %s=%s", name, figure(value, 2, value >= 0).c_str());
    std::printf("\n");
    return 0;
}

}  // namespace bench
