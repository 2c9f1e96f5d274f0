// The client side of the load generator: one function per mode, each
// printing one line of "name=value" results on standard output.
//
// The client never waits on itself: every socket has TCP_NODELAY, every mode
// that keeps more than one connection busy runs nonblocking sockets on epoll,
// and the modes that need concurrency spread their connections over threads.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "modes.hpp"

namespace bench {

namespace {

Endpoint target(Options& o) {
    return endpoint(o.text("host", "127.0.0.1"), static_cast<int>(o.number("port", 3600)));
}

// Writes all of `bytes` on a blocking socket; false on a failure.
bool write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void set_receive_timeout(int fd, double seconds) {
    timeval tv{static_cast<time_t>(seconds),
               static_cast<suseconds_t>((seconds - static_cast<long>(seconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int default_threads(long work) {
    long cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::clamp(std::min(work, cores / 2), 1L, 8L));
}

void watch(int epoll, int fd, uint32_t events, void* data, int op) {
    epoll_event ev{events, {.ptr = data}};
    epoll_ctl(epoll, op, fd, &ev);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

// rtt: one connection, `count` round trips of `size` bytes (fewer if
// `seconds` pass first), each complete when `reply` bytes have come back.
int run_rtt(Options& o) {
    Endpoint to = target(o);
    size_t size = static_cast<size_t>(o.number("size", 64));
    size_t reply = static_cast<size_t>(o.number("reply", static_cast<long>(size)));
    long count = o.number("count", 10000);
    long warmup = o.number("warmup", std::min(200L, count / 10));
    double seconds = o.real("seconds", 1e9);
    o.check_all_used();
    int fd = connect_within(to, 5);
    if (fd < 0) fail_errno("connect " + to.text);
    set_receive_timeout(fd, 5);
    std::string msg = message(size, 'a');
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    std::vector<char> buf(65536);
    uint64_t expected = 0, got = 0;  // bytes: a block echo may answer one write with more than one block
    auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (long i = 0; i < warmup + count && (i < 10 || Clock::now() < end); ++i) {
        auto t0 = Clock::now();
        if (!write_all(fd, msg.data(), msg.size())) fail_errno("write to " + to.text);
        for (expected += reply; got < expected;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                fail(n == 0 ? "the server closed the connection"
                            : "read: " + std::string(std::strerror(errno)));
            got += static_cast<uint64_t>(n);
        }
        if (i >= warmup || Clock::now() >= end) us.push_back(seconds_between(t0, Clock::now()) * 1e6);
    }
    close(fd);
    std::sort(us.begin(), us.end());
    double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    std::printf("rtt size=%zu reply=%zu count=%zu median_us=%.2f p99_us=%.2f mean_us=%.2f\n", size, reply,
                us.size(), percentile(us, 0.5), percentile(us, 0.99), mean);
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
    int fd = connect_within(to, 5);
    if (fd < 0) fail_errno("connect " + to.text);
    set_receive_timeout(fd, quiet);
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
    size_t got = 0;
    Clock::time_point deadline;
};

struct RateTally {
    long connections = 0;
    long failures = 0;
};

// One thread of connrate: `workers` loops of connect, one round trip, close, until `end`.
RateTally rate_thread(const Endpoint& to, int workers, const std::string& msg, size_t reply, double timeout,
                      Clock::time_point end) {
    RateTally tally;
    std::vector<RateWorker> pool(static_cast<size_t>(workers));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::vector<char> buf(65536);
    auto finish = [&](RateWorker& w, bool ok) {
        close(w.fd);
        w.fd = -1;
        if (Clock::now() < end) ++(ok ? tally.connections : tally.failures);
    };
    std::vector<epoll_event> events(static_cast<size_t>(workers));
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        for (RateWorker& w : pool) {
            if (w.fd >= 0 && now > w.deadline) finish(w, false);
            if (w.fd >= 0) continue;
            w = RateWorker{start_connect(to), false, 0, now + limit};
            if (w.fd < 0) {
                ++tally.failures;
                continue;
            }
            watch(epoll, w.fd, EPOLLOUT, &w, EPOLL_CTL_ADD);
        }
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
            if (n > 0) w.got += static_cast<size_t>(n);
            if (n <= 0 || w.got >= reply) finish(w, n > 0);
        }
    }
    for (RateWorker& w : pool)
        if (w.fd >= 0) close(w.fd);
    close(epoll);
    return tally;
}

}  // namespace

// connrate: `workers` concurrent loops of connect, one round trip of `size`
// bytes, close, for `seconds`.
int run_connrate(Options& o) {
    Endpoint to = target(o);
    int workers = static_cast<int>(o.number("workers", 1));
    double seconds = o.real("seconds", 2);
    size_t size = static_cast<size_t>(o.number("size", 64));
    size_t reply = static_cast<size_t>(o.number("reply", static_cast<long>(size)));
    int threads = static_cast<int>(o.number("threads", default_threads(workers)));
    double timeout = o.real("timeout", 3);
    o.check_all_used();
    raise_descriptor_limit();
    std::string msg = message(size, 'c');
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<RateTally> tallies(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        int share = workers / threads + (t < workers % threads ? 1 : 0);
        pool.emplace_back([&, t, share] { tallies[t] = rate_thread(to, share, msg, reply, timeout, end); });
    }
    for (auto& th : pool) th.join();
    RateTally sum;
    for (const RateTally& t : tallies) {
        sum.connections += t.connections;
        sum.failures += t.failures;
    }
    std::printf("connrate workers=%d threads=%d seconds=%.2f connections=%ld per_second=%.1f failures=%ld\n",
                workers, threads, seconds, sum.connections, static_cast<double>(sum.connections) / seconds,
                sum.failures);
    return 0;
}

namespace {

// The text of every fanout message is 'x' bytes and a newline, and nothing a
// relay adds (a prefix, a name, a frame's zero fill, an announcement) holds
// an 'x': the 'x' bytes a client receives count the messages it was given,
// however the relay joined, split or framed them.
constexpr char counted = 'x';
constexpr char probe = 'z';

struct Member {
    int fd = -1;
    long quota = 0;         // messages it is to send
    uint64_t expected = 0;  // counted bytes it is to receive
    long sent = 0;          // messages written whole
    size_t offset = 0;      // bytes of the current message already written
    bool blocked = false;   // waiting for room to write
    bool gone = false;      // the relay closed the connection
    uint64_t counted_bytes = 0;
    uint64_t bytes = 0;
};

struct FanoutPlan {
    std::string msg;
    double quiet;  // seconds without progress that end the run
};

// Reads what is waiting on a member's socket; false when its connection ended.
bool drain(Member& m, std::vector<char>& buf, char wanted, uint64_t& tally) {
    for (;;) {
        ssize_t n = read(m.fd, buf.data(), buf.size());
        if (n > 0) {
            m.bytes += static_cast<uint64_t>(n);
            tally += static_cast<uint64_t>(std::count(buf.data(), buf.data() + n, wanted));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Writes a member's next message, or the rest of it; false once it must wait.
bool send_next(int epoll, Member& m, const FanoutPlan& plan) {
    if (m.blocked || m.sent >= m.quota) return false;
    ssize_t n = send(m.fd, plan.msg.data() + m.offset, plan.msg.size() - m.offset, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN) {
            m.blocked = true;
            watch(epoll, m.fd, EPOLLIN | EPOLLOUT, &m, EPOLL_CTL_MOD);
        } else {
            m.sent = m.quota;  // the relay dropped us; the missing messages show as lost
        }
        return false;
    }
    m.offset += static_cast<size_t>(n);
    if (m.offset == plan.msg.size()) {
        m.offset = 0;
        ++m.sent;
    }
    return true;
}

// One thread of fanout: its members send their messages round-robin and
// read everything, until each has received what it should. Returns when it finished.
Clock::time_point fanout_thread(std::vector<Member*> members, const FanoutPlan& plan,
                                const std::atomic<bool>& go) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Member* m : members) watch(epoll, m->fd, EPOLLIN, m, EPOLL_CTL_ADD);
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(members.size());
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    auto last = Clock::now();
    for (;;) {
        bool wrote = false;
        for (Member* m : members) wrote = send_next(epoll, *m, plan) || wrote;
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wrote ? 0 : 20);
        for (int i = 0; i < ready; ++i) {
            Member& m = *static_cast<Member*>(events[i].data.ptr);
            if (events[i].events & EPOLLOUT) {
                m.blocked = false;
                watch(epoll, m.fd, EPOLLIN, &m, EPOLL_CTL_MOD);
            }
            uint64_t before = m.counted_bytes;
            if (!drain(m, buf, counted, m.counted_bytes)) watch(epoll, m.fd, 0, &m, EPOLL_CTL_DEL);
            if (m.counted_bytes != before) last = Clock::now();
        }
        bool done = std::all_of(members.begin(), members.end(), [&](const Member* m) {
            return m->sent >= m->quota && m->counted_bytes >= m->expected;
        });
        if (done || seconds_between(last, Clock::now()) > plan.quiet) break;
    }
    close(epoll);
    return last;
}

// Sends a probe from the last member until every member that should see it
// has: then the relay has taken in every connection. False when it never does.
bool wait_all_joined(std::vector<Member>& members, bool self, double limit) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Member& m : members) watch(epoll, m.fd, EPOLLIN, &m, EPOLL_CTL_ADD);
    std::vector<uint64_t> probes(members.size());
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(members.size());
    std::string msg = message(8, probe);
    auto start = Clock::now(), sent = start - std::chrono::seconds(1);
    bool all = false;
    while (!all && seconds_between(start, Clock::now()) < limit) {
        if (seconds_between(sent, Clock::now()) > 0.5) {
            send(members.back().fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            sent = Clock::now();
        }
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < ready; ++i) {
            Member* m = static_cast<Member*>(events[i].data.ptr);
            if (!drain(*m, buf, probe, probes[static_cast<size_t>(m - members.data())])) {
                watch(epoll, m->fd, 0, m, EPOLL_CTL_DEL);
                m->gone = true;
            }
        }
        all = true;
        for (size_t i = 0; i + (self ? 0 : 1) < members.size(); ++i)
            all = all && (probes[i] > 0 || members[i].gone);
    }
    close(epoll);
    for (Member& m : members) m.bytes = 0;
    return all;
}

}  // namespace

namespace {

// Taking turns: one message at a time, from each member in turn, and the
// next only once every member that should has received it. The time per
// turn is the relay's latency for one message, delayed acknowledgements and all.
int run_turns(std::vector<Member>& members, long messages, size_t size, bool self, double quiet,
              int failures) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Member& m : members) watch(epoll, m.fd, EPOLLIN, &m, EPOLL_CTL_ADD);
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(members.size());
    std::string msg = message(size, counted);
    uint64_t delivered = 0;
    long turns = 0;
    auto start = Clock::now();
    bool stalled = false;
    for (long t = 0; t < messages * static_cast<long>(members.size()) && !stalled; ++t, ++turns) {
        size_t from = static_cast<size_t>(t) % members.size();
        for (size_t i = 0; i < members.size(); ++i)
            if (self || i != from) members[i].expected += size - 1;
        send(members[from].fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        auto last = Clock::now();
        auto waiting = [&] {
            return std::any_of(members.begin(), members.end(),
                               [](const Member& m) { return m.counted_bytes < m.expected; });
        };
        while (waiting() && !(stalled = seconds_between(last, Clock::now()) > quiet)) {
            int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < ready; ++i) {
                Member& m = *static_cast<Member*>(events[i].data.ptr);
                if (!drain(m, buf, counted, m.counted_bytes)) watch(epoll, m.fd, 0, &m, EPOLL_CTL_DEL);
                last = Clock::now();
            }
        }
    }
    double seconds = seconds_between(start, Clock::now());
    uint64_t expected = 0;
    for (const Member& m : members) {
        delivered += m.counted_bytes / (size - 1);
        expected += m.expected / (size - 1);
        close(m.fd);
    }
    close(epoll);
    std::printf(
        "turns clients=%zu messages=%ld size=%zu seconds=%.4f turns=%ld ms_per_turn=%.3f delivered=%" PRIu64
        " expected=%" PRIu64 " lost=%" PRIu64 " failures=%d\n",
        members.size(), messages, size, seconds, turns, seconds * 1e3 / static_cast<double>(turns), delivered,
        expected, expected > delivered ? expected - delivered : 0, failures);
    return 0;
}

}  // namespace

// fanout: `clients` clients on a relay, each sending `messages` messages of
// `size` bytes (only the first `senders` of them, when given); ends when every
// client has received every message (its own too when `self` is 1, the
// relay's habit). With `turns` 1 the clients send one message at a time, in turn.
int run_fanout(Options& o) {
    Endpoint to = target(o);
    int clients = static_cast<int>(o.number("clients", 100));
    long messages = o.number("messages", 100);
    size_t size = static_cast<size_t>(o.number("size", 32));
    bool self = o.number("self", 1) != 0;
    long senders = o.number("senders", clients);
    bool turns = o.number("turns", 0) != 0;
    int threads = static_cast<int>(o.number("threads", default_threads(clients)));
    double quiet = o.real("timeout", 3);
    o.check_all_used();
    if (size < 2) fail("--size must be at least 2");
    raise_descriptor_limit();
    int failures = 0;
    std::vector<Member> members;
    for (int fd : open_paced(to, clients, 4, 10, failures)) members.push_back(Member{fd});
    if (members.size() < 2) fail("fewer than two clients connected to " + to.text);
    if (!wait_all_joined(members, self, 20)) fail("the relay did not pass a message to every client");
    if (turns) return run_turns(members, messages, size, self, quiet, failures);
    senders = std::min<long>(senders, static_cast<long>(members.size()));
    uint64_t expected = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        bool sends = static_cast<long>(i) < senders;
        members[i].quota = sends ? messages : 0;
        uint64_t from = static_cast<uint64_t>(senders) - (sends && !self ? 1 : 0);
        members[i].expected = static_cast<uint64_t>(messages) * (size - 1) * from;
        expected += static_cast<uint64_t>(messages) * from;
    }
    FanoutPlan plan{message(size, counted), quiet};
    std::vector<std::vector<Member*>> shares(static_cast<size_t>(threads));
    for (size_t i = 0; i < members.size(); ++i) shares[i % shares.size()].push_back(&members[i]);
    std::atomic<bool> go{false};
    std::vector<Clock::time_point> finished(shares.size());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < shares.size(); ++t)
        pool.emplace_back([&, t] { finished[t] = fanout_thread(shares[t], plan, go); });
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : pool) th.join();
    double seconds = seconds_between(start, *std::max_element(finished.begin(), finished.end()));
    uint64_t delivered = 0, bytes = 0;
    for (const Member& m : members) {
        delivered += m.counted_bytes / (size - 1);
        bytes += m.bytes;
        close(m.fd);
    }
    std::printf("fanout clients=%zu senders=%ld messages=%ld size=%zu seconds=%.4f delivered=%" PRIu64
                " expected=%" PRIu64 " lost=%" PRIu64
                " per_second=%.0f wire_bytes_per_message=%.1f failures=%d\n",
                members.size(), senders, messages, size, seconds, delivered, expected,
                expected > delivered ? expected - delivered : 0, static_cast<double>(delivered) / seconds,
                delivered ? static_cast<double>(bytes) / static_cast<double>(delivered) : 0.0, failures);
    return 0;
}

namespace {

// One round trip on each held echo connection, one after another; the number served.
int serve_each(const std::vector<int>& fds, const std::string& msg, size_t reply) {
    int served = 0;
    std::vector<char> buf(65536);
    for (int fd : fds) {
        set_nonblocking(fd, false);
        set_receive_timeout(fd, 5);
        if (!write_all(fd, msg.data(), msg.size())) continue;
        size_t got = 0;
        for (ssize_t n = 1; got < reply && n > 0; got += n > 0 ? static_cast<size_t>(n) : 0)
            n = read(fd, buf.data(), buf.size());
        if (got >= reply) ++served;
    }
    return served;
}

// One message from the first held connection of a relay; the number of
// connections it reached (the sender counts once anybody got it).
int serve_relayed(const std::vector<int>& fds, size_t size, bool self) {
    std::vector<Member> members;
    for (int fd : fds) members.push_back(Member{fd});
    wait_all_joined(members, self, 20);  // those it never takes in show as not served
    std::string msg = message(size, counted);
    send(members.front().fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Member& m : members) watch(epoll, m.fd, EPOLLIN, &m, EPOLL_CTL_ADD);
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(members.size());
    auto last = Clock::now();
    auto reached = [&] {
        int n = 0;
        for (size_t i = self ? 0 : 1; i < members.size(); ++i) n += members[i].counted_bytes >= size - 1;
        return n + (!self && n > 0 ? 1 : 0);
    };
    while (reached() < static_cast<int>(members.size()) && seconds_between(last, Clock::now()) < 3) {
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int i = 0; i < ready; ++i) {
            Member& m = *static_cast<Member*>(events[i].data.ptr);
            if (!drain(m, buf, counted, m.counted_bytes)) watch(epoll, m.fd, 0, &m, EPOLL_CTL_DEL);
            last = Clock::now();
        }
    }
    close(epoll);
    return reached();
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
    size_t reply = static_cast<size_t>(o.number("reply", static_cast<long>(size)));
    bool relay = o.number("relay", 0) != 0;
    bool self = o.number("self", 1) != 0;
    o.check_all_used();
    raise_descriptor_limit();
    long before = pid > 0 ? tree_memory_kib(pid) : 0;
    int failures = 0;
    std::vector<int> fds = open_paced(to, clients, 4, 10, failures);
    int served = fds.empty() ? 0
                 : relay     ? serve_relayed(fds, size, self)
                             : serve_each(fds, message(size, 'h'), reply);
    long after = pid > 0 ? tree_memory_kib(pid) : 0;
    size_t processes = pid > 0 ? process_tree(pid).size() : 0;
    int threads = pid > 0 ? tree_threads(pid) : 0;
    std::printf(
        "hold clients=%d held=%zu served=%d failures=%d memory_before_kib=%ld memory_after_kib=%ld "
        "kib_per_connection=%.1f processes=%zu threads=%d\n",
        clients, fds.size(), served, failures, before, after,
        fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size()), processes,
        threads);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a forking server start its children
    auto ticks0 = tree_cpu_ticks(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto ticks1 = tree_cpu_ticks(pid);
    double wall = seconds_between(t0, Clock::now());
    uint64_t used = 0;
    for (const auto& [p, t] : ticks1) used += t - std::min(t, ticks0.count(p) ? ticks0[p] : 0);
    double cpu = static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("idle clients=%d held=%zu seconds=%.2f cpu_seconds=%.3f cpu_percent=%.2f\n", clients,
                fds.size(), wall, cpu, cpu / wall * 100);
    for (int fd : fds) close(fd);
    return 0;
}

}  // namespace bench
