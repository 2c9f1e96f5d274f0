#include "events/streams.hpp"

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

const trace::Call& raw(const Event& c) {
    return c.as<Called>()->call;
}

bool ports_of(const Event& c, long fd, int& local, int& peer) {
    for (const auto& [d, what] : raw(c).ends)
        if (std::strtol(d.c_str(), nullptr, 10) == fd) return ports_of(what, local, peer);
    return false;
}

long number(const Event& c) {
    return raw(c).number();
}

bool ok(const Event& c) {
    return raw(c).ok();
}

long descriptor(const Event& c) {
    return raw(c).args.empty() ? -1 : std::strtol(raw(c).args[0].c_str(), nullptr, 10);
}

const std::string& name(const Event& c) {
    return raw(c).name;
}

std::string argument(const Event& c, size_t i) {
    return i < raw(c).args.size() ? raw(c).args[i] : "";
}

// The process or thread a call made (a clone, a fork), or 0.
pid_t made(const Event& c) {
    return trace::creates(raw(c)) && ok(c) ? static_cast<pid_t>(number(c)) : 0;
}

bool made_thread(const Event& c) {
    return trace::has_flag(raw(c), "CLONE_THREAD");
}

// An event of the call's lane, from its start to its return.
Event on(const Event& c, What what) {
    return event_of(c.whose, c.at, c.until, std::move(what));
}

const std::string& text(const Event& c) {
    return c.as<Called>()->text;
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

using suite::calls::reads;
using suite::calls::writes;

// The bytes that a read or write moved; strace may have cut a long buffer.
std::string moved(const Event& c) {
    std::string bytes = trace::moved_bytes(raw(c));
    bytes.resize(static_cast<size_t>(std::max(0L, number(c))), '?');
    return bytes;
}

// The connections' bytes as the processes moved them, descriptors followed
// through accept, fork, dup and close.
// A connection is known by the socket's own endpoints wherever strace names
// them (an accept that asks for no address, a descriptor a worker or a
// super-server's child was given), else by what accept and connect show.
void transfers(const std::vector<Event>& calls, std::vector<Event>& out) {
    std::map<pid_t, Descriptors> held;
    int connects = 0;
    std::set<int> listened;  // every port a traced process bound
    for (const auto& c : calls)
        if (ok(c) && name(c) == "bind") listened.insert(port_of(argument(c, 1)));
    // A client's connection named for now by its server's port alone gets
    // its own port's name once a call shows its endpoints.
    auto rename = [&](const std::string& from, const std::string& to) {
        for (auto& [pid, d] : held)
            for (auto& [fd, end] : d.connections)
                if (end.stream == from) end.stream = to;
        for (auto& f : out)
            if (std::string* stream = stream_of(f); stream && *stream == from) *stream = to;
    };
    for (const auto& c : calls) {
        if (!ok(c)) continue;
        Descriptors& d = held[c.whose.pid];
        const long fd = descriptor(c);
        if (made(c) && !made_thread(c)) {
            held[made(c)] = d;
        } else if (name(c) == "bind") {
            d.listening[fd] = port_of(argument(c, 1));
        } else if (name(c) == "accept" || name(c) == "accept4") {
            const auto listening = d.listening.find(fd);
            int local = 0, peer = 0;
            const std::string stream =
                ports_of(c, number(c), local, peer)
                    ? stream_name(local, peer)
                    : stream_name(listening == d.listening.end() ? 0 : listening->second,
                                  port_of(argument(c, 1)));
            d.connections[number(c)] = {stream, true};
            out.push_back(on(c, Accepted{stream, text(c), ""}));
        } else if (name(c) == "connect") {
            // Its own port is not in the trace: the connection is found by its server's side.
            const std::string stream = stream_name(port_of(argument(c, 1)), 0) + "?" +
                                       std::to_string(c.whose.tid) + "." + std::to_string(++connects);
            d.connections[fd] = {stream, false};
            out.push_back(on(c, Connected{stream, "", 0, text(c)}));
        } else if (name(c) == "dup" || name(c) == "dup2" || name(c) == "dup3") {
            const auto from = d.connections.find(fd);
            if (from != d.connections.end())
                d.connections[number(c)] = from->second;
            else
                d.connections.erase(number(c));
        } else if (name(c) == "close") {
            d.connections.erase(fd);
            d.listening.erase(fd);
        } else if (reads(name(c)) || writes(name(c))) {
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
                if (writes(name(c)) && (fd == 1 || fd == 2) && number(c) > 0)
                    out.push_back(on(c, Printed{"", moved(c), true, name(c), text(c)}));
                continue;
            }
            const bool upstream = reads(name(c)) == end->second.server;
            if (reads(name(c)))
                out.push_back(
                    on(c, Received{end->second.stream, upstream, {{c.at, c.until, moved(c)}}, text(c), ""}));
            else
                out.push_back(on(c, Sent{end->second.stream, upstream, moved(c), text(c), ""}));
        }
    }
}

// Each process and thread from its making to its end.
void lanes(const std::vector<Event>& calls, std::vector<Event>& out) {
    std::map<pid_t, const Event*> first, last, ending, made_by;
    std::vector<pid_t> order;
    for (const auto& c : calls) {
        const pid_t tid = c.whose.tid;
        if (!first.count(tid)) {
            first[tid] = &c;
            order.push_back(tid);
        }
        last[tid] = &c;
        const auto kind = raw(c).kind;
        if (kind == trace::Call::exited || kind == trace::Call::killed || name(c) == "exit" ||
            name(c) == "exit_group")
            if (!ending.count(tid)) ending[tid] = &c;
        if (made(c)) made_by[made(c)] = &c;
    }
    for (pid_t tid : order) {
        Event begun = on(*first[tid], LaneBegun{});
        begun.whose.who =
            last[tid]->whose.who;  // by the name it ends with: a child may have started another program
        if (const auto maker = made_by.find(tid); maker != made_by.end()) {
            begun.at = begun.until = begun.stamp = maker->second->until;
            begun.what = LaneBegun{maker->second->whose.tid,
                                   made_thread(*maker->second) ? "a new thread" : "a new process"};
        }
        out.push_back(begun);
        const Event& end = ending.count(tid) ? *ending[tid] : *last[tid];
        const std::string how = raw(end).kind == trace::Call::killed ? "killed by " + name(end)
                                : name(end) == "exit_group"          ? "the process ends"
                                : name(end) == "exit"                ? "the thread ends"
                                                                     : "ends";
        Event ended = on(end, LaneEnded{how, name(end)});
        ended.whose.who = begun.whose.who;
        ended.at = ended.until = ended.stamp = ending.count(tid) ? end.at : end.until;
        out.push_back(ended);
    }
}

bool futex_wake(const Event& c) {
    return name(c) == "futex" && argument(c, 1).find("WAKE") != std::string::npos;
}

bool futex_wait(const Event& c) {
    return name(c) == "futex" && argument(c, 1).find("WAIT") != std::string::npos;
}

// Each wake on a futex word that woke threads, to the waits on that word
// it ended: the earliest to return after it, as many as it woke.
void wakes(const std::vector<Event>& calls, std::vector<Event>& out) {
    std::set<const Event*> ended;
    for (const auto& wake : calls) {
        if (!futex_wake(wake) || !ok(wake) || number(wake) <= 0) continue;
        std::vector<const Event*> waiting;
        for (const auto& w : calls)
            if (futex_wait(w) && w.whose.tid != wake.whose.tid && argument(w, 0) == argument(wake, 0) &&
                w.at <= wake.until && w.until >= wake.at && raw(w).returned() && !ended.count(&w))
                waiting.push_back(&w);
        std::sort(waiting.begin(), waiting.end(), [](auto* a, auto* b) { return a->until < b->until; });
        waiting.resize(std::min(waiting.size(), static_cast<size_t>(number(wake))));
        for (const Event* w : waiting) {
            ended.insert(w);
            Event f = on(wake, Woke{w->whose.tid, text(wake)});
            f.until = w->until;
            out.push_back(std::move(f));
        }
    }
}

}  // namespace

std::string stream_name(int server_port, int client_port) {
    return std::to_string(server_port) + "/" + std::to_string(client_port);
}

std::vector<Event> trace_events(const std::vector<Event>& calls, const std::vector<Event>& marks) {
    std::vector<Event> out;
    lanes(calls, out);
    transfers(calls, out);
    wakes(calls, out);
    std::map<pid_t, Whose> whose;  // by thread: its lane, as its last call has it
    for (const auto& c : calls) {
        whose[c.whose.tid] = c.whose;
        if (raw(c).kind == trace::Call::syscall) out.push_back(c);
    }
    for (Event m : marks) {
        const pid_t tid = m.whose.tid;
        m.whose = whose[tid];
        m.whose.tid = tid;
        out.push_back(std::move(m));
    }
    return out;
}

void resolve_streams(std::vector<Event>& events) {
    // Which connections have a client's side, and when each was first seen.
    std::map<std::string, bool> has_client;
    std::map<std::string, Clock::time_point> first;
    for (const auto& e : events) {
        const std::string* stream = stream_of(e);
        if (!stream || stream->empty()) continue;
        const auto at = e.is<Accepted>() ? e.until : e.at;  // an accept, when it took the connection
        first[*stream] = first.count(*stream) ? std::min(first[*stream], at) : at;
        const Sent* sent = e.as<Sent>();
        const Received* received = e.as<Received>();
        has_client[*stream] = has_client[*stream] || e.is<Connected>() || (sent && sent->upstream) ||
                              (received && !received->upstream);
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
    for (auto& e : events)
        if (std::string* stream = stream_of(e))
            if (const auto r = renamed.find(*stream); r != renamed.end()) *stream = r->second;
}

namespace {

// A client's act on a connection, one stretch of bytes at a time: a send,
// a piece of a receive, or its connecting.
struct Act {
    enum Kind { connected, sent, received } kind;
    Clock::time_point at, until;
    const std::string* stream;
    bool upstream;
    std::string bytes;
};

std::vector<Act> clients_acts(const std::vector<Event>& scene) {
    std::vector<Act> acts;
    for (const auto& e : scene) {
        if (e.whose.client.empty()) continue;
        if (const auto* c = e.as<Connected>())
            acts.push_back({Act::connected, e.at, e.until, &c->stream, false, ""});
        if (const auto* s = e.as<Sent>())
            acts.push_back({Act::sent, e.at, e.until, &s->stream, s->upstream, s->bytes});
        if (const auto* r = e.as<Received>())
            for (const Piece& p : r->pieces)
                acts.push_back({Act::received, p.at, p.until, &r->stream, r->upstream, p.bytes});
    }
    return acts;
}

}  // namespace

std::vector<Event> ring_transfers(const std::vector<Event>& scene, const std::vector<Event>& traced) {
    std::map<int, pid_t> listener;                       // by port: the process that bound it
    std::map<pid_t, std::vector<const Event*>> entered;  // by process: its io_uring_enter calls
    std::set<std::string> served;                        // connections a call of a program's own served
    for (const auto& f : traced) {
        if (f.is<Called>() && name(f) == "bind" && raw(f).args.size() > 1 && result_of(raw(f)) == "0")
            listener[port_of(argument(f, 1))] = f.whose.pid;
        if (f.is<Called>() && name(f) == "io_uring_enter" && raw(f).args.size() > 2)
            entered[f.whose.pid].push_back(&f);
        if (const std::string* stream = stream_of(f); f.whose.client.empty() && stream && !stream->empty())
            served.insert(*stream);
    }
    // The io_uring_enter that reaped what came at `at`: the first to return after it.
    auto reaper = [&](pid_t pid, Clock::time_point at) {
        const Event* by = nullptr;
        for (const Event* e : entered[pid])
            if (e->until > at && (!by || e->until < by->until)) by = e;
        return by;
    };
    // Whether an io_uring_enter submitted work.
    auto submits = [](const Event* e) { return argument(*e, 1) != "0"; };
    // The one that sent what came back by `until`: the last to submit work before it.
    auto sender = [&](pid_t pid, Clock::time_point until) {
        const Event* by = nullptr;
        for (const Event* e : entered[pid])
            if (submits(e) && e->at < until && (!by || e->at > by->at)) by = e;
        return by;
    };
    const std::vector<Act> acts = clients_acts(scene);
    // Where a server that echoes received: it sends back what each receive
    // took, so the stretches a client got back end where the receives ended.
    // By connection: the client's stretches back, with where each began in
    // the stream, if the bytes back are the bytes sent so far.
    struct Back {
        size_t from;
        const Act* act;
    };
    std::map<std::string, std::vector<Back>> echoed;
    {
        std::map<std::string, std::string> up, down;
        std::map<std::string, std::vector<Back>> backs;
        for (const Act& c : acts) {
            if (c.kind == Act::connected || c.stream->empty() || c.bytes.empty() ||
                c.upstream != (c.kind == Act::sent))
                continue;
            if (c.kind == Act::sent) {
                up[*c.stream] += c.bytes;
            } else {
                backs[*c.stream].push_back({down[*c.stream].size(), &c});
                down[*c.stream] += c.bytes;
            }
        }
        for (auto& [stream, bytes] : down)
            if (up[stream].compare(0, bytes.size(), bytes) == 0) echoed[stream] = std::move(backs[stream]);
    }
    std::map<std::string, size_t> sent_so_far;  // by connection: the bytes a client sent before
    std::vector<Event> out;
    for (const Act& c : acts) {
        const std::string& stream = *c.stream;
        const bool in = c.kind == Act::connected || (c.kind == Act::sent && c.upstream);
        const bool back = c.kind == Act::received && !c.upstream;
        if (stream.empty() || served.count(stream) || !(in || back)) continue;
        if (c.kind != Act::connected && c.bytes.empty()) continue;
        const auto owner = listener.find(std::atoi(stream.c_str()));
        if (owner == listener.end() || !entered.count(owner->second)) continue;
        const pid_t pid = owner->second;
        const std::string reaped_by = "reaped by io_uring_enter",
                          submitted_by = "submitted by io_uring_enter";
        auto made = [&](const Event* by, What what) {
            out.push_back(event_of(by->whose, by->at, by->until, std::move(what)));
        };
        auto took = [&](const Event* by, std::string bytes) {
            made(by, Received{
                         stream, true, {{by->at, by->until, std::move(bytes)}}, reaped_by, "io_uring_enter"});
        };
        auto gave = [&](const Event* by, std::string bytes) {
            made(by, Sent{stream, false, std::move(bytes), submitted_by, "io_uring_enter"});
        };
        if (c.kind == Act::connected) {
            if (const Event* by = reaper(pid, c.at)) made(by, Accepted{stream, reaped_by, "io_uring_enter"});
            continue;
        }
        const auto echo = echoed.find(stream);
        if (back) {
            // An echo's stretches back are sent where its receives are reaped, below.
            if (echo == echoed.end())
                if (const Event* by = sender(pid, c.until)) gave(by, c.bytes);
            continue;
        }
        // A stretch a client sent: one receive, reaped by the first
        // io_uring_enter to return after it came; or, to an echo, as many as
        // the stretches back show, each reaped by the first io_uring_enter to
        // return after the one before sent its bytes back, and each sent back
        // by the first io_uring_enter to submit work after its receive was reaped.
        const size_t from = sent_so_far[stream];
        sent_so_far[stream] += c.bytes.size();
        const Event* reaped = reaper(pid, c.at);
        size_t at = 0;
        if (echo != echoed.end())
            for (const Back& b : echo->second) {
                const size_t end = b.from + b.act->bytes.size();
                if (end <= from + at || at == c.bytes.size() || !reaped) continue;
                const std::string piece =
                    c.bytes.substr(at, std::min(end - (from + at), c.bytes.size() - at));
                took(reaped, piece);
                at += piece.size();
                const Event* sent = nullptr;
                for (const Event* e : entered[pid])
                    if (submits(e) && e->at >= reaped->until && e->at < b.act->until &&
                        (!sent || e->at < sent->at))
                        sent = e;
                if (!sent) sent = sender(pid, b.act->until);
                if (!sent) continue;
                gave(sent, piece);
                reaped = reaper(pid, sent->until);
            }
        if (at < c.bytes.size())
            if (const Event* by = reaper(pid, c.at)) took(by, c.bytes.substr(at));
    }
    return out;
}

std::vector<std::pair<size_t, size_t>> join_signals(const std::vector<Event>& events) {
    std::vector<std::pair<size_t, size_t>> joined;
    std::set<size_t> taken;
    for (size_t s = 0; s < events.size(); ++s) {
        const Signalled* signal = events[s].as<Signalled>();
        if (!signal) continue;
        for (size_t c = 0; c < events.size(); ++c) {
            const Called* call = events[c].as<Called>();
            if (!call || taken.count(c)) continue;
            const bool waits_for_signals = call->call.name == "rt_sigtimedwait" || call->call.name == "rt_sigwaitinfo";
            if (waits_for_signals && events[c].whose.pid == signal->to && events[c].until >= events[s].at &&
                result_of(call->call) == std::to_string(signal->number)) {
                taken.insert(c);
                joined.push_back({s, c});
                break;
            }
        }
    }
    return joined;
}

std::vector<Transfer> pair_transfers(const std::vector<Event>& events) {
    // By connection and direction: the writes in the order they were made,
    // the reads in the order they returned.
    std::map<std::pair<std::string, bool>, std::pair<std::vector<Place>, std::vector<Place>>> streams;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (const auto* s = e.as<Sent>(); s && !s->bytes.empty() && !s->stream.empty())
            streams[{s->stream, s->upstream}].first.push_back({i, 0});
        if (const auto* r = e.as<Received>(); r && !r->stream.empty())
            for (size_t p = 0; p < r->pieces.size(); ++p)
                if (!r->pieces[p].bytes.empty()) streams[{r->stream, r->upstream}].second.push_back({i, p});
    }
    auto bytes = [&](Place p) -> const std::string& { return *bytes_at(events[p.event], p.piece); };
    std::vector<Transfer> out;
    for (auto& [key, ends] : streams) {
        auto& [sent, taken] = ends;
        std::stable_sort(sent.begin(), sent.end(), [&](Place a, Place b) {
            return at_of(events[a.event], a.piece) < at_of(events[b.event], b.piece);
        });
        std::stable_sort(taken.begin(), taken.end(), [&](Place a, Place b) {
            return until_of(events[a.event], a.piece) < until_of(events[b.event], b.piece);
        });
        // Walks both streams of positions at once: each overlap is one transfer.
        size_t w = 0, r = 0, w_used = 0, r_used = 0;
        while (w < sent.size() && r < taken.size()) {
            const std::string& written = bytes(sent[w]);
            const std::string& read = bytes(taken[r]);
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
