#include "chaos.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "files.hpp"
#include "isolation.hpp"
#include "net.hpp"
#include "proc.hpp"

namespace suite::chaos {

namespace {

constexpr std::size_t read_size = 1024;  // one read of every server: one message, echo or block
constexpr std::size_t block_size = 1024;
constexpr std::size_t frame_size = 1048;
constexpr std::size_t longest_random = 5000;
constexpr std::string_view line_head = "user name (";
constexpr std::string_view frame_head = "user(";
// How a checked chat message begins; a hostile client's random bytes begin so
// once in 2^72 reads.
constexpr std::string_view checked_mark = "~checked~";
constexpr Millis connect_limit{1000};  // a hostile client gives up on a full backlog after this
constexpr Millis full_grace{2000};     // how long after a burst the server may still be full

// ---- randomness -------------------------------------------------------------

class Rng {
public:
    Rng(std::uint64_t seed, std::uint64_t stream) : engine_(mix(seed ^ mix(stream + 1))) {}
    long between(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(engine_); }
    bool chance(int percent) { return between(1, 100) <= percent; }
    Millis millis(long lo, long hi) { return Millis(between(lo, hi)); }
    // Random bytes; zero bytes among them when `zeros`, none otherwise.
    std::string bytes(std::size_t n, bool zeros) {
        std::string s(n, '\0');
        for (char& c : s) {
            long v = zeros && chance(5) ? 0 : between(zeros ? 0 : 1, 255);
            c = static_cast<char>(v);
        }
        return s;
    }
    // Printable bytes, none of them zero.
    std::string text(std::size_t n) {
        std::string s(n, ' ');
        for (char& c : s) c = static_cast<char>(between(0x21, 0x7e));
        return s;
    }

private:
    static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    std::mt19937_64 engine_;
};

// ---- sockets ----------------------------------------------------------------

int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long>(left, 0, 1000000));
}

// Waits for `events` on the socket until the deadline; the events that came, or 0.
short wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, remaining(deadline));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

// A nonblocking connection to `to`, or -1 when it is refused or not made by the deadline.
int connect_by(const Address& to, Clock::time_point deadline) {
    int fd = socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, to.get(), to.length) == 0) return fd;
    if (errno == EINPROGRESS && (wait_for(fd, POLLOUT, deadline) & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
    }
    close(fd);
    return -1;
}

// Sends what the socket takes until all is sent, the deadline passes or the
// connection fails; returns the bytes sent.
std::size_t send_by(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) break;
        if (!(wait_for(fd, POLLOUT, deadline) & POLLOUT)) break;
    }
    return sent;
}

// What one nonblocking read gave.
struct Got {
    std::size_t bytes = 0;
    bool ended = false;  // end of stream, or a failure such as a reset
};

// Reads what is there, waiting for the first bytes until the deadline.
Got read_some(int fd, std::string* into, Clock::time_point deadline) {
    Got got;
    char buf[65536];
    if (!wait_for(fd, POLLIN, deadline)) return got;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.bytes += static_cast<std::size_t>(n);
            if (into) into->append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        got.ended = n == 0 || errno != EAGAIN;
        return got;
    }
}

// ---- the expected texts of checked clients ----------------------------------

// A checked chat message names its sender and its number in a head, and the
// rest follows from the head, so every client can check every such message.
std::string checked_message(int client, long seq, std::size_t length) {
    std::string s = std::string(checked_mark) + std::to_string(client) + "." + std::to_string(seq) + "." +
                    std::to_string(length) + "~";
    for (std::size_t i = s.size(); i < length; ++i)
        s += static_cast<char>(
            'a' + (static_cast<std::size_t>(client) * 7 + static_cast<std::size_t>(seq) * 13 + i) % 26);
    s.resize(std::max(length, s.size()));
    return s;
}

struct Head {
    int client;
    long seq;
    std::size_t length;
};

// The head of a checked message at the start of `text`, when it is whole.
std::optional<Head> checked_head(std::string_view text) {
    if (!text.starts_with(checked_mark)) return std::nullopt;
    Head h{};
    unsigned long client = 0, length = 0;
    int used = 0;
    const std::string copy(text.substr(0, 40));
    if (std::sscanf(copy.c_str(), "~checked~%lu.%ld.%lu~%n", &client, &h.seq, &length, &used) != 3 ||
        used == 0)
        return std::nullopt;
    h.client = static_cast<int>(client);
    h.length = length;
    return h;
}

bool all_zero(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// ---- what a run shares ------------------------------------------------------

struct Entry {
    long at_ms;
    std::string who;
    std::string what;
};

// The target's numeric addresses.
std::vector<Address> addresses_of(const Target& target) {
    std::vector<Address> addresses;
    for (const auto& host : target.hosts) addresses.push_back(*parse_address(host, target.port));
    return addresses;
}

// One of them, drawn from `rng`.
const Address& any_of(Rng& rng, const std::vector<Address>& addresses) {
    return addresses[static_cast<std::size_t>(rng.between(0, static_cast<long>(addresses.size()) - 1))];
}

class Run {
public:
    Run(const Target& target, const Settings& settings)
        : target(target),
          settings(settings),
          start(Clock::now()),
          end(start + settings.duration),
          addresses(addresses_of(target)) {}

    bool over() const { return Clock::now() >= end; }
    long now_ms() const { return std::chrono::duration_cast<Millis>(Clock::now() - start).count(); }

    // A connection to one of the target's addresses, counted; -1 when none was made.
    int connect(Rng& rng, Millis limit) {
        const Address& to = any_of(rng, addresses);
        ++attempts;
        int fd = connect_by(to, Clock::now() + limit);
        if (fd >= 0) ++connections;
        return fd;
    }

    void log(const std::string& who, const std::string& what) {
        std::lock_guard g(lock);
        entries.push_back({now_ms(), who, what});
        if (entries.size() > 8192) entries.pop_front();
    }

    void fail(const std::string& who, const std::string& what) {
        std::lock_guard g(lock);
        if (failures.size() >= 5) return;
        const long at = now_ms();
        std::ostringstream s;
        s << "soak of " << target.server << " with " << replay(settings) << ", at " << at << " ms: " << who << ": "
          << what << "\nthe actions before it (ms since the start, client, action):\n";
        // The last actions of everyone, and the failing client's own last steps.
        std::vector<const Entry*> recent, own;
        for (const Entry& e : entries) {
            if (e.who == who) {
                own.push_back(&e);
            } else if (e.at_ms >= at - 3000) {
                recent.push_back(&e);
            }
        }
        if (recent.size() > 60) recent.erase(recent.begin(), recent.end() - 60);
        if (own.size() > 20) own.erase(own.begin(), own.end() - 20);
        recent.insert(recent.end(), own.begin(), own.end());
        std::stable_sort(recent.begin(), recent.end(),
                         [](const Entry* a, const Entry* b) { return a->at_ms < b->at_ms; });
        for (const Entry* e : recent) s << "  " << e->at_ms << "  " << e->who << "  " << e->what << "\n";
        failures.push_back(s.str());
    }

    // A checked message that a checked client has had whole.
    void relayed(const std::pair<int, long>& key) {
        std::lock_guard g(lock);
        relayed_at.emplace(key, now_ms());
    }
    // Whether some checked client had it whole at `ms` or before.
    bool relayed_before(const std::pair<int, long>& key, long ms) {
        std::lock_guard g(lock);
        auto at = relayed_at.find(key);
        return at != relayed_at.end() && at->second <= ms;
    }

    // Whether the server may be out of descriptors: a burst is on, or just ended.
    bool maybe_full() const { return burst_on.load() || now_ms() < full_until_ms.load(); }

    const Target& target;
    const Settings& settings;
    const Clock::time_point start;
    const Clock::time_point end;
    std::vector<Address> addresses;

    std::atomic<long> attempts{0}, connections{0}, bytes_sent{0}, bytes_received{0};
    std::atomic<long> checked_rounds{0}, checked_bytes{0}, cut{0}, turned_away{0};
    std::atomic<bool> burst_on{false};
    std::atomic<long> full_until_ms{0};
    std::atomic<long> largest_burst{0};

    std::mutex lock;  // guards what follows
    std::deque<Entry> entries;
    std::vector<std::string> failures;
    std::map<std::string, long> actions;
    std::map<std::pair<int, long>, long> relayed_at;  // checked messages had whole, by when
};

// ---- the hostile clients ----------------------------------------------------

// A time a client holds a connection: a fifth of it where the server serves
// one client at a time and everyone else waits.
long hold(const Run& run, long ms) {
    return run.target.one_at_a_time ? std::max(5L, ms / 5) : ms;
}

// Reads and counts what comes until the deadline or the end of the stream.
void drain_until(Run& run, int fd, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        Got got = read_some(fd, nullptr, deadline);
        run.bytes_received += static_cast<long>(got.bytes);
        if (got.ended) return;
    }
}

std::string sent_text(std::size_t n) {
    return "sent " + std::to_string(n);
}

using Act = std::string (*)(Run&, Rng&);

std::string connect_and_close(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    close(fd);
    return "closed";
}

// Sends `least` to 5000 random bytes, zero bytes among them; returns how many went.
std::size_t send_random(Run& run, Rng& rng, int fd, long least) {
    const std::string bytes = rng.bytes(static_cast<std::size_t>(rng.between(least, longest_random)), true);
    const std::size_t sent = send_by(fd, bytes, Clock::now() + 500ms);
    run.bytes_sent += static_cast<long>(sent);
    return sent;
}

// Random bytes, zero bytes among them, then a reset while the reply may be on its way.
std::string send_then_reset(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    const std::size_t sent = send_random(run, rng, fd, 1);
    const long wait = rng.between(0, 20);
    if (wait > 0) wait_for(fd, POLLIN, Clock::now() + Millis(wait));
    reset_and_close(fd);
    return sent_text(sent) + ", reset after " + std::to_string(wait) + " ms";
}

std::string half_close_and_read(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    const std::size_t sent = send_random(run, rng, fd, 0);
    shutdown(fd, SHUT_WR);
    const long limit = hold(run, rng.between(100, 1000));
    drain_until(run, fd, Clock::now() + Millis(limit));
    close(fd);
    return sent_text(sent) + ", half-closed, read for up to " + std::to_string(limit) + " ms";
}

// Sends as fast as the server takes it and never reads; the close resets.
std::string flood(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    const std::size_t budget = static_cast<std::size_t>(rng.between(16 << 10, 256 << 10));
    const long limit = hold(run, rng.between(50, 300));
    const std::string chunk = rng.bytes(8192, rng.chance(50));
    const auto deadline = Clock::now() + Millis(limit);
    std::size_t sent = 0;
    while (sent < budget && Clock::now() < deadline) {
        std::size_t n =
            send_by(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), budget - sent)), deadline);
        if (n == 0) break;
        sent += n;
    }
    run.bytes_sent += static_cast<long>(sent);
    close(fd);
    return sent_text(sent) + " unread, within " + std::to_string(limit) + " ms";
}

std::string sit_idle(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    const long limit = hold(run, rng.between(50, 500));
    std::this_thread::sleep_for(Millis(limit));
    if (rng.chance(50)) {
        close(fd);
    } else {
        reset_and_close(fd);
    }
    return "idle for " + std::to_string(limit) + " ms";
}

// Exactly one read's worth, one byte less or one byte more, then reads a while.
std::string exact_size(Run& run, Rng& rng) {
    int fd = run.connect(rng, connect_limit);
    if (fd < 0) return "not connected";
    const std::size_t size = read_size - 1 + static_cast<std::size_t>(rng.between(0, 2));
    std::size_t sent = send_by(fd, rng.bytes(size, rng.chance(30)), Clock::now() + 500ms);
    run.bytes_sent += static_cast<long>(sent);
    drain_until(run, fd, Clock::now() + rng.millis(0, 100));
    close(fd);
    return sent_text(sent) + " of " + std::to_string(size);
}

// Opens connections as fast as it can, up to the server's descriptor limit,
// holds them a moment and ends them, some with a reset. One burst at a time.
std::string burst(Run& run, Rng& rng) {
    if (run.burst_on.exchange(true)) return connect_and_close(run, rng);
    // A few handshakes at a time, about what the backlog of 5 holds, and a
    // SYN that met a full backlog anyway is given up after a moment instead
    // of waiting a second for the kernel to send it again.
    constexpr std::size_t window = 8;
    constexpr Millis give_up{30};
    std::vector<pollfd> pending;
    std::vector<Clock::time_point> since;
    std::vector<int> held;
    int started = 0;
    const auto deadline = Clock::now() + 4s;
    while (static_cast<int>(held.size()) < run.target.burst && Clock::now() < deadline) {
        while (started < 4 * run.target.burst && pending.size() < window) {
            const Address& to = any_of(rng, run.addresses);
            int fd = socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            ++started;
            ++run.attempts;
            if (connect(fd, to.get(), to.length) != 0 && errno != EINPROGRESS) {
                close(fd);
                continue;
            }
            pending.push_back({fd, POLLOUT, 0});
            since.push_back(Clock::now());
        }
        if (pending.empty()) break;
        poll(pending.data(), pending.size(), static_cast<int>(give_up.count()));
        for (std::size_t i = 0; i < pending.size();) {
            const bool late = Clock::now() - since[i] > give_up;
            if (pending[i].revents == 0 && !late) {
                ++i;
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            if (pending[i].revents != 0 &&
                getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                held.push_back(pending[i].fd);
            } else {
                close(pending[i].fd);
            }
            pending.erase(pending.begin() + static_cast<long>(i));
            since.erase(since.begin() + static_cast<long>(i));
        }
    }
    for (const pollfd& p : pending) close(p.fd);
    run.connections += static_cast<long>(held.size());
    const long limit = hold(run, rng.between(100, 400));
    std::this_thread::sleep_for(Millis(limit));
    for (int fd : held) {
        if (rng.chance(20)) {
            reset_and_close(fd);
        } else {
            close(fd);
        }
    }
    run.full_until_ms = run.now_ms() + full_grace.count();
    run.largest_burst = std::max<long>(run.largest_burst, static_cast<long>(held.size()));
    run.burst_on = false;
    return std::to_string(held.size()) + " of " + std::to_string(run.target.burst) + " connections held " +
           std::to_string(limit) + " ms";
}

struct Action {
    const char* name;
    int weight;
    Act act;
};

const Action hostile_actions[] = {
    {"connect-close", 20, connect_and_close},
    {"send-reset", 25, send_then_reset},
    {"half-close-read", 15, half_close_and_read},
    {"flood-no-read", 8, flood},
    {"idle", 10, sit_idle},
    {"exact-1023-1025", 20, exact_size},
    {"burst", 2, burst},
};

const Action& pick(Rng& rng) {
    int total = 0;
    for (const Action& a : hostile_actions) total += a.weight;
    long r = rng.between(1, total);
    for (const Action& a : hostile_actions) {
        r -= a.weight;
        if (r <= 0) return a;
    }
    return hostile_actions[0];
}

void hostile(Run& run, int index) {
    Rng rng(run.settings.seed, static_cast<std::uint64_t>(index));
    const std::string who = "hostile " + std::to_string(index);
    while (!run.over()) {
        const Action* chosen = &pick(rng);
        // One burst at a time: another action while one is on.
        while (chosen->act == burst && run.burst_on) chosen = &pick(rng);
        const Action& a = *chosen;
        const std::string what = a.act(run, rng);
        run.log(who, std::string(a.name) + ": " + what);
        {
            std::lock_guard g(run.lock);
            ++run.actions[a.name];
        }
        // Where everyone waits for one client to be served, a pause between
        // actions leaves the checked clients a place in the backlog.
        if (run.target.one_at_a_time) std::this_thread::sleep_for(rng.millis(0, 300));
    }
}

// ---- what checked clients receive -------------------------------------------

// The stream a checked client receives, taken apart as the wire format says.
// Every piece of a checked client's text is compared with what that client
// sent; the other texts must be shaped as the format allows. `error` tells
// the first thing that was not.
class Stream {
public:
    explicit Stream(Wire wire) : wire_(wire) {}
    // The bytes received and not yet taken apart, for a failure's message.
    std::string pending() const { return escape(std::string_view(buf_).substr(0, 200)); }

    std::string error;
    long cuts = 0;
    // Checked messages seen, by (client, seq): true when whole, false when cut.
    std::map<std::pair<int, long>, bool> seen;
    std::map<std::pair<int, long>, int> sender_fd;
    std::vector<std::pair<int, long>> whole;  // seen whole since the owner last looked

    // Takes received bytes; `ended` when the stream is over.
    void feed(std::string_view bytes, bool ended) {
        buf_.append(bytes);
        if (!error.empty()) return;
        if (wire_ == Wire::chat_line) lines(ended);
        if (wire_ == Wire::chat_frame) frames(ended);
    }

private:
    // A checked message longer than one read goes on in the sender's next texts.
    struct Rest {
        std::pair<int, long> key;
        std::string expected;
        std::size_t offset;
    };

    // Whether the text from `fd` is right: a hostile client's, which is not
    // checked, or a checked message (or the next piece of one), whole or,
    // when `may_be_cut`, cut short. "" when it is, or what is wrong.
    std::string check_text(int fd, std::string_view text, bool may_be_cut) {
        if (text.find('\0') != std::string_view::npos)
            return "a relayed text holds a zero byte: \"" + escape(text.substr(0, 80)) + "\"";
        if (auto rest = rests_.find(fd); rest != rests_.end()) {
            Rest& r = rest->second;
            if (text != std::string_view(r.expected).substr(r.offset, read_size))
                return "the piece of checked message " + std::to_string(r.key.first) + "." +
                       std::to_string(r.key.second) + " after its first " + std::to_string(r.offset) +
                       " bytes came as \"" + escape(text.substr(0, 120)) + "\"";
            r.offset += text.size();
            if (r.offset == r.expected.size()) {
                seen[r.key] = true;
                whole.push_back(r.key);
                rests_.erase(rest);
            }
            return "";
        }
        if (!text.starts_with(checked_mark)) return "";  // a hostile client's text
        auto head = checked_head(text);
        if (!head) {
            if (may_be_cut && text.size() < 40) {
                ++cuts;
                return "";
            }
            return "a checked message's head is damaged: \"" + escape(text.substr(0, 64)) + "\"";
        }
        const std::string expected = checked_message(head->client, head->seq, head->length);
        const auto key = std::make_pair(head->client, head->seq);
        const std::string_view first = std::string_view(expected).substr(0, read_size);
        if (text == first) {
            sender_fd[key] = fd;
            if (expected.size() > read_size) {
                rests_[fd] = Rest{key, expected, read_size};
            } else {
                seen[key] = true;
                whole.push_back(key);
            }
            return "";
        }
        if (may_be_cut && text.size() < first.size() && first.starts_with(text)) {
            sender_fd[key] = fd;
            seen.emplace(key, false);
            ++cuts;
            return "";
        }
        return "checked message " + std::to_string(head->client) + "." + std::to_string(head->seq) +
               " came as \"" + escape(text.substr(0, 200)) + "\" (" + std::to_string(text.size()) +
               " bytes), not as the " + std::to_string(first.size()) + " bytes sent";
    }

    // "user name (FD) TEXT", one after another with nothing between. A
    // message may be cut short anywhere, its head too, when the socket was
    // full; what follows a cut is the next message's head.
    void lines(bool ended) {
        for (;;) {
            // A head cut short, then the next message's head.
            const std::size_t again = buf_.find(line_head);
            if (again > 0 && again < line_head.size() && buf_.compare(0, again, line_head, 0, again) == 0) {
                ++cuts;
                buf_.erase(0, again);
            }
            const std::size_t have = std::min(buf_.size(), line_head.size());
            if (std::string_view(buf_).substr(0, have) != line_head.substr(0, have)) {
                error = "the stream does not go on with \"user name (\": \"" +
                        escape(std::string_view(buf_).substr(0, 80)) + "\"";
                return;
            }
            if (buf_.size() < line_head.size()) break;
            std::size_t next = buf_.find(line_head, line_head.size());
            if (next == std::string::npos) {
                // A checked text is known to be whole once its length is there:
                // its sender waits for it before the next message comes.
                const std::string_view body = std::string_view(buf_).substr(line_head.size());
                if (complete(body)) {
                    line(body);
                    buf_.clear();
                    return;
                }
                if (buf_.size() > line_head.size() + 6 + read_size + line_head.size()) {
                    error = "a message longer than one read: \"" +
                            escape(std::string_view(buf_).substr(0, 80)) + "...\"";
                    return;
                }
                break;
            }
            line(std::string_view(buf_).substr(line_head.size(), next - line_head.size()));
            buf_.erase(0, next);
            if (!error.empty()) return;
        }
        if (ended && !buf_.empty()) {
            if (buf_.size() <= line_head.size()) {
                ++cuts;  // a head cut short
            } else {
                line(std::string_view(buf_).substr(line_head.size()));
            }
            buf_.clear();
        }
    }

    // Whether the body of the last message holds all of the checked text (or
    // the next piece of one) that it begins.
    bool complete(std::string_view body) const {
        std::size_t i = 0;
        while (i < body.size() && i < 5 && body[i] >= '0' && body[i] <= '9') ++i;
        if (i == 0 || i > 4 || body.substr(i, 2) != ") ") return false;
        const std::string_view text = body.substr(i + 2);
        const int fd = std::atoi(std::string(body.substr(0, i)).c_str());
        std::size_t need = 0;
        if (auto rest = rests_.find(fd); rest != rests_.end()) {
            need = std::min(read_size, rest->second.expected.size() - rest->second.offset);
        } else if (auto head = checked_head(text)) {
            need = std::min(read_size, head->length);
        }
        return need > 0 && text.size() == need;
    }

    void line(std::string_view body) {
        std::size_t i = 0;
        while (i < body.size() && i < 5 && body[i] >= '0' && body[i] <= '9') ++i;
        const std::string_view number = body.substr(0, i);
        if (body.substr(i, 2) != ") " || number.empty() || number.size() > 4) {
            // A head cut short: some digits, perhaps the parenthesis, no more.
            if (number.size() <= 4 && (i == body.size() || body.substr(i) == ")")) {
                ++cuts;
                return;
            }
            error = "a message with a damaged head: \"user name (" + escape(body.substr(0, 80)) + "\"";
            return;
        }
        const int fd = std::atoi(std::string(number).c_str());
        if (fd > 1023) {
            error = "a message from descriptor " + std::to_string(fd) + ", past the table";
            return;
        }
        const std::string_view text = body.substr(i + 2);
        // The next message's head may have been cut short and glued to this text.
        std::string first_error;
        for (std::size_t n = 0; n < line_head.size() && n <= text.size(); ++n) {
            if (n > 0 && text.substr(text.size() - n) != line_head.substr(0, n)) continue;
            const std::string_view candidate = text.substr(0, text.size() - n);
            std::string problem =
                candidate.size() > read_size
                    ? "a message text of " + std::to_string(candidate.size()) + " bytes, more than one read"
                    : check_text(fd, candidate, true);
            if (problem.empty()) {
                if (n > 0) ++cuts;
                return;
            }
            if (first_error.empty()) first_error = problem;
        }
        error = first_error;
    }

    // Frames of exactly 1048 bytes: "user(FD) TEXT", zeros to the end. The
    // last one may stop short when the server dropped this client.
    void frames(bool ended) {
        while (buf_.size() >= frame_size) {
            frame(std::string_view(buf_).substr(0, frame_size), false);
            buf_.erase(0, frame_size);
            if (!error.empty()) return;
        }
        if (ended && !buf_.empty()) {
            frame(buf_, true);
            if (error.empty()) ++cuts;
            buf_.clear();
        }
    }

    void frame(std::string_view f, bool partial) {
        const std::size_t have = std::min(f.size(), frame_head.size());
        std::size_t i = frame_head.size();
        while (i < f.size() && i < frame_head.size() + 5 && f[i] >= '0' && f[i] <= '9') ++i;
        const std::string_view number =
            f.substr(std::min(f.size(), frame_head.size()), i - std::min(i, frame_head.size()));
        const bool name_cut =
            partial && number.size() <= 4 && (i == f.size() || (i + 1 == f.size() && f[i] == ')'));
        if (f.substr(0, have) != frame_head.substr(0, have) || name_cut) {
            if (!name_cut)
                error = "a frame that does not begin with \"user(\": \"" + escape(f.substr(0, 80)) + "\"";
            return;
        }
        if (number.empty() || number.size() > 4 || f.substr(i, 2) != ") " ||
            std::atoi(std::string(number).c_str()) > 1023) {
            error = "a frame with a damaged name: \"" + escape(f.substr(0, 80)) + "\"";
            return;
        }
        const int fd = std::atoi(std::string(number).c_str());
        const std::string_view body = f.substr(i + 2);
        const std::size_t zero = body.find('\0');
        const std::string_view text = body.substr(0, zero);
        if (text.size() > read_size) {
            error = "a frame text of " + std::to_string(text.size()) + " bytes, more than one read";
            return;
        }
        if (zero == std::string_view::npos && !partial) {
            error = "a frame without zero bytes at its end";
            return;
        }
        if (zero != std::string_view::npos && !all_zero(body.substr(zero))) {
            error = "a frame with bytes after its text's end: \"" + escape(body.substr(zero, 80)) + "\"";
            return;
        }
        // Cut inside its text, the frame's text may be a checked message cut short.
        error = check_text(fd, text, partial && zero == std::string_view::npos);
    }

    Wire wire_;
    std::string buf_;
    std::map<int, Rest> rests_;  // by sender's descriptor
};

// ---- the checked clients ----------------------------------------------------

class Checked {
public:
    Checked(Run* run, int index, Rng rng)
        : run_(run),
          target_(run->target),
          index_(index),
          rng_(rng),
          who_("checked " + std::to_string(index)) {}
    Checked(const Target& target, Rng rng)
        : target_(target), addresses_(addresses_of(target)), index_(0), rng_(rng), who_("the last client") {}

    // Connections one after another, each a few exchanges, until the run is over.
    void loop() {
        while (!run_->over() && failure_.empty()) {
            connection(rng_.between(1, 6), false);
            if (!failure_.empty()) run_->fail(who_, failure_);
        }
    }

    // One connection of `rounds` exchanges; with `strict`, no cut and no
    // turning away is allowed. Returns what went wrong, or "".
    std::string connection(long rounds, bool strict) {
        strict_ = strict;
        const Millis limit = wait_limit() * 2;
        fd_ = connect_to(limit);
        if (fd_ < 0) {
            if (run_ && run_->over()) return "";
            return failure_ = "could not connect within " + std::to_string(limit.count()) + " ms";
        }
        stream_.emplace(target_.wire);
        own_fd_ = -1;
        answered_ = false;
        bool open = true;
        for (long r = 0; r < rounds && open && failure_.empty(); ++r) open = round();
        if (open && failure_.empty()) finish();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return failure_;
    }

    // The texts of the last client: short ones, one of exactly a read, one longer.
    std::string last_client() {
        std::string result = connection(4, true);
        if (!result.empty()) return result;
        planned_ = {read_size, read_size + 476};
        return connection(2, true);
    }

private:
    // How long a checked client waits for its turn and its reply. Where the
    // server serves one client at a time, each of the connections ahead of
    // it in the backlog may hold the server until its client's end arrives:
    // a FIN that met a full backlog is sent again only after a back-off
    // that reaches tens of seconds.
    Millis wait_limit() const { return patience(target_.one_at_a_time ? 180s : 30s); }

    int connect_to(Millis limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (run_) {
                int fd = run_->connect(rng_, std::min<Millis>(Millis(remaining(deadline)), 5s));
                if (fd >= 0 || run_->over()) return fd;
            } else {
                int fd = connect_by(any_of(rng_, addresses_), deadline);
                if (fd >= 0) return fd;
                std::this_thread::sleep_for(10ms);
            }
        }
        return -1;
    }

    void note(const std::string& what) {
        if (run_) run_->log(who_, what);
    }

    std::size_t next_length() {
        if (!planned_.empty()) {
            std::size_t n = planned_.front();
            planned_.erase(planned_.begin());
            return n;
        }
        const bool chat = target_.wire == Wire::chat_line || target_.wire == Wire::chat_frame;
        const std::size_t longest = chat ? read_size : longest_random;
        switch (rng_.between(0, 5)) {
            case 0:
                return read_size - 1;
            case 1:
                return read_size;
            case 2:
                return chat ? 40 : read_size + 1;
            case 3:
                return static_cast<std::size_t>(rng_.between(1, 40));
            default:
                return static_cast<std::size_t>(rng_.between(1, static_cast<long>(longest)));
        }
    }

    // One exchange; false when the connection is over (turned away, cut, dropped).
    bool round() {
        const std::size_t length = next_length();
        if (target_.wire == Wire::chat_line || target_.wire == Wire::chat_frame) return chat_round(length);
        const std::string text = rng_.text(length);
        note("sends " + std::to_string(length) + " bytes");
        if (send_by(fd_, text, Clock::now() + wait_limit()) != text.size()) {
            if (!answered_ && allowed_turn_away()) return false;
            failure_ = "could not send " + std::to_string(length) + " bytes";
            return false;
        }
        return target_.wire == Wire::echo_text ? expect_text(text) : expect_blocks(text);
    }

    // The server closed an unanswered connection: allowed while it may be out of descriptors.
    bool allowed_turn_away() {
        if (strict_ || !run_ || !run_->maybe_full()) return false;
        ++run_->turned_away;
        note("turned away while the server was full");
        return true;
    }

    // Reads until `want` bytes are there, the stream ends or the deadline passes.
    bool read_upto(std::string& got, std::size_t want, Clock::time_point deadline, bool& ended) {
        while (got.size() < want && Clock::now() < deadline) {
            Got g = read_some(fd_, &got, deadline);
            if (run_) run_->bytes_received += static_cast<long>(g.bytes);
            if (g.ended) {
                ended = true;
                break;
            }
        }
        return got.size() >= want;
    }

    bool unanswered_end(const std::string& got, bool ended) {
        return ended && got.empty() && !answered_ && allowed_turn_away();
    }

    bool expect_text(const std::string& text) {
        std::string got;
        bool ended = false;
        const bool whole = read_upto(got, text.size(), Clock::now() + wait_limit(), ended);
        if (unanswered_end(got, ended)) return false;
        if (!whole || got != text) {
            const std::size_t same = static_cast<std::size_t>(
                std::mismatch(got.begin(), got.end(), text.begin(), text.end()).first - got.begin());
            failure_ = "sent " + std::to_string(text.size()) + " bytes, got " + std::to_string(got.size()) +
                       (ended ? " and the end of the stream" : "") + "; the first " + std::to_string(same) +
                       " are right, then \"" + escape(std::string_view(got).substr(same, 80)) + "\"";
            return false;
        }
        return pass(got.size());
    }

    // Blocks of 1024 bytes, each a piece of the text followed by zeros.
    bool expect_blocks(const std::string& text) {
        std::size_t matched = 0;
        const auto deadline = Clock::now() + wait_limit();
        std::string got;
        long blocks = 0;
        while (matched < text.size()) {
            bool ended = false;
            const bool whole = read_upto(got, block_size, deadline, ended);
            if (!whole) {
                if (blocks == 0 && unanswered_end(got, ended)) return false;
                failure_ = "sent " + std::to_string(text.size()) + " bytes; after " +
                           std::to_string(matched) + " came back in " + std::to_string(blocks) + " blocks, " +
                           (ended ? "the end of the stream" : "nothing more in time") + " after " +
                           std::to_string(got.size()) + " bytes of a block: \"" + escape(got.substr(0, 80)) +
                           "\"";
                return false;
            }
            const std::string_view block = std::string_view(got).substr(0, block_size);
            const std::size_t piece = std::min(block.find('\0'), block_size);
            if (piece == 0 || !all_zero(block.substr(piece)) ||
                block.substr(0, piece) != std::string_view(text).substr(matched, piece)) {
                failure_ = "block " + std::to_string(blocks) + " of the reply to " +
                           std::to_string(text.size()) +
                           " bytes is not the next piece of them followed by zeros: \"" +
                           escape(block.substr(0, 120)) + "\"";
                return false;
            }
            matched += piece;
            ++blocks;
            answered_ = true;
            got.erase(0, block_size);
        }
        if (!got.empty()) {
            failure_ = "more than the blocks of the text came back: \"" + escape(got.substr(0, 80)) + "\"";
            return false;
        }
        return pass(blocks * block_size);
    }

    bool pass(std::size_t bytes) {
        answered_ = true;
        if (run_) {
            ++run_->checked_rounds;
            run_->checked_bytes += static_cast<long>(bytes);
        }
        return true;
    }

    // Sends one checked message and reads until it has come back, whole or,
    // where allowed, cut; checks every byte that comes meanwhile.
    bool chat_round(std::size_t length) {
        // At least as long as its own head, which names the length.
        while (checked_message(index_, seq_, length).size() > length) ++length;
        const long seq = seq_++;
        const std::string text = checked_message(index_, seq, length);
        note("sends message " + std::to_string(index_) + "." + std::to_string(seq) + " of " +
             std::to_string(length) + " bytes");
        if (send_by(fd_, text, Clock::now() + wait_limit()) != text.size()) {
            if (!answered_ && allowed_turn_away()) return false;
            failure_ = "could not send message " + std::to_string(seq);
            return false;
        }
        const auto key = std::make_pair(index_, seq);
        const auto deadline = Clock::now() + wait_limit();
        std::string got;
        for (;;) {
            got.clear();
            Got g = read_some(fd_, &got, std::min(deadline, Clock::now() + 250ms));
            if (run_) {
                run_->bytes_received += static_cast<long>(g.bytes);
                run_->checked_bytes += static_cast<long>(g.bytes);
            }
            stream_->feed(got, g.ended);
            publish();
            if (!stream_->error.empty()) {
                failure_ = stream_->error;
                return false;
            }
            auto seen = stream_->seen.find(key);
            if (seen != stream_->seen.end()) {
                const int fd = stream_->sender_fd[key];
                if (own_fd_ >= 0 && fd != own_fd_) {
                    failure_ = "message " + std::to_string(seq) + " came from descriptor " +
                               std::to_string(fd) + ", the ones before from " + std::to_string(own_fd_);
                    return false;
                }
                own_fd_ = fd;
                answered_ = true;
                if (!seen->second) {
                    if (strict_) {
                        failure_ = "message " + std::to_string(seq) + " came back cut short";
                        return false;
                    }
                    ++run_->cut;
                    note("message cut short by a full socket");
                }
                return pass(0);
            }
            // The line relay writes each message once to each client and a full socket
            // takes none of it: lost for this client alone, while the others
            // have it. A message that no checked client got was never relayed.
            if (target_.wire == Wire::chat_line && !strict_ && run_ &&
                run_->relayed_before(key, run_->now_ms() - 2000)) {
                ++run_->cut;
                note("message " + std::to_string(seq) +
                     " lost to a full socket; the other checked clients have it");
                return true;
            }
            if (g.ended) {
                if (unanswered_end(got, true)) return false;
                if (target_.wire == Wire::chat_frame && !strict_ && run_) {
                    // A client that cannot take a whole frame is dropped.
                    ++run_->cut;
                    note("dropped by the server");
                    return false;
                }
                failure_ = "the stream ended before message " + std::to_string(seq) + " came back";
                return false;
            }
            if (Clock::now() >= deadline) {
                failure_ = "message " + std::to_string(seq) + " of " + std::to_string(length) +
                           " bytes did not come back within " + std::to_string(wait_limit().count()) +
                           " ms, to this client nor to any other checked client" + server_end() +
                           "; not yet taken apart: \"" + stream_->pending() + "\"";
                return false;
            }
        }
    }

    // What the kernel shows of the server's end of this connection.
    std::string server_end() const {
        const int port = bound_port(fd_);
        if (port < 0) return "";
        auto end = tcp_socket(target_.port, port);
        auto mine = tcp_socket(port, target_.port);
        const std::string own =
            mine ? "; this client's end holds " + std::to_string(mine->rx_queue) + " bytes unread" : "";
        if (!end) return own + "; the server's end of it is gone";
        return own + "; the server's end of it holds " + std::to_string(end->rx_queue) + " bytes unread, " +
               std::to_string(end->tx_queue) + " unacknowledged, in TCP state " + std::to_string(end->state);
    }

    // Tells the run which checked messages this client has had whole.
    void publish() {
        if (!run_) return;
        for (const auto& key : stream_->whole) run_->relayed(key);
        stream_->whole.clear();
    }

    // Ends the connection: a close, or a half-close after which the server
    // must close too, with nothing but what the format allows before it.
    void finish() {
        if (rng_.chance(50)) return;
        shutdown(fd_, SHUT_WR);
        note("half-closes");
        const auto deadline = Clock::now() + wait_limit();
        std::string got;
        for (;;) {
            std::string more;
            Got g = read_some(fd_, &more, deadline);
            if (run_) run_->bytes_received += static_cast<long>(g.bytes);
            got += more;
            if (stream_ && (target_.wire == Wire::chat_line || target_.wire == Wire::chat_frame)) {
                stream_->feed(more, g.ended);
                if (!stream_->error.empty()) {
                    failure_ = stream_->error;
                    return;
                }
            } else if (!more.empty()) {
                failure_ = "after a half-close, more came: \"" + escape(got.substr(0, 80)) + "\"";
                return;
            }
            if (g.ended) return;
            if (Clock::now() >= deadline) {
                failure_ = "the server did not close within " + std::to_string(wait_limit().count()) +
                           " ms of a half-close";
                return;
            }
        }
    }

    Run* run_ = nullptr;
    const Target& target_;
    std::vector<Address> addresses_;
    int index_;
    Rng rng_;
    std::string who_;
    std::string failure_;
    bool strict_ = false;
    int fd_ = -1;
    int own_fd_ = -1;
    bool answered_ = false;
    long seq_ = 0;
    std::vector<std::size_t> planned_;
    std::optional<Stream> stream_;
};

}  // namespace

Settings settings_from_environment(Millis duration) {
    Settings s;
    s.duration = duration;
    if (const char* seconds = std::getenv("SUITE_SOAK_SECONDS"); seconds && *seconds)
        s.duration = Millis(static_cast<long>(std::atof(seconds) * 1000));
    if (const char* seed = std::getenv("SUITE_SOAK_SEED"); seed && *seed) {
        s.seed = std::strtoull(seed, nullptr, 10);
    } else {
        s.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
    }
    return s;
}

std::string replay(const Settings& settings) {
    const std::string seed = std::to_string(settings.seed);
    return "seed " + seed + " (SUITE_SOAK_SEED=" + seed + " runs it again)";
}

std::string Figures::describe() const {
    std::ostringstream s;
    s << connections << " connections (" << attempts << " attempts), " << bytes_sent << " bytes sent, "
      << bytes_received << " received; hostile actions:";
    for (const auto& [name, count] : actions) s << " " << name << " " << count;
    s << "; checked: " << checked_rounds << " exchanges right, " << checked_bytes << " bytes checked, " << cut
      << " cut or dropped as allowed, " << turned_away
      << " turned away while the server was full; largest burst " << largest_burst
      << " connections; the server's peaks: " << peak_descriptors << " descriptors, " << peak_threads
      << " threads, " << peak_children << " children";
    return s.str();
}

bool without_syn_cookies() {
    if (!isolated()) return true;
    return write_file("/proc/sys/net/ipv4/tcp_syncookies", "0\n") &&
           read_file("/proc/sys/net/ipv4/tcp_syncookies") == "0\n";
}

Outcome run(const Target& target, const Settings& settings) {
    Run run(target, settings);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Checked>> checked;
    for (int i = 0; i < settings.checked; ++i)
        checked.push_back(
            std::make_unique<Checked>(&run, i, Rng(settings.seed, 1000 + static_cast<std::uint64_t>(i))));
    for (int i = 0; i < settings.hostile; ++i) threads.emplace_back(hostile, std::ref(run), i);
    for (auto& c : checked) threads.emplace_back([&c] { c->loop(); });
    Outcome outcome;
    // The server's peaks, looked at every few milliseconds while the clients run.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (target.pid > 0 && !done) {
            const Footprint now = footprint(target.pid);
            outcome.figures.peak_descriptors =
                std::max(outcome.figures.peak_descriptors, static_cast<int>(now.descriptors.size()));
            outcome.figures.peak_threads = std::max(outcome.figures.peak_threads, now.threads);
            outcome.figures.peak_children =
                std::max(outcome.figures.peak_children, static_cast<int>(now.children.size()));
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    watcher.join();

    outcome.figures.attempts = run.attempts;
    outcome.figures.connections = run.connections;
    outcome.figures.bytes_sent = run.bytes_sent;
    outcome.figures.bytes_received = run.bytes_received;
    outcome.figures.checked_rounds = run.checked_rounds;
    outcome.figures.checked_bytes = run.checked_bytes;
    outcome.figures.cut = run.cut;
    outcome.figures.turned_away = run.turned_away;
    outcome.figures.actions = run.actions;
    outcome.figures.largest_burst = run.largest_burst;
    outcome.failures = run.failures;
    return outcome;
}

std::string serve_one(const Target& target) {
    Checked client(target, Rng(0, 0));
    return client.last_client();
}

std::string Footprint::describe() const {
    std::ostringstream s;
    s << descriptors.size() << " descriptors (";
    for (std::size_t i = 0; i < descriptors.size(); ++i) s << (i ? " " : "") << descriptors[i];
    s << "), " << threads << " threads, " << children.size() << " children, " << memory_kib << " KiB";
    return s.str();
}

Footprint footprint(pid_t pid) {
    // A read of /proc fails while a child or thread ends under it (the
    // C++ library turns the read's ESRCH into an exception): read again.
    for (int tries = 0;; ++tries) {
        try {
            Footprint f;
            f.descriptors = descriptors(pid);
            f.threads = thread_count(pid);
            f.children = children(pid);
            f.memory_kib = resident_kib(pid);
            return f;
        } catch (const std::exception&) {
            if (tries == 100) throw;
        }
    }
}

namespace {

// ThreadSanitizer's runtime starts a thread of its own in a program, the
// first time it needs it, not when the program starts its first thread: the
// server may have it after the soak and not before.
#if defined(__SANITIZE_THREAD__)
constexpr int sanitizer_threads = 1;
#else
constexpr int sanitizer_threads = 0;
#endif

// What the kernel shows of the server's TCP sockets and of their peers' ends.
std::string sockets_held(pid_t pid) {
    const std::map<long, int> by_inode = socket_descriptors(pid);
    const std::vector<TcpSocket> all = tcp_sockets();
    std::string s;
    for (const TcpSocket& t : all) {
        auto fd = by_inode.find(t.inode);
        if (fd == by_inode.end() || t.state == TCP_LISTEN) continue;
        auto peer = std::find_if(all.begin(), all.end(), [&](const TcpSocket& o) {
            return o.local_port == t.remote_port && o.remote_port == t.local_port;
        });
        s += "; descriptor " + std::to_string(fd->second) + ": TCP state " + std::to_string(t.state) +
             " from port " + std::to_string(t.local_port) + " to " + std::to_string(t.remote_port) + ", " +
             std::to_string(t.rx_queue) + " bytes unread, " + std::to_string(t.tx_queue) +
             " unacknowledged, " +
             (peer != all.end() ? "its peer's end in state " + std::to_string(peer->state)
                                : "no peer's end in the tables");
    }
    return s;
}

}  // namespace

std::string settle(pid_t pid, const Footprint& before, long memory_growth_kib, Millis limit) {
    Footprint now;
    int zombies = 0;
    const bool back = eventually(
        [&] {
            now = footprint(pid);
            zombies = 0;
            try {
                for (pid_t kid : now.children) zombies += process_state(kid) == 'Z' ? 1 : 0;
            } catch (const std::exception&) {
                return false;  // a child ended while it was looked at
            }
            const int more_threads = now.threads - before.threads;
            return now.descriptors == before.descriptors && more_threads >= 0 &&
                   more_threads <= sanitizer_threads && now.children.size() == before.children.size() &&
                   zombies == 0;
        },
        limit);
    if (process_state(pid) == 0 || process_state(pid) == 'Z') return "the server is gone";
    std::string problems;
    if (!back)
        problems = "not back to what it held before within " + std::to_string(limit.count()) +
                   " ms: before " + before.describe() + "; now " + now.describe() + ", " +
                   std::to_string(zombies) + " zombies" + sockets_held(pid);
    if (now.memory_kib > before.memory_kib + memory_growth_kib)
        problems += (problems.empty() ? "" : "; ") + std::string("its memory grew from ") +
                    std::to_string(before.memory_kib) + " KiB to " + std::to_string(now.memory_kib) +
                    " KiB, more than the " + std::to_string(memory_growth_kib) + " KiB allowed";
    return problems;
}

std::vector<std::string> unexpected_lines(const std::string& text, const std::vector<std::string>& allowed) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool ok = std::any_of(allowed.begin(), allowed.end(),
                              [&](const std::string& a) { return line.rfind(a, 0) == 0; });
        if (!ok) found.push_back(line);
    }
    return found;
}

}  // namespace suite::chaos
