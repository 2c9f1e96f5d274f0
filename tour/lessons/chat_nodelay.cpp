#include "lessons/chat_nodelay.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "lessons/scenes.hpp"
#include "proc.hpp"

namespace tour {

// Ten clients take turns, fifty lines in all, each relayed to all ten; for
// each of the 500 deliveries, the time from the line's send to the relayed
// message's arrival. A client that only listens delays its acknowledgement,
// and with Nagle's algorithm the next small message to it waits for that.
void chat_nodelay(Run& r) {
    Transcript& t = r.t;
    constexpr int crowd = 10, turns = 50;
    const std::string& program = r.guard.program;
    const bool framed = program == "palaver";
    Program server(t, r.settings, program);
    if (!wait_until_listening(t, server, suite::chat_port)) return;
    auto known = suite::descriptors(server.pid());
    // Too many to show one by one: the tour's own sockets, summed up.
    std::vector<suite::Connection> clients;
    std::vector<int> fds;
    for (int i = 0; i < crowd; ++i) {
        clients.push_back(suite::Connection::open(suite::chat_port));
        fds.push_back(suite::new_descriptor(server.pid(), known, suite::patience(5s)));
        known.push_back(fds.back());
    }
    t.sync();
    t.event(std::to_string(crowd) + " clients connect, " + program + "'s descriptors " +
            std::to_string(fds.front()) + " to " + std::to_string(fds.back()) + "; they take turns, " +
            std::to_string(turns) + " lines in all, each relayed to all of them");
    std::vector<double> ms;
    int whole_turns_held = 0;  // turns of which every delivery took over 20 ms
    bool lost = false;
    for (int turn = 0; turn < turns && !lost; ++turn) {
        const int from = turn % crowd;
        const std::string line = "turn " + std::to_string(turn + 1) + "\n";
        const std::string text = framed ? "user(" + std::to_string(fds[from]) + ") " + line
                                        : "user name (" + std::to_string(fds[from]) + ") " + line;
        const std::string message = framed ? padded(text, 1048) : text;
        const auto sent = Clock::now();
        clients[from].send(line);
        std::vector<pollfd> waiting;
        for (auto& c : clients) waiting.push_back({c.fd(), POLLIN, 0});
        std::vector<std::string> got(crowd);
        const size_t before = ms.size();
        for (int left = crowd; left > 0 && !lost;) {
            if (poll(waiting.data(), waiting.size(), 2000) <= 0) lost = true;
            for (int i = 0; i < crowd; ++i) {
                if (waiting[i].fd < 0 || !(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                got[i] += clients[i].read_some(message.size() - got[i].size(), 0ms).data;
                if (got[i].size() < message.size()) continue;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                lost = lost || got[i] != message;
                waiting[i].fd = -1;
                --left;
            }
        }
        whole_turns_held += !lost && std::all_of(ms.begin() + static_cast<long>(before), ms.end(),
                                                 [](double m) { return m > 20.0; });
    }
    if (!t.check(!lost, "every relayed message comes, whole, within 2 s")) return;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    int slow = 0, held = 0;  // over 5 ms; over 20 ms, which only a delayed acknowledgement takes (40 ms)
    for (double m : ms) {
        sum += m;
        slow += m > 5.0 ? 1 : 0;
        held += m > 20.0 ? 1 : 0;
    }
    const double p99 = ms[(ms.size() * 99 + 99) / 100 - 1];
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu deliveries: mean %.2f ms, p99 %.2f ms, slowest %.2f ms; %d over 5 ms, %d over 20 ms",
                  ms.size(), sum / static_cast<double>(ms.size()), p99, ms.back(), slow, held);
    t.sync();
    t.event(text);
    r.seen = text;
    // A busy machine may hold a whole turn back, every delivery of it late
    // alike. An acknowledgement that a client delays holds back only the
    // messages to clients that only listen: never the one to the sender,
    // whose line carried its acknowledgement. So a turn held whole is the
    // machine's, and its deliveries do not count as held.
    if (whole_turns_held > 0)
        t.aside(std::to_string(whole_turns_held) + " turn" + (whole_turns_held == 1 ? " was" : "s were") +
                " held back whole, the sender's own delivery too: the machine's, not an acknowledgement's");
    r.fault = held - whole_turns_held * crowd >= 5 && p99 > 5.0;
    if (r.fault)
        t.aside(
            "a message to a client that has not yet acknowledged the one before waits, up to 40 ms, "
            "for that acknowledgement, which a client that only listens delays");
    for (int i = 0; i < crowd; ++i) {
        clients[i].close();
        waited(t, suite::wait_closed(server.pid(), fds[i], suite::patience(5s)),
               program + " closes descriptor " + std::to_string(fds[i]));
    }
    end_by_interrupt(t, server);
}

Guard nagle_kept(Guard g) {
    g.way = Way::preload;
    g.how =
        "the benchmark's preload library keeps Nagle's algorithm on every connection the program "
        "accepts and passes over its setsockopt; ten clients take turns";
    g.library = "bench_nodelay.so";
    g.preload = {"BENCH_NODELAY=0"};
    g.scene = chat_nodelay;
    g.survives = "no message waits for a delayed acknowledgement: none takes over 20 ms";
    return g;
}

}  // namespace tour
