// The relay clients: many clients on a chat relay sending at once or in
// turn, and the one relayed message that checks held connections. Each mode
// prints one line of "name=value" results on standard output.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "modes.hpp"

namespace bench {

namespace {

constexpr char probe = 'z';  // the message that shows a relay has taken every client in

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

// Taking turns: `turns` messages one at a time, from each member in turn,
// and the next only once every member that should has received it. The time
// of a turn is the relay's latency for delivering one message to all, delayed
// acknowledgements and all.
int run_turns(std::vector<Member>& members, long turns, size_t size, bool self, double quiet, int failures) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (Member& m : members) watch(epoll, m.fd, EPOLLIN, &m, EPOLL_CTL_ADD);
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(members.size());
    std::string msg = message(size, counted);
    std::vector<double> ms;
    auto start = Clock::now();
    bool stalled = false;
    for (long t = 0; t < turns && !stalled; ++t) {
        size_t from = static_cast<size_t>(t) % members.size();
        for (size_t i = 0; i < members.size(); ++i)
            if (self || i != from) members[i].expected += size - 1;
        auto sent = Clock::now(), last = sent;
        send(members[from].fd, msg.data(), msg.size(), MSG_NOSIGNAL);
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
        if (!stalled) ms.push_back(seconds_between(sent, Clock::now()) * 1e3);
    }
    double seconds = seconds_between(start, Clock::now());
    uint64_t delivered = 0, expected = 0;
    for (const Member& m : members) {
        delivered += m.counted_bytes / (size - 1);
        expected += m.expected / (size - 1);
        close(m.fd);
    }
    close(epoll);
    std::sort(ms.begin(), ms.end());
    std::printf(
        "turns clients=%zu size=%zu seconds=%.4f turns=%zu ms_per_turn=%s median_ms=%s p99_ms=%s"
        " delivered=%" PRIu64 " expected=%" PRIu64 " lost=%" PRIu64 " failures=%d\n",
        members.size(), size, seconds, ms.size(),
        figure(seconds * 1e3 / static_cast<double>(std::max<size_t>(1, ms.size())), 3, !ms.empty()).c_str(),
        figure(median(ms), 3, !ms.empty()).c_str(), figure(percentile(ms, 0.99), 3, !ms.empty()).c_str(),
        delivered, expected, expected > delivered ? expected - delivered : 0, failures);
    return 0;
}

}  // namespace

// fanout: `clients` clients on a relay, each sending `messages` messages of
// `size` bytes (only the first `senders` of them, when given); ends when every
// client has received every message (its own too when `self` is 1, the
// relay's habit). With `turns` N, N messages go one at a time, in turn.
int run_fanout(Options& o) {
    Endpoint to = target(o);
    int clients = static_cast<int>(o.number("clients", 100));
    long messages = o.number("messages", 100);
    size_t size = static_cast<size_t>(o.number("size", 32));
    bool self = o.number("self", 1) != 0;
    long senders = o.number("senders", clients);
    long turns = o.number("turns", 0);
    int threads = static_cast<int>(o.number("threads", default_threads(clients)));
    double quiet = o.real("timeout", 3);
    o.check_all_used();
    if (size < 2) fail("--size must be at least 2");
    int failures = 0;
    std::vector<Member> members;
    for (int fd : open_paced(to, clients, 4, 10, failures)) members.push_back(Member{fd});
    if (members.size() < 2) fail("fewer than two clients connected to " + to.text);
    if (!wait_all_joined(members, self, 20)) fail("the relay did not pass a message to every client");
    if (turns > 0) return run_turns(members, turns, size, self, quiet, failures);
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
                " per_second=%.0f wire_bytes_per_message=%s failures=%d\n",
                members.size(), senders, messages, size, seconds, delivered, expected,
                expected > delivered ? expected - delivered : 0, static_cast<double>(delivered) / seconds,
                figure(static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(1, delivered)), 1,
                       delivered > 0)
                    .c_str(),
                failures);
    return 0;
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

}  // namespace bench
