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

class Writer {
public:
    explicit Writer(Clock::time_point zero) : zero_(zero) {}

    double us(Clock::time_point at) const {
        return std::chrono::duration<double, std::micro>(at - zero_).count();
    }

    // One event; `fields` are the JSON members after the common ones.
    void event(const std::string& ph, long pid, long tid, const std::string& fields) {
        out_ += std::string(out_.empty() ? "" : ",\n") + "{\"ph\":\"" + ph +
                "\",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
                (fields.empty() ? "" : "," + fields) + "}";
    }
    void name(const std::string& what, long pid, long tid, const std::string& name) {
        event("M", pid, tid, "\"name\":\"" + what + "\",\"args\":{\"name\":" + quoted(name) + "}");
    }
    void sort(long pid, long index) {
        event("M", pid, 0,
              "\"name\":\"process_sort_index\",\"args\":{\"sort_index\":" + std::to_string(index) + "}");
    }
    std::string ts(double at) const {
        char buf[40];
        std::snprintf(buf, sizeof buf, "\"ts\":%.3f", at);
        return buf;
    }
    void slice(long pid, long tid, const std::string& name, const std::string& cat, Clock::time_point from,
               Clock::time_point to, const std::string& args) {
        char dur[40];
        std::snprintf(dur, sizeof dur, ",\"dur\":%.3f", std::max(0.0, us(to) - us(from)));
        event("X", pid, tid,
              "\"name\":" + quoted(name) + ",\"cat\":\"" + cat + "\"," + ts(us(from)) + dur + ",\"args\":{" +
                  args + "}");
    }
    std::string text() const { return "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n" + out_ + "\n]}\n"; }

private:
    Clock::time_point zero_;
    std::string out_;
};

// Where a flow leaves or joins a slice: just inside it, at its start or its end.
double inside(const Writer& w, const Fact& f, bool at_end) {
    const double from = w.us(f.at), to = w.us(f.until);
    const double step = std::min(0.5, std::max(0.0, to - from) / 2);
    return at_end ? to - step : from + step;
}

struct Track {
    long pid, tid;
};

void scene(Writer& w, const Transcript& t, long clients_pid, long& flows) {
    std::vector<Fact> facts = t.facts();
    resolve_streams(facts);
    // The tracks: the clients as threads of one process, the programs' processes and threads as they were.
    std::map<std::string, long> client_tid;
    std::set<long> named_processes;
    w.name("process_name", clients_pid, 0, t.name() + ": the tour and its clients");
    const long order = (clients_pid - first_clients_pid) * 1000;
    long programs = 0;
    w.sort(clients_pid, order);
    w.name("thread_name", clients_pid, 0, "what it shows");
    auto track = [&](const Fact& f) -> Track {
        if (f.client.empty()) return {f.pid, f.tid};
        auto [at, made] = client_tid.insert({f.client, static_cast<long>(client_tid.size()) + 1});
        if (made) w.name("thread_name", clients_pid, at->second, "client " + f.client);
        return {clients_pid, at->second};
    };
    for (const auto& f : facts) {
        if (f.kind == Fact::started && named_processes.insert(f.pid).second) {
            w.name("process_name", f.pid, 0,
                   t.name() + ": " + f.who + " (pid " + std::to_string(f.pid) + ")");
            w.sort(f.pid, order + ++programs);
            w.name("thread_name", f.pid, f.tid, f.who);
        }
        if (f.kind == Fact::lane_begun) {
            if (f.tid == f.pid && named_processes.insert(f.pid).second) {
                w.name("process_name", f.pid, 0,
                       t.name() + ": " + f.who + " (pid " + std::to_string(f.pid) + ")");
                w.sort(f.pid, order + ++programs);
            }
            w.name("thread_name", f.pid, f.tid, f.who);
        }
    }
    std::map<std::pair<long, Clock::time_point>, bool> client_slices;
    for (const auto& f : facts) {
        const Track k = track(f);
        switch (f.kind) {
            case Fact::call: {
                std::string raw;
                for (const auto& a : f.args) raw += (raw.empty() ? "" : ", ") + a;
                if (raw.size() > longest_argument) raw = raw.substr(0, longest_argument) + "...";
                w.slice(k.pid, k.tid, f.name, f.model ? "model" : "library", f.at, f.until,
                        "\"call\":" + quoted(f.text) + ",\"arguments\":" + quoted(raw) +
                            ",\"result\":" + quoted(f.result));
                break;
            }
            case Fact::mark:
                if (f.count > 1)
                    w.slice(k.pid, k.tid, "tight loop of " + std::to_string(f.count) + " calls", "loop", f.at,
                            f.until, "\"summed up\":" + quoted(f.text));
                break;
            case Fact::connected:
            case Fact::closed:
            case Fact::sent:
            case Fact::received:
                if (f.client.empty()) break;  // a traced call, drawn as one
                w.slice(k.pid, k.tid,
                        f.kind == Fact::connected ? "connect"
                        : f.kind == Fact::closed  ? (f.text == "closes" ? "close" : "shutdown")
                        : f.kind == Fact::sent    ? "send"
                                                  : "read",
                        "client", f.at, f.until,
                        "\"what\":" + quoted(f.bytes.empty() ? f.text : block(f.bytes)) +
                            ",\"connection\":" + quoted(f.stream));
                break;
            case Fact::printed:
                if (!f.name.empty()) break;  // the trace holds the write
                [[fallthrough]];
            case Fact::started:
            case Fact::ended:
                w.event("i", k.pid, k.tid, "\"name\":" + quoted(f.text) + ",\"s\":\"t\"," + w.ts(w.us(f.at)));
                break;
            case Fact::aside:
                w.event("i", clients_pid, 0,
                        "\"name\":" + quoted(f.text) + ",\"s\":\"p\"," + w.ts(w.us(f.at)));
                break;
            case Fact::woke: {
                const std::string id = std::to_string(++flows);
                w.event(
                    "s", k.pid, k.tid,
                    "\"name\":\"wake-up\",\"cat\":\"wake\",\"id\":" + id + "," + w.ts(inside(w, f, false)));
                w.event("f", k.pid, f.parent,
                        "\"name\":\"wake-up\",\"cat\":\"wake\",\"bp\":\"e\",\"id\":" + id + "," +
                            w.ts(w.us(f.until) - 0.5));
                break;
            }
            case Fact::lane_begun:
            case Fact::lane_ended:
            case Fact::accepted:
                break;
        }
    }
    for (const auto& tr : pair_transfers(facts)) {
        const Fact& from = facts[tr.from];
        const Fact& to = facts[tr.to];
        const Track a = track(from), b = track(to);
        const std::string id = std::to_string(++flows);
        // Bytes the kernel moved for a program on io_uring say which call it was.
        const std::string by = !from.moved_by.empty() ? from.text : to.moved_by.empty() ? "" : to.text;
        const std::string name = "\"name\":" + quoted(block(tr.bytes) + (by.empty() ? "" : " (the kernel's, " + by + ")")) +
                                 ",\"cat\":\"bytes\",\"id\":" + id;
        w.event("s", a.pid, a.tid, name + "," + w.ts(inside(w, from, false)));
        w.event("f", b.pid, b.tid, name + ",\"bp\":\"e\"," + w.ts(inside(w, to, true)));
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
