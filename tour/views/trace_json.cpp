#include "views/trace_json.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace tour {

namespace {

// The tour's clients of each scene are a process of their own in the trace,
// numbered above any process ID the kernel hands out.
constexpr long first_clients_pid = 5'000'000;
constexpr size_t longest_argument = 300;
// Every call and every client's act is of one category: a flow binds to a
// slice of its own category, at the slice's start, and both ends of a flow
// have to share theirs.
const char* const call_category = "call";
// How long a receipt lasts at the end of the call that took a flow's bytes or wake-up.
constexpr long long receipt_length = 1000;

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Times in whole nanoseconds since the first scene began, written as
// microseconds with three decimals: what is compared is what is written.
using Ns = long long;

std::string micros(const char* key, Ns at) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%s\":%lld.%03lld", key, at / 1000, at % 1000);
    if (at < 0) std::snprintf(buf, sizeof buf, "\"%s\":-%lld.%03lld", key, -at / 1000, -at % 1000);
    return buf;
}

struct Track {
    long pid, tid;
    bool operator<(const Track& o) const { return pid != o.pid ? pid < o.pid : tid < o.tid; }
};

struct Slice {
    Track track;
    Ns from, to;
    std::string name, cat, args;
};

class Writer {
public:
    explicit Writer(Clock::time_point zero) : zero_(zero) {}

    Ns ns(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at - zero_).count();
    }

    // One event; `fields` are the JSON members after the common ones.
    void event(const std::string& ph, Track k, const std::string& fields) {
        out_ += std::string(out_.empty() ? "" : ",\n") + "{\"ph\":\"" + ph +
                "\",\"pid\":" + std::to_string(k.pid) + ",\"tid\":" + std::to_string(k.tid) +
                (fields.empty() ? "" : "," + fields) + "}";
    }
    void name(const std::string& what, Track k, const std::string& name) {
        event("M", k, "\"name\":\"" + what + "\",\"args\":{\"name\":" + quoted(name) + "}");
    }
    void sort(long pid, long index) {
        event("M", {pid, 0},
              "\"name\":\"process_sort_index\",\"args\":{\"sort_index\":" + std::to_string(index) + "}");
    }
    void instant(Track k, const std::string& name, const char* scope, Ns at, const std::string& args = "") {
        event("i", k,
              "\"name\":" + quoted(name) + ",\"s\":\"" + scope + "\"," + micros("ts", at) +
                  (args.empty() ? "" : ",\"args\":{" + args + "}"));
    }
    void slice(const Slice& s) {
        event("X", s.track,
              "\"name\":" + quoted(s.name) + ",\"cat\":\"" + s.cat + "\"," + micros("ts", s.from) + "," +
                  micros("dur", s.to - s.from) + ",\"args\":{" + s.args + "}");
    }
    std::string text() const { return "{\"traceEvents\":[\n" + out_ + "\n]}\n"; }

private:
    Clock::time_point zero_;
    std::string out_;
};

// A track's slices as the viewers nest them: by start, the longer first,
// each one inside the one still open. A slice that ends with the one around
// it (a loop's last call and the loop) ends a nanosecond before it: readers
// that close slices by their ends alone would otherwise close the outer one
// first. Returns them in that order, the enclosing slice before those inside.
void nest(std::vector<Slice>& slices) {
    std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
        if (a.from != b.from) return a.from < b.from;
        return a.to > b.to;
    });
    std::vector<Ns> open;  // the ends of the slices that enclose the next
    for (Slice& s : slices) {
        while (!open.empty() && s.from >= open.back()) open.pop_back();
        if (!open.empty() && s.to >= open.back()) s.to = std::max(s.from + 1, open.back() - 1);
        if (!open.empty() && s.to >= open.back()) continue;  // no room inside: left as it is
        open.push_back(s.to);
    }
}

void scene(Writer& w, const Transcript& t, long clients_pid, long& flows) {
    const Transcript::Resolved resolved = t.resolved();
    const std::vector<Event>& events = resolved.events;
    const std::vector<Transfer>& transfers = resolved.transfers;
    // The tracks: the clients as threads of one process, the programs'
    // processes and threads as they were. A viewer adds the pid to a
    // process's name itself.
    std::map<std::string, long> client_tid;
    std::set<long> named_processes;
    w.name("process_name", {clients_pid, 0}, t.name() + ": the tour and its clients");
    const long order = (clients_pid - first_clients_pid) * 1000;
    long programs = 0;
    w.sort(clients_pid, order);
    w.name("thread_name", {clients_pid, 0}, "what it shows");
    auto track = [&](const Event& e) -> Track {
        const Whose& f = e.whose;
        if (f.client.empty()) return {f.pid, f.tid};
        auto [at, made] = client_tid.insert({f.client, static_cast<long>(client_tid.size()) + 1});
        if (made) w.name("thread_name", {clients_pid, at->second}, "client " + f.client);
        return {clients_pid, at->second};
    };
    // When each process and thread ended: a call still waiting then lasts until then.
    std::map<long, Ns> thread_end, process_end;
    for (const auto& f : events) {
        const bool started = f.is<Started>(), begun = f.is<LaneBegun>();
        if (started || begun) {
            if ((started || f.whose.tid == f.whose.pid) && named_processes.insert(f.whose.pid).second) {
                w.name("process_name", {f.whose.pid, 0}, t.name() + ": " + f.whose.who);
                w.sort(f.whose.pid, order + ++programs);
            }
            w.name("thread_name", {f.whose.pid, f.whose.tid}, f.whose.who);
            continue;
        }
        if (!f.is<Ended>() && !f.is<LaneEnded>()) continue;
        const Ns at = w.ns(f.at);
        if (f.is<LaneEnded>()) thread_end[f.whose.tid] = std::max(thread_end[f.whose.tid], at);
        process_end[f.whose.pid] = std::max(process_end[f.whose.pid], at);
    }
    std::map<Track, std::vector<Slice>> slices;
    // The start of each call by its thread and return, for the waits a wake-up ended.
    std::map<std::pair<long, Clock::time_point>, Clock::time_point> call_from;
    for (const auto& f : events) {
        const Track k = track(f);
        // A client's act as a slice of its track.
        auto act = [&](Clock::time_point from, Clock::time_point to, const char* name,
                       const std::string& what, const std::string& stream) {
            slices[k].push_back({k, w.ns(from), std::max(w.ns(to), w.ns(from) + 1), name, call_category,
                                 "\"what\":" + quoted(what) + ",\"connection\":" + quoted(stream)});
        };
        if (const auto* c = f.as<Called>()) {
            std::string raw;
            for (const auto& a : c->call.args) raw += (raw.empty() ? "" : ", ") + a;
            if (raw.size() > longest_argument) raw = raw.substr(0, longest_argument) + "...";
            const std::string result = result_of(c->call);
            const std::string& name = c->call.name;
            const std::string args = "\"call\":" + quoted(c->text) + ",\"arguments\":" + quoted(raw) +
                                     ",\"result\":" + quoted(result) +
                                     ",\"of the model\":" + (c->model ? "true" : "false");
            const Ns from = w.ns(f.at);
            // The calls that end a process or a thread do not return: a moment, not a stretch.
            if (name == "exit" || name == "exit_group") {
                w.instant(k, name, "t", from, args);
                continue;
            }
            Ns to = w.ns(f.until);
            if (result == "?") to = std::max({to, thread_end[f.whose.tid], process_end[f.whose.pid]});
            slices[k].push_back({k, from, std::max(to, from + 1), name, call_category, args});
            call_from[{f.whose.tid, f.until}] = f.at;
        } else if (const auto* m = f.as<Mark>()) {
            if (m->drawn && m->count > 1)
                slices[k].push_back({k, w.ns(f.at), std::max(w.ns(f.until), w.ns(f.at) + 1),
                                     "tight loop of " + std::to_string(m->count) + " calls", "loop",
                                     "\"summed up\":" + quoted(m->line.substr(m->own))});
        } else if (f.whose.client.empty() && (f.is<Connected>() || f.is<Sent>() || f.is<Received>())) {
            // a traced call, drawn as one
        } else if (const auto* c = f.as<Connected>()) {
            act(f.at, f.until, "connect", in_short(*c), c->stream);
        } else if (const auto* c = f.as<Closed>()) {
            act(f.at, f.until, c->how == Closed::closed ? "close" : "shutdown", in_short(*c), c->stream);
        } else if (const auto* s = f.as<Sent>()) {
            act(f.at, f.until, "send", s->bytes.empty() ? s->text : block(s->bytes), s->stream);
        } else if (const auto* r = f.as<Received>()) {
            for (const Piece& p : r->pieces)
                act(p.at, p.until, "read",
                    !p.bytes.empty()  ? block(p.bytes)
                    : r->text.empty() ? "sees the end of the stream"
                                      : r->text,
                    r->stream);
        } else if (const auto* p = f.as<Printed>()) {
            if (p->call.empty())
                w.instant(k, p->output + ": " + show(p->bytes), "t",
                          w.ns(f.at));  // else the trace holds the write
        } else if (const auto* s = f.as<Started>()) {
            w.instant(k, s->command, "t", w.ns(f.at));
        } else if (const auto* x = f.as<Ended>()) {
            w.instant(k, "ends: " + x->how, "t", w.ns(f.at));
        } else if (const auto* s = f.as<Signalled>()) {
            w.instant(k, s->text, "t", w.ns(f.at));
        } else if (const auto* a = f.as<Aside>(); a && a->drawn) {
            w.instant({clients_pid, 0}, a->text, "p", w.ns(f.at));
        }
    }
    // A flow ends where its bytes or its wake-up arrived: the return of the
    // receiving call, which often began long before the sender wrote (a read
    // that waits). Each such call gets a receipt, a short slice at its end of
    // the calls' category, which the flows that end there join; it begins no
    // earlier than the latest of their starts, so that no flow runs back in time.
    struct Receipt {
        Track track;
        Ns call_from, call_to;  // the receiving call
        Ns from;                // the latest start of a flow that ends here
        std::string name;
    };
    std::map<std::pair<Track, Ns>, Receipt> receipts;  // by track and the call's return
    struct Flow {
        std::string name;
        Track from_track;
        Ns from;
        std::pair<Track, Ns> receipt;
    };
    std::vector<Flow> ends;
    auto arrives = [&](const std::string& name, Track a, Ns from, Track b, Ns call_from, Ns call_to,
                       const std::string& receipt) {
        auto [at, made] = receipts.insert({{b, call_to}, {b, call_from, call_to, from, receipt}});
        if (!made) at->second.from = std::max(at->second.from, from);
        ends.push_back({name, a, from, {b, call_to}});
    };
    for (const auto& f : events) {
        const Woke* woke = f.as<Woke>();
        if (!woke) continue;
        const auto wait = call_from.find({woke->woken, f.until});
        if (wait != call_from.end())
            arrives("wake-up", track(f), w.ns(f.at), {f.whose.pid, woke->woken}, w.ns(wait->second),
                    w.ns(f.until), "woken");
    }
    for (const auto& tr : transfers) {
        const Event& from = events[tr.from.event];
        const Event& to = events[tr.to.event];
        const Sent& sent = *from.as<Sent>();
        const Received& got = *to.as<Received>();
        // Bytes the kernel moved for a program on io_uring say which call it was.
        const std::string by = !sent.moved_by.empty() ? sent.text : got.moved_by.empty() ? "" : got.text;
        const Ns to_at = w.ns(at_of(to, tr.to.piece)), to_until = w.ns(until_of(to, tr.to.piece));
        arrives(block(tr.bytes) + (by.empty() ? "" : " (the kernel's, " + by + ")"), track(from),
                w.ns(from.at), track(to), to_at, std::max(to_until, to_at + 1), "receives");
    }
    // The receipt lasts the last microsecond of its call, or what of it
    // comes after the flows' starts. One that finds no room inside its call
    // (a clock's step between the tour's and the trace's) is dropped with its flows.
    std::set<std::pair<Track, Ns>> placed;
    for (auto& [key, r] : receipts) {
        const Ns from = std::max({r.from, r.call_to - receipt_length, r.call_from});
        if (from + 4 > r.call_to) continue;
        r.from = from;
        slices[r.track].push_back({r.track, from, r.call_to, r.name, call_category, ""});
        placed.insert(key);
    }
    std::set<std::pair<Track, Ns>> starts;  // where a flow can bind: a call's start
    for (auto& [k, v] : slices) {
        nest(v);
        for (const Slice& s : v) {
            w.slice(s);
            if (s.cat == call_category) starts.insert({k, s.from});
        }
    }
    // Each flow leaves its slice at the slice's start and joins its receipt
    // at the receipt's start, with their tracks and category, after both are written.
    for (const Flow& f : ends) {
        if (!placed.count(f.receipt)) continue;
        const Receipt& r = receipts.at(f.receipt);
        if (!starts.count({f.from_track, f.from}) || !starts.count({r.track, r.from})) continue;
        const std::string fields = "\"name\":" + quoted(f.name) + ",\"cat\":\"" + call_category +
                                   "\",\"id\":" + std::to_string(++flows) + ",";
        w.event("s", f.from_track, fields + micros("ts", f.from));
        w.event("f", r.track, fields + "\"bp\":\"e\"," + micros("ts", r.from));
    }
}

}  // namespace

std::string trace_json(const std::vector<const Transcript*>& transcripts) {
    Clock::time_point zero = Clock::time_point::max();
    for (const Transcript* t : transcripts) zero = std::min(zero, t->zero());
    Writer w(zero);
    long flows = 0;
    long clients_pid = first_clients_pid;
    for (const Transcript* t : transcripts) scene(w, *t, clients_pid++, flows);
    return w.text();
}

}  // namespace tour
