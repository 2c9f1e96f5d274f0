#include "events/facts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "calls.hpp"

namespace tour {

namespace {

// The port of a socket address as strace shows it: "sin_port=htons(3600)".
int port_of(const std::string& address) {
    const size_t at = address.find("port=htons(");
    return at == std::string::npos ? 0 : std::atoi(address.c_str() + at + 11);
}

// A connected socket's own ports, from what strace says the descriptor is:
// "TCP:[127.0.0.1:3600->127.0.0.1:40000]", "TCPv6:[[::1]:3603->[::1]:40000]".
// False for anything else: a listener, a file, a descriptor it did not name.
bool ports_of(const std::string& what, int& local, int& peer) {
    const size_t arrow = what.find("->"), close = what.rfind(']');
    if (what.rfind("TCP", 0) != 0 || arrow == std::string::npos || close == std::string::npos) return false;
    const size_t mine = what.rfind(':', arrow), theirs = what.rfind(':', close);
    if (mine == std::string::npos || theirs == std::string::npos || theirs < arrow) return false;
    local = std::atoi(what.c_str() + mine + 1);
    peer = std::atoi(what.c_str() + theirs + 1);
    return local > 0 && peer > 0;
}

bool ports_of(const TracedCall& c, long fd, int& local, int& peer) {
    const auto what = c.ends.find(fd);
    return what != c.ends.end() && ports_of(what->second, local, peer);
}

long number(const TracedCall& c) {
    return std::strtol(c.result.c_str(), nullptr, 0);
}

bool ok(const TracedCall& c) {
    return c.kind == TracedCall::syscall && c.returned && c.error.empty() && c.result != "-1" &&
           c.result != "?";
}

long descriptor(const TracedCall& c) {
    return c.args.empty() ? -1 : std::strtol(c.args[0].c_str(), nullptr, 10);
}

// A connected socket of a process: which connection, and on which side.
struct End {
    std::string stream;
    bool server = true;
};

// What each process holds: its listening sockets' ports and its connections, by descriptor.
struct Descriptors {
    std::map<long, int> listening;
    std::map<long, End> connections;
};

Fact fact_of(Fact::Kind kind, const TracedCall& c) {
    Fact f{kind, c.begin, c.end};
    f.pid = c.process;
    f.tid = c.tid;
    f.who = c.who;
    f.name = c.name;
    f.text = c.text;
    return f;
}

using suite::calls::reads;
using suite::calls::writes;

// The bytes that a read or write moved; strace may have cut a long buffer.
std::string moved(const TracedCall& c) {
    std::string bytes = c.bytes;
    bytes.resize(static_cast<size_t>(std::max(0L, number(c))), '?');
    return bytes;
}

// The connections' bytes as the processes moved them, descriptors followed
// through accept, fork, dup and close.
// A connection is known by the socket's own endpoints wherever strace names
// them (an accept that asks for no address, a descriptor a worker or a
// super-server's child was given), else by what accept and connect show.
void transfers(const std::vector<TracedCall>& calls, std::vector<Fact>& out) {
    std::map<pid_t, Descriptors> held;
    int connects = 0;
    std::set<int> listened;  // every port a traced process bound
    for (const auto& c : calls)
        if (ok(c) && c.name == "bind") listened.insert(port_of(c.args.size() > 1 ? c.args[1] : ""));
    // A client's connection named for now by its server's port alone gets
    // its own port's name once a call shows its endpoints.
    auto rename = [&](const std::string& from, const std::string& to) {
        for (auto& [pid, d] : held)
            for (auto& [fd, end] : d.connections)
                if (end.stream == from) end.stream = to;
        for (auto& f : out)
            if (f.stream == from) f.stream = to;
    };
    for (const auto& c : calls) {
        if (!ok(c)) continue;
        Descriptors& d = held[c.process];
        const long fd = descriptor(c);
        if (c.made && !c.thread) {
            held[c.made] = d;
        } else if (c.name == "bind") {
            d.listening[fd] = port_of(c.args.size() > 1 ? c.args[1] : "");
        } else if (c.name == "accept" || c.name == "accept4") {
            const auto listening = d.listening.find(fd);
            int local = 0, peer = 0;
            const std::string stream =
                ports_of(c, number(c), local, peer)
                    ? stream_name(local, peer)
                    : stream_name(listening == d.listening.end() ? 0 : listening->second,
                                  port_of(c.args.size() > 1 ? c.args[1] : ""));
            d.connections[number(c)] = {stream, true};
            Fact f = fact_of(Fact::accepted, c);
            f.stream = stream;
            out.push_back(std::move(f));
        } else if (c.name == "connect") {
            // Its own port is not in the trace: the connection is found by its server's side.
            const std::string stream = stream_name(port_of(c.args.size() > 1 ? c.args[1] : ""), 0) + "?" +
                                       std::to_string(c.tid) + "." + std::to_string(++connects);
            d.connections[fd] = {stream, false};
            Fact f = fact_of(Fact::connected, c);
            f.stream = stream;
            out.push_back(std::move(f));
        } else if (c.name == "dup" || c.name == "dup2" || c.name == "dup3") {
            const auto from = d.connections.find(fd);
            if (from != d.connections.end())
                d.connections[number(c)] = from->second;
            else
                d.connections.erase(number(c));
        } else if (c.name == "close") {
            d.connections.erase(fd);
            d.listening.erase(fd);
        } else if (reads(c.name) || writes(c.name)) {
            auto end = d.connections.find(fd);
            int local = 0, peer = 0;
            if (ports_of(c, fd, local, peer)) {
                // The side that bound its port is the server's; with neither
                // bound in the trace, the lower port (a client's is an
                // ephemeral one, from the top of the range).
                const bool server = listened.count(local) || (!listened.count(peer) && local < peer);
                const std::string stream = server ? stream_name(local, peer) : stream_name(peer, local);
                if (end == d.connections.end())
                    end = d.connections.insert({fd, {stream, server}}).first;
                else if (end->second.stream != stream && end->second.stream.find('?') != std::string::npos)
                    rename(end->second.stream, stream);
            }
            if (end == d.connections.end()) {
                // The program's output, where the tour's terminal takes it.
                if (writes(c.name) && (fd == 1 || fd == 2) && number(c) > 0) {
                    Fact f = fact_of(Fact::printed, c);
                    f.bytes = moved(c);
                    out.push_back(std::move(f));
                }
                continue;
            }
            Fact f = fact_of(reads(c.name) ? Fact::received : Fact::sent, c);
            f.stream = end->second.stream;
            f.upstream = reads(c.name) == end->second.server;
            f.bytes = moved(c);
            out.push_back(std::move(f));
        }
    }
}

// Each process and thread from its making to its end.
void lanes(const std::vector<TracedCall>& calls, std::vector<Fact>& out) {
    std::map<pid_t, const TracedCall*> first, last, ending, made_by;
    std::vector<pid_t> order;
    for (const auto& c : calls) {
        if (!first.count(c.tid)) {
            first[c.tid] = &c;
            order.push_back(c.tid);
        }
        last[c.tid] = &c;
        if (c.kind == TracedCall::exited || c.kind == TracedCall::killed || c.name == "exit" ||
            c.name == "exit_group")
            if (!ending.count(c.tid)) ending[c.tid] = &c;
        if (c.made && ok(c)) made_by[c.made] = &c;
    }
    for (pid_t tid : order) {
        Fact begun = fact_of(Fact::lane_begun, *first[tid]);
        begun.who = last[tid]->who;  // by the name it ends with: a child may have started another program
        begun.text = "";
        if (const auto maker = made_by.find(tid); maker != made_by.end()) {
            begun.at = begun.until = maker->second->end;
            begun.parent = maker->second->tid;
            begun.text = maker->second->thread ? "a new thread" : "a new process";
        }
        out.push_back(begun);
        const TracedCall& end = ending.count(tid) ? *ending[tid] : *last[tid];
        Fact ended = fact_of(Fact::lane_ended, end);
        ended.who = begun.who;
        ended.at = ended.until = ending.count(tid) ? end.begin : end.end;
        ended.text = end.kind == TracedCall::killed ? "killed by " + end.name
                     : end.name == "exit_group"     ? "the process ends"
                     : end.name == "exit"           ? "the thread ends"
                                                    : "ends";
        out.push_back(ended);
    }
}

bool futex_wake(const TracedCall& c) {
    return c.name == "futex" && c.args.size() > 1 && c.args[1].find("WAKE") != std::string::npos;
}

bool futex_wait(const TracedCall& c) {
    return c.name == "futex" && c.args.size() > 1 && c.args[1].find("WAIT") != std::string::npos;
}

// Each wake on a futex word that woke threads, to the waits on that word
// it ended: the earliest to return after it, as many as it woke.
void wakes(const std::vector<TracedCall>& calls, std::vector<Fact>& out) {
    std::set<const TracedCall*> ended;
    for (const auto& wake : calls) {
        if (!futex_wake(wake) || !ok(wake) || number(wake) <= 0) continue;
        std::vector<const TracedCall*> waiting;
        for (const auto& w : calls)
            if (futex_wait(w) && w.tid != wake.tid && w.args[0] == wake.args[0] && w.begin <= wake.end &&
                w.end >= wake.begin && w.returned && !ended.count(&w))
                waiting.push_back(&w);
        std::sort(waiting.begin(), waiting.end(), [](auto* a, auto* b) { return a->end < b->end; });
        waiting.resize(std::min(waiting.size(), static_cast<size_t>(number(wake))));
        for (const TracedCall* w : waiting) {
            ended.insert(w);
            Fact f = fact_of(Fact::woke, wake);
            f.parent = w->tid;
            f.until = w->end;
            out.push_back(std::move(f));
        }
    }
}

}  // namespace

std::string stream_name(int server_port, int client_port) {
    return std::to_string(server_port) + "/" + std::to_string(client_port);
}

std::vector<Fact> trace_facts(const std::vector<TracedCall>& calls, const std::vector<TracedMark>& marks) {
    std::vector<Fact> out;
    lanes(calls, out);
    transfers(calls, out);
    wakes(calls, out);
    std::map<pid_t, std::pair<pid_t, std::string>> whose;  // by thread: its process and its name
    for (const auto& c : calls) {
        whose[c.tid] = {c.process, c.who};
        if (c.kind != TracedCall::syscall) continue;
        Fact f = fact_of(Fact::call, c);
        f.args = c.args;
        f.result = c.error.empty() ? c.result : c.result + " " + c.error;
        f.waits = c.waits;
        f.model = c.model;
        out.push_back(std::move(f));
    }
    for (const auto& m : marks) {
        Fact f{Fact::mark, m.begin, m.end};
        f.tid = m.tid;
        f.pid = whose[m.tid].first;
        f.who = whose[m.tid].second;
        f.text = m.text;
        f.count = m.count;
        f.waits = m.waits;
        out.push_back(std::move(f));
    }
    return out;
}

void resolve_streams(std::vector<Fact>& facts) {
    // Which connections have a client's side, and when each was first seen.
    std::map<std::string, bool> has_client;
    std::map<std::string, Clock::time_point> first;
    for (const auto& f : facts) {
        if (f.stream.empty()) continue;
        const auto at = f.kind == Fact::accepted ? f.until : f.at;  // an accept, when it took the connection
        first[f.stream] = first.count(f.stream) ? std::min(first[f.stream], at) : at;
        has_client[f.stream] = has_client[f.stream] || f.kind == Fact::connected ||
                               (f.kind == Fact::sent && f.upstream) ||
                               (f.kind == Fact::received && !f.upstream);
    }
    std::vector<std::string> order;
    for (const auto& [stream, at] : first) order.push_back(stream);
    std::stable_sort(order.begin(), order.end(),
                     [&](const auto& a, const auto& b) { return first[a] < first[b]; });
    std::map<std::string, std::string> renamed;
    std::set<std::string> taken;
    for (const auto& unknown : order) {
        const size_t slash = unknown.find('/');
        if (unknown.compare(slash + 1, 2, "0?") != 0) continue;
        for (const auto& known : order)
            if (known.compare(0, slash + 1, unknown, 0, slash + 1) == 0 &&
                known.find('?') == std::string::npos && !has_client[known] && taken.insert(known).second) {
                renamed[unknown] = known;
                break;
            }
    }
    for (auto& f : facts)
        if (const auto r = renamed.find(f.stream); r != renamed.end()) f.stream = r->second;
}

std::vector<Fact> ring_transfers(const std::vector<Fact>& scene, const std::vector<Fact>& traced) {
    std::map<int, pid_t> listener;                      // by port: the process that bound it
    std::map<pid_t, std::vector<const Fact*>> entered;  // by process: its io_uring_enter calls
    std::set<std::string> served;                       // connections a call of a program's own served
    for (const auto& f : traced) {
        if (f.kind == Fact::call && f.name == "bind" && f.args.size() > 1 && f.result == "0")
            listener[port_of(f.args[1])] = f.pid;
        if (f.kind == Fact::call && f.name == "io_uring_enter" && f.args.size() > 2)
            entered[f.pid].push_back(&f);
        if (f.client.empty() && !f.stream.empty() && f.kind != Fact::call) served.insert(f.stream);
    }
    // The io_uring_enter that reaped what came at `at`: the first to return after it.
    auto reaper = [&](pid_t pid, Clock::time_point at) {
        const Fact* by = nullptr;
        for (const Fact* e : entered[pid])
            if (e->until > at && (!by || e->until < by->until)) by = e;
        return by;
    };
    // The one that sent what came back by `until`: the last to submit work before it.
    auto sender = [&](pid_t pid, Clock::time_point until) {
        const Fact* by = nullptr;
        for (const Fact* e : entered[pid])
            if (e->args[1] != "0" && e->at < until && (!by || e->at > by->at)) by = e;
        return by;
    };
    // Where a server that echoes received: it sends back what each receive
    // took, so the stretches a client got back end where the receives ended.
    // By connection: the client's stretches back, with where each began in
    // the stream, if the bytes back are the bytes sent so far.
    struct Back {
        size_t from;
        const Fact* fact;
    };
    std::map<std::string, std::vector<Back>> echoed;
    {
        std::map<std::string, std::string> up, down;
        std::map<std::string, std::vector<Back>> backs;
        std::vector<const Fact*> ordered;
        for (const auto& c : scene)
            if (!c.client.empty() && !c.stream.empty() && !c.bytes.empty() &&
                (c.kind == Fact::sent || c.kind == Fact::received) && c.upstream == (c.kind == Fact::sent))
                ordered.push_back(&c);
        for (const Fact* c : ordered) {
            if (c->kind == Fact::sent) {
                up[c->stream] += c->bytes;
            } else {
                backs[c->stream].push_back({down[c->stream].size(), c});
                down[c->stream] += c->bytes;
            }
        }
        for (auto& [stream, bytes] : down)
            if (up[stream].compare(0, bytes.size(), bytes) == 0) echoed[stream] = std::move(backs[stream]);
    }
    std::map<std::string, size_t> sent_so_far;  // by connection: the bytes a client sent before
    std::vector<Fact> out;
    for (const auto& c : scene) {
        const bool in = c.kind == Fact::connected || (c.kind == Fact::sent && c.upstream);
        const bool back = c.kind == Fact::received && !c.upstream;
        if (c.client.empty() || c.stream.empty() || served.count(c.stream) || !(in || back)) continue;
        if ((c.kind == Fact::sent || c.kind == Fact::received) && c.bytes.empty()) continue;
        const auto owner = listener.find(std::atoi(c.stream.c_str()));
        if (owner == listener.end() || !entered.count(owner->second)) continue;
        const pid_t pid = owner->second;
        auto made = [&](Fact::Kind kind, const Fact* by, std::string bytes) {
            Fact f{kind, by->at, by->until};
            f.pid = by->pid;
            f.tid = by->tid;
            f.who = by->who;
            f.stream = c.stream;
            f.upstream = kind != Fact::sent;
            f.bytes = std::move(bytes);
            f.moved_by = "io_uring_enter";
            f.text = kind == Fact::sent ? "submitted by io_uring_enter" : "reaped by io_uring_enter";
            out.push_back(std::move(f));
        };
        if (c.kind == Fact::connected) {
            if (const Fact* by = reaper(pid, c.at)) made(Fact::accepted, by, "");
            continue;
        }
        const auto echo = echoed.find(c.stream);
        if (back) {
            // An echo's stretches back are sent where its receives are reaped, below.
            if (echo == echoed.end())
                if (const Fact* by = sender(pid, c.until)) made(Fact::sent, by, c.bytes);
            continue;
        }
        // A stretch a client sent: one receive, reaped by the first
        // io_uring_enter to return after it came; or, to an echo, as many as
        // the stretches back show, each reaped by the first io_uring_enter to
        // return after the one before sent its bytes back, and each sent back
        // by the first io_uring_enter to submit work after its receive was reaped.
        const size_t from = sent_so_far[c.stream];
        sent_so_far[c.stream] += c.bytes.size();
        const Fact* reaped = reaper(pid, c.at);
        size_t at = 0;
        if (echo != echoed.end())
            for (const Back& b : echo->second) {
                const size_t end = b.from + b.fact->bytes.size();
                if (end <= from + at || at == c.bytes.size() || !reaped) continue;
                const std::string piece = c.bytes.substr(at, std::min(end - (from + at), c.bytes.size() - at));
                made(Fact::received, reaped, piece);
                at += piece.size();
                const Fact* sent = nullptr;
                for (const Fact* e : entered[pid])
                    if (e->args[1] != "0" && e->at >= reaped->until && e->at < b.fact->until &&
                        (!sent || e->at < sent->at))
                        sent = e;
                if (!sent) sent = sender(pid, b.fact->until);
                if (!sent) continue;
                made(Fact::sent, sent, piece);
                reaped = reaper(pid, sent->until);
            }
        if (at < c.bytes.size())
            if (const Fact* by = reaper(pid, c.at)) made(Fact::received, by, c.bytes.substr(at));
    }
    return out;
}

std::vector<Transfer> pair_transfers(const std::vector<Fact>& facts) {
    // By connection and direction: the writes in the order they were made,
    // the reads in the order they returned.
    std::map<std::pair<std::string, bool>, std::pair<std::vector<size_t>, std::vector<size_t>>> streams;
    for (size_t i = 0; i < facts.size(); ++i) {
        const Fact& f = facts[i];
        if ((f.kind != Fact::sent && f.kind != Fact::received) || f.bytes.empty() || f.stream.empty())
            continue;
        auto& [sent, taken] = streams[{f.stream, f.upstream}];
        (f.kind == Fact::sent ? sent : taken).push_back(i);
    }
    std::vector<Transfer> out;
    for (auto& [key, ends] : streams) {
        auto& [sent, taken] = ends;
        std::stable_sort(sent.begin(), sent.end(),
                         [&](size_t a, size_t b) { return facts[a].at < facts[b].at; });
        std::stable_sort(taken.begin(), taken.end(),
                         [&](size_t a, size_t b) { return facts[a].until < facts[b].until; });
        // Walks both streams of positions at once: each overlap is one transfer.
        size_t w = 0, r = 0, w_used = 0, r_used = 0;
        while (w < sent.size() && r < taken.size()) {
            const std::string& written = facts[sent[w]].bytes;
            const std::string& read = facts[taken[r]].bytes;
            const size_t n = std::min(written.size() - w_used, read.size() - r_used);
            out.push_back({sent[w], taken[r], written.substr(w_used, n)});
            w_used += n;
            r_used += n;
            if (w_used == written.size()) ++w, w_used = 0;
            if (r_used == read.size()) ++r, r_used = 0;
        }
    }
    return out;
}

}  // namespace tour
