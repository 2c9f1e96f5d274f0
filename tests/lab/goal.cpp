// lab_goal CHECK: measures whether a copy of a program meets the goal of
// one of the lab's exercises, on the build that SUITE_PROGRAM_DIR names
// (the grader's). It prints one line, what it measured and what that means,
// and ends with 0 when the goal is met, 1 when it is not, 2 when it could
// not measure. Each check runs in a network namespace of its own, so that
// checks of servers on the same port can run side by side.
//
//   ricochet-sleeps   little processor time with two idle clients connected
//   rebound-pool      the same number of threads before, during and after 40 clients,
//                     and two clients served at once
//   resound-reaps     SIGCHLD caught, not ignored, and no zombie after the clients end
//   palaver-queues    a client that stops reading keeps every frame sent meanwhile
//   parley-survives   a client that resets its connection while messages go out to it
//                     costs parley nothing
//   canyon-forks      a second client served while the first stays connected, no zombie left
//   freewheel-atomic  the counter stepped by one indivisible read-modify-write, no lock taken

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using suite::Connection;
using suite::Process;

struct Verdict {
    bool met = false;
    std::string said;  // what was measured, and what it means
};

std::string plural(int n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One send and the first `size` bytes back within `limit`: whether they came.
bool echoed(Connection& c, const std::string& text, size_t size, suite::Millis limit) {
    if (!c.send(text)) return false;
    return c.read_up_to(size, limit).data.size() == size;
}

// The threads of a server that has settled: the same count twice, 200 ms apart.
int settled_threads(pid_t pid) {
    int now = suite::thread_count(pid);
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(200ms);
        const int next = suite::thread_count(pid);
        if (next == now) break;
        now = next;
    }
    return now;
}

// A process's processor seconds and the moment they were read: the
// middle of two clock readings around it, taken again (up to 20 times)
// while more than 2 ms passed between them.
struct Reading {
    double cpu;
    std::chrono::steady_clock::time_point at;
};

Reading read_at_once(pid_t pid) {
    Reading r{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        r.cpu = suite::cpu_seconds(pid);
        const auto end = std::chrono::steady_clock::now();
        r.at = start + (end - start) / 2;
        if (end - start <= 2ms) break;
    }
    return r;
}

Verdict ricochet_sleeps() {
    constexpr int port = 4100;
    Process ricochet("ricochet", suite::arguments({std::to_string(port)}));
    if (!suite::wait_listening(port))
        return {false, "ricochet did not listen on port " + std::to_string(port)};
    Connection a = Connection::open(port), b = Connection::open(port);
    if (!echoed(a, "a\n", 1024, 5s) || !echoed(b, "b\n", 1024, 5s))
        return {false, "ricochet did not echo two clients' first lines"};
    // Its share of one processor over an interval of about a second: the
    // processor seconds it used against the wall seconds that passed
    // between the same two readings, so that a wake-up that comes late
    // lengthens both.
    const Reading before = read_at_once(ricochet.pid());
    std::this_thread::sleep_for(1s);
    const Reading after = read_at_once(ricochet.pid());
    const double used = after.cpu - before.cpu;
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    const bool sleeps = used < 0.05 * wall;
    char line[200];
    std::snprintf(line, sizeof line,
                  "ricochet used %.2f s of processor time in %.2f s with two idle clients connected: it %s",
                  used, wall, sleeps ? "sleeps" : "spins");
    return {sleeps, line};
}

Verdict rebound_pool() {
    Process rebound("rebound");
    if (!suite::wait_listening(suite::chat_port)) return {false, "rebound did not listen on port 3600"};
    const int before = settled_threads(rebound.pid());
    std::vector<Connection> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(Connection::open(suite::chat_port));
    // Two clients served at once: the second is echoed while the first stays connected.
    const bool first = echoed(clients[0], "client 1\n", 9, 5s);
    const bool second = echoed(clients[1], "client 2\n", 9, 5s);
    const int during = settled_threads(rebound.pid());
    clients.clear();
    suite::eventually([&] { return suite::thread_count(rebound.pid()) == before; }, 3s);
    const int after = suite::thread_count(rebound.pid());
    const std::string counts = "rebound ran " + plural(before, "thread", "threads") + " before, " +
                               std::to_string(during) + " while 40 clients were connected and " +
                               std::to_string(after) + " after they left";
    if (before != during || during != after) return {false, counts + ": not a fixed pool"};
    if (!first) return {false, counts + ", but client 1 got no echo within 5 s"};
    if (!second)
        return {false, counts +
                           ", but client 2 got no echo within 5 s while client 1 stayed connected: "
                           "the pool serves one client at a time"};
    return {true, counts + ": a fixed pool, serving two clients at once"};
}

Verdict resound_reaps() {
    constexpr int clients = 3;
    Process resound("resound");
    if (!suite::wait_listening(suite::chat_port)) return {false, "resound did not listen on port 3600"};
    for (int i = 0; i < clients; ++i) {
        Connection c = Connection::open(suite::chat_port);
        if (!echoed(c, "hello\n", 6, 5s))
            return {false, "resound did not echo client " + std::to_string(i + 1)};
    }
    // Each child ends once its client has gone; what is left of it is the parent's to reap.
    auto alive = [&] {
        int n = 0;
        for (pid_t child : suite::children(resound.pid())) n += suite::process_state(child) != 'Z' ? 1 : 0;
        return n;
    };
    suite::eventually([&] { return alive() == 0; }, 5s);
    suite::eventually([&] { return suite::zombie_children(resound.pid()) == 0; }, 2s);
    const int zombies = suite::zombie_children(resound.pid());
    const std::string status = "/proc/" + std::to_string(resound.pid()) + "/status";
    const bool caught = suite::catches_signal(resound.pid(), SIGCHLD),
               ignored = suite::ignores_signal(resound.pid(), SIGCHLD);
    const std::string left = zombies == 0
                                 ? "no zombie was left"
                                 : plural(zombies, "child was", "children were") + " left as zombies";
    const std::string after = " after " + std::to_string(clients) + " clients ended";
    if (ignored)
        return {false, "resound ignores SIGCHLD (SigIgn in " + status +
                           "): the kernel reaps its children, not resound"};
    if (!caught)
        return {false, "resound neither catches nor ignores SIGCHLD (" + status + "), and " + left + after};
    if (zombies != 0)
        return {false, "resound catches SIGCHLD (SigCgt in " + status + "), but " + left + after};
    return {true,
            "resound catches SIGCHLD (SigCgt in " + status + ") and does not ignore it; " + left + after};
}

Verdict palaver_queues() {
    constexpr size_t frame = 1048;
    constexpr int beyond = 32;   // frames sent once the slow client's socket is full: half a queue of 64
    constexpr int most = 20000;  // frames sent at most before that
    Process palaver("palaver");
    if (!suite::wait_listening(suite::chat_port)) return {false, "palaver did not listen on port 3600"};
    const std::vector<int> before = suite::descriptors(palaver.pid());
    // The client that stops reading takes as little as it can into its socket.
    Connection silent = Connection::try_open(suite::chat_port, "127.0.0.1", 1);
    if (silent.fd() < 0) return {false, "cannot connect to palaver"};
    const int silent_fd = suite::new_descriptor(palaver.pid(), before);
    if (silent_fd < 0) return {false, "palaver did not accept the client"};
    Connection a = Connection::open(suite::chat_port);
    // Frames go out until palaver's socket to the slow client stops taking
    // more (its queue the same after 8 frames more), then `beyond` more.
    std::string stream;
    long queued = -1;
    int full_at = -1, sent = 0;
    for (; sent < most && (full_at < 0 || sent < full_at + beyond); ++sent) {
        if (!suite::holds(palaver.pid(), silent_fd)) break;
        if (!a.send("message " + std::to_string(sent) + "\n")) return {false, "palaver closed the sender"};
        const suite::Received got = a.read_up_to(frame, 5s);
        if (got.data.size() != frame)
            return {false, "the sender got no frame for its message " + std::to_string(sent) +
                               " within 5 s while a client did not read: it was stalled"};
        stream += got.data;
        // The socket tables are read every 8 frames: each read walks the
        // whole system's table.
        if (full_at >= 0 || sent % 8 != 7) continue;
        const auto socket = suite::tcp_socket(suite::chat_port, silent.local_port());
        const long now = socket ? socket->tx_queue : -1;
        if (now == queued) full_at = sent;
        queued = now;
    }
    const bool kept = suite::holds(palaver.pid(), silent_fd);
    const suite::Received got = silent.read_up_to(stream.size(), 10s);
    const int whole = static_cast<int>(got.data.size() / frame);
    const std::string full =
        full_at < 0 ? "" : " (its socket full from frame " + std::to_string(full_at + 1) + " on)";
    const std::string told = "a client that did not read while " + std::to_string(sent) + " frames went out" +
                             full + " got " + std::to_string(whole) + " of them once it read";
    if (got.data == stream && kept) return {true, told + ", in order: palaver kept them for it"};
    if (!kept) return {false, told + ", then its connection ended: palaver dropped it"};
    if (stream.compare(0, got.data.size(), got.data) != 0)
        return {false, told + ", not in the order they were sent"};
    return {false, told};
}

Verdict parley_survives() {
    Process parley("parley");
    if (!suite::wait_listening(suite::chat_port)) return {false, "parley did not listen on port 3600"};
    // Each client taken in before the next comes: parley holds a descriptor more.
    suite::wait_waiting_for_event(parley.pid(), 5s);
    auto join = [&] {
        const std::vector<int> before = suite::descriptors(parley.pid());
        Connection client = Connection::open(suite::chat_port);
        suite::new_descriptor(parley.pid(), before, 5s);
        suite::wait_waiting_for_event(parley.pid(), 5s);
        return client;
    };
    Connection a = join();
    Connection gone = join();
    Connection c = join();
    // Every one of the three taken in: each gets the relay of a first line.
    if (!a.send("hello\n")) return {false, "parley closed A"};
    for (Connection* client : {&a, &gone, &c})
        if (client->read_up_to(1, 5s).data.empty())
            return {false, "parley relayed nothing of A's first line"};
    for (Connection* client : {&a, &gone, &c}) client->read_until_quiet(100ms, 2s);
    // Stopped, so that two messages go out to the client only after it has
    // reset its connection: the first write to it fails, the second raises SIGPIPE.
    const int gone_port = gone.local_port();
    if (!suite::suspend(parley.pid())) return {false, "parley could not be stopped"};
    a.send("from a\n");
    suite::wait_unread(suite::chat_port, a.local_port(), 7, false, 5s);
    c.send("from c\n");
    suite::wait_unread(suite::chat_port, c.local_port(), 7, false, 5s);
    gone.reset();
    suite::wait_gone(suite::chat_port, gone_port, 5s);
    suite::resume(parley.pid());
    const bool relays = a.read_up_to(1, 5s).data.size() == 1;
    a.read_until_quiet(100ms, 2s);
    const bool again = parley.running() && a.send("still there\n") && a.read_up_to(1, 5s).data.size() == 1;
    // A parley that relays nothing more may be one that a signal is ending.
    const auto exit = relays && again ? parley.wait_exit(0ms) : parley.wait_exit(2s);
    if (exit)
        return {false, "parley " + exit->describe() +
                           " when messages went out to a client that had reset its connection"};
    if (!relays || !again)
        return {false, "parley runs but relays nothing after a client reset its connection"};
    return {true,
            "two messages went out to a client that had reset its connection: parley went on relaying them "
            "to A, and A's next line too"};
}

Verdict canyon_forks() {
    constexpr int port = 4200;
    Process canyon("canyon", suite::arguments({std::to_string(port)}));
    if (!suite::wait_listening(port)) return {false, "canyon did not listen on port " + std::to_string(port)};
    int zombies = 0;
    bool second = false;
    size_t serving = 0;  // child processes while both clients are connected
    {
        Connection a = Connection::open(port, "::1");
        if (!echoed(a, "A\n", 1024, 5s)) return {false, "canyon did not echo client A"};
        Connection b = Connection::open(port, "::1");
        second = echoed(b, "B\n", 1024, 3s);
        serving = suite::children(canyon.pid()).size();
    }
    suite::eventually(
        [&] { return suite::zombie_children(canyon.pid()) == 0 && suite::children(canyon.pid()).empty(); },
        3s);
    zombies = suite::zombie_children(canyon.pid());
    if (!second)
        return {false,
                "B got no frame within 3 s while A stayed connected: canyon serves one client at a time"};
    if (serving < 2)
        return {false, "canyon served B while A stayed connected, but with " +
                           plural(static_cast<int>(serving), "child process", "child processes") +
                           " for the two: each connection is not in a child of its own"};
    if (zombies != 0)
        return {false, "canyon served B while A stayed connected, but " +
                           plural(zombies, "child was", "children were") +
                           " left as zombies after both ended"};
    return {true, "canyon served B while A stayed connected, and no zombie was left after both ended"};
}

// The program's own machine code, read with objdump: a locked or exclusive
// read-modify-write instruction, and whether it calls a mutex's lock.
Verdict freewheel_atomic() {
    const std::string path = suite::program_path("freewheel");
    std::string code;
    if (suite::run_command({"objdump", "-d", "--no-show-raw-insn", path}, &code) != 0)
        return {false, "objdump could not read " + path};
    static const std::regex rmw(R"(\b(lock\s+(xadd|add|inc|sub|cmpxchg)|ldadd\w*|ldaxr|stlxr|casal?)\b)");
    const bool indivisible = std::regex_search(code, rmw);
    const bool locks = code.find("<pthread_mutex_lock") != std::string::npos ||
                       code.find("<pthread_spin_lock") != std::string::npos;
    if (locks) return {false, "freewheel calls pthread_mutex_lock: its step takes a lock"};
    if (!indivisible)
        return {false,
                "freewheel's code holds no indivisible read-modify-write: its step is a load and a store"};
    return {true, "freewheel steps its counter with an indivisible read-modify-write and takes no lock"};
}

const std::map<std::string, std::function<Verdict()>> checks = {
    {"ricochet-sleeps", ricochet_sleeps},   {"rebound-pool", rebound_pool},
    {"resound-reaps", resound_reaps},       {"palaver-queues", palaver_queues},
    {"parley-survives", parley_survives},   {"canyon-forks", canyon_forks},
    {"freewheel-atomic", freewheel_atomic},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !checks.contains(argv[1])) {
        std::fprintf(stderr, "usage: lab_goal CHECK, one of:");
        for (const auto& [name, check] : checks) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        suite::isolate_network();
        const Verdict v = checks.at(argv[1])();
        std::printf("%s\n", v.said.c_str());
        return v.met ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("could not measure: %s\n", e.what());
        return 2;
    }
}
