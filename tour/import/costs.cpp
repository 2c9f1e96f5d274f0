#include <algorithm>
#include <cstdlib>
#include <set>

#include "calls.hpp"
#include "import/lines.hpp"

namespace tour {
namespace importer {

using namespace trace;

namespace {

// Whether the call begins a round: `head` names the call ("read"), perhaps
// on one descriptor ("read 0"), or several calls ("read|accept").
bool matches_head(const Call& c, const std::string& head) {
    if (const size_t bar = head.find('|'); bar != std::string::npos)
        return matches_head(c, head.substr(0, bar)) || matches_head(c, head.substr(bar + 1));
    const size_t space = head.find(' ');
    if (space == std::string::npos)
        return c.name == head;
    return c.name == head.substr(0, space) && arg(c, 0) == head.substr(space + 1);
}

bool brought_bytes(const Call& c) {
    return suite::calls::reads(c.name) && c.ok() && c.number() > 0;
}

// The first round of the thread `worker` of the unit's process that did one
// unit's work, and one that the C library's first-time work (stdio setting
// up its buffer) left alone if there is such a round; none when it
// completed no round.
std::vector<size_t> first_round(const Unit& u, int worker, const std::vector<Call>& calls, const People& people,
                                const std::vector<bool>& model) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind != Call::syscall) continue;
        const Actor& a = people.actors.at(calls[i].tid);
        if (a.child == u.child && a.worker == worker) mine.push_back(i);
    }
    std::vector<size_t> first;
    for (size_t k = 0; k < mine.size(); ++k) {
        if (!matches_head(calls[mine[k]], u.head) || !model[mine[k]]) continue;
        size_t end = k + 1;
        while (end < mine.size() && !(matches_head(calls[mine[end]], u.head) && model[mine[end]])) ++end;
        if (end == mine.size()) break;  // the last round never ended
        int reads = 0;
        bool plain = true;
        for (size_t j = k; j < end; ++j) {
            reads += brought_bytes(calls[mine[j]]) ? 1 : 0;
            plain = plain && model[mine[j]];
        }
        if (u.needs_bytes && reads == 0) continue;
        std::vector<size_t> round(mine.begin() + static_cast<long>(k),
                                  mine.begin() + static_cast<long>(end));
        if (plain) return round;
        if (first.empty()) first = round;
    }
    return first;
}

}  // namespace

// The calls of one unit, by index into the trace's calls.
std::vector<size_t> unit_calls(const Unit& u, const std::vector<Call>& calls, const People& people,
                               const std::vector<bool>& model) {
    std::vector<size_t> picked;
    if (u.kind == Unit::whole) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].returned()) picked.push_back(i);
        return picked;
    }
    if (u.kind == Unit::round) {
        if (auto round = first_round(u, u.worker, calls, people, model); !round.empty() || u.worker == 0)
            return round;
        // A worker that completed no round (another held the lock all along)
        // gives way to the process's other workers, in the order they began.
        std::set<int> others;
        for (const auto& [tid, a] : people.actors)
            if (a.child == u.child && a.worker > 0 && a.worker != u.worker) others.insert(a.worker);
        for (int worker : others)
            if (auto round = first_round(u, worker, calls, people, model); !round.empty()) return round;
        return {};
    }
    if (u.kind == Unit::connection) {
        // The first new process or thread that serves a connection: all its
        // calls, and its creator's accept of the connection, the clone that
        // made it and the creator's later calls on that descriptor.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!creates(calls[i])) continue;
            const auto kid = static_cast<pid_t>(calls[i].number());
            const pid_t parent = calls[i].tid;
            std::string fd;
            for (size_t j = i; j-- > 0;)
                if (calls[j].tid == parent && (calls[j].name == "accept" || calls[j].name == "accept4") &&
                    calls[j].ok()) {
                    fd = calls[j].result;
                    picked.push_back(j);
                    break;
                }
            if (fd.empty()) continue;
            picked.push_back(i);
            bool closed = false;  // the creator's copy of the connection; the number may come again later
            for (size_t j = i + 1; j < calls.size(); ++j) {
                if (calls[j].kind != Call::syscall || !calls[j].returned()) continue;
                const bool copy =
                    !closed && calls[j].tid == parent && arg(calls[j], 0) == fd && calls[j].name == "close";
                closed = closed || copy;
                if (calls[j].tid == kid || copy) picked.push_back(j);
            }
            std::sort(picked.begin(), picked.end());
            return picked;
        }
        return picked;
    }
    // The start signal: the broadcast, and each thread's futex calls from it
    // until the thread does something else.
    size_t broadcast = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "futex" && arg(calls[i], 2) == "2147483647" && calls[i].ok()) {
            broadcast = i;
            break;
        }
    if (broadcast == calls.size()) return picked;
    const std::string cond = arg(calls[broadcast], 0);
    std::set<pid_t> done{calls[broadcast].tid};
    std::set<std::string> words{cond};
    picked.push_back(broadcast);
    // The mutex is the word that the first thread to wait after the broadcast waits on.
    for (size_t i = broadcast + 1; i < calls.size(); ++i)
        if (calls[i].name == "futex" && arg(calls[i], 0) != cond &&
            futex_op(calls[i]).find("BITSET") == std::string::npos) {
            words.insert(arg(calls[i], 0));
            break;
        }
    for (const auto& [tid, actor] : people.actors) {
        if (done.count(tid)) continue;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].tid != tid || calls[i].kind != Call::syscall) continue;
            const bool ours = calls[i].name == "futex" && words.count(arg(calls[i], 0));
            if (calls[i].end() < calls[broadcast].start) continue;
            if (!ours) break;
            if (calls[i].returned()) picked.push_back(i);
        }
    }
    // The broadcaster's own unlock, if it had to wake a waiter.
    for (size_t i = broadcast + 1; i < calls.size(); ++i) {
        if (calls[i].tid != calls[broadcast].tid) continue;
        if (calls[i].name == "futex" && words.count(arg(calls[i], 0)) && calls[i].returned())
            picked.push_back(i);
        break;
    }
    std::sort(picked.begin(), picked.end());
    return picked;
}

// "one message to two clients: 4 system calls, NAME: 1 sigwaitinfo, 1 read, 2 write", where
// NAME is the program that made them.
std::string unit_line(const Unit& u, const std::vector<size_t>& picked, const std::vector<Call>& calls,
                      const People& people, const std::vector<bool>& model) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, long>>>> by_actor;
    std::map<std::string, long> library;
    long total = 0;
    for (size_t i : picked) {
        const Call& c = calls[i];
        if (!c.returned()) continue;
        ++total;
        if (!model[i]) {
            ++library[c.name];
            continue;
        }
        const std::string who = people.who(c.tid, c.start);
        auto a =
            std::find_if(by_actor.begin(), by_actor.end(), [&](const auto& p) { return p.first == who; });
        if (a == by_actor.end()) {
            by_actor.push_back({who, {}});
            a = by_actor.end() - 1;
        }
        std::string name = known_name(c);
        auto n =
            std::find_if(a->second.begin(), a->second.end(), [&](const auto& p) { return p.first == name; });
        if (n == a->second.end())
            a->second.push_back({name, 1});
        else
            ++n->second;
    }
    if (total == 0) return "";
    long once = 0;
    if (u.kind == Unit::round && !library.empty()) {
        // No round went without the C library's calls, so this is the
        // process's first: what stdio did then, it does once, and it is shown apart.
        for (const auto& [name, count] : library) once += count;
        total -= once;
    }
    std::string s = "cost: " + u.what + ": " + grouped(total) + " system call" + (total == 1 ? "" : "s");
    for (size_t k = 0; k < by_actor.size(); ++k) {
        s += "; " + by_actor[k].first + ": ";
        for (size_t j = 0; j < by_actor[k].second.size(); ++j)
            s += std::string(j ? ", " : "") + grouped(by_actor[k].second[j].second) + " " +
                 by_actor[k].second[j].first;
    }
    if (once > 0) {
        s += "; only on a process's first, " + grouped(once) + " more, the C library's (" + most_counted(library) +
             ")" + (library.count("newfstatat") ? " as stdio sets up stdout's buffer" : "");
    } else if (!library.empty()) {
        long n = 0;
        for (const auto& [name, count] : library) n += count;
        s += std::string(u.kind == Unit::whole ? "; the loader and the C library: " : "; the C library: ") +
             grouped(n) + " (" + most_counted(library) + ")";
    }
    return s;
}

}  // namespace importer

Unit round_unit(const std::string& what, int child, int worker, const std::string& head, bool needs_bytes) {
    return {what, Unit::round, child, worker, head, needs_bytes};
}

Unit other_unit(const std::string& what, Unit::Kind kind) {
    return {what, kind, 0, 0, "", false};
}

Unit startup_unit(const std::string& until) {
    return {"its own start-up", Unit::startup, 0, 0, until, false};
}

}  // namespace tour
