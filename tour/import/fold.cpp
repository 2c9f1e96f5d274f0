#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <set>

#include "calls.hpp"
#include "import/lines.hpp"

namespace tour::importer {

using namespace trace;

namespace {

// ---------------------------------------------------------------- which calls carry the model

// Decides, call by call, which ones the model is made of. The rest is the
// loader's and the C library's: mapping libraries and reading their files,
// the thread bookkeeping of pthread_create, stdio asking what its stream is.
class Classifier {
public:
    Classifier(const People& people) : people_(people) {}

    bool model(const Call& c) {
        if (c.kind != Call::syscall) return c.kind != Call::signal || !internal_signal(c.name);
        if (!injected_mark(c.note, c.error).empty()) return true;  // a call that --without changed
        const pid_t process = people_.actors.at(c.tid).process;
        auto& files = files_[process];
        if (creates(c) && !has_flag(c, "CLONE_THREAD")) files_[static_cast<pid_t>(c.number())] = files;
        const bool opens = c.name == "open" || c.name == "openat";
        if (opens && c.ok()) files.insert(c.number());
        if (!suite::calls::model(c.name)) return false;
        const std::string fd = arg(c, 0);
        const bool on_file = !fd.empty() && std::isdigit(static_cast<unsigned char>(fd[0])) &&
                             files.count(std::atol(fd.c_str()));
        if (c.name == "close" && c.ok()) files.erase(std::atol(fd.c_str()));
        if (on_file) return false;
        if (c.name == "execve") return c.tid != people_.root || seen_exec_++ > 0;
        if (c.name == "rt_sigprocmask") {
            // The C library's own masks: all signals around thread creation,
            // and its two reserved real-time signals.
            const std::string set = arg(c, 1);
            return set.rfind('~', 0) != 0 && set.find("RTMIN") == std::string::npos &&
                   set.find("RT_1") == std::string::npos && arg(c, 0) != "SIG_SETMASK";
        }
        if (c.name == "rt_sigaction") {
            // No program installs a handler; the C library does, for its reserved signals.
            const std::string handler = field(arg(c, 1), "sa_handler");
            return handler == "SIG_IGN" || handler == "SIG_DFL";
        }
        if (c.name == "futex") return people_.workers.count(process) && people_.workers.at(process) > 0;
        return true;
    }

private:
    static bool internal_signal(const std::string& name) { return name == "SIGRTMIN" || name == "SIGRT_1"; }
    const People& people_;
    std::map<pid_t, std::set<long>> files_;
    int seen_exec_ = 0;
};

// ---------------------------------------------------------------- loops

// A call's likeness for spotting a loop: what it is, on what, and how it came out.
// A loop over descriptors (closing them all, say) is one loop whatever the descriptor.
bool over_descriptors(const Call& c) {
    return c.name == "close";
}

std::string signature(const Call& c) {
    std::string s = known_name(c) + "(" + (over_descriptors(c) ? "" : arg(c, 0)) + ")";
    if (c.name == "futex") s = known_name(c) + " " + arg(c, 0);
    return s + " → " + (c.error.empty() ? (c.ok() ? "ok" : c.result) : c.error);
}

// How a repeat of a call is counted up: "accept(3) → EAGAIN".
std::string summed_name(const Call& c) {
    std::string s = known_name(c) + (over_descriptors(c) ? "" : "(" + arg(c, 0) + ")");
    if (c.name == "futex") s = known_name(c);
    return s + (c.error.empty() ? "" : " → " + c.error);
}


// A call as it was when it began: what it waits for, without its result.
Call begun(const Call& c) {
    Call b = c;
    b.result = "?";
    b.error.clear();
    b.note.clear();
    return b;
}

// Shows one thread's calls, each on its line, except the runs of a tight
// loop, each of which becomes one line of counts.
void show_thread(const std::vector<const Call*>& calls, const People& people, const Futexes& futexes,
                 std::vector<Line>& out, long& summed) {
    std::deque<std::string> recent;
    std::vector<const Call*> run;
    bool open_run = false;
    auto one = [&](const Call& c) {
        // A call that waited is shown where it returned, with how long it took.
        const std::string who = people.who(c.tid, c.start);
        if (c.kind == Call::syscall && c.pending) {
            out.push_back({c.start, who + ": waits: " + describe(begun(c), people, futexes) + " …", c.tid,
                           c.start, c.start, 1, true});
            return;
        }
        std::string text = who + ": " + describe(c, people, futexes);
        if (c.seconds >= shortest_wait_shown) text += " (after " + duration_text(c.seconds) + ")";
        text += injected_mark(c.note, c.error);
        const bool waited = waits(c) || c.seconds >= shortest_wait;
        out.push_back({waited ? c.end() : c.start, text, c.tid, c.start, c.end(), 1, waits(c)});
        // Where it began, too, in case something happens while it waits.
        const bool futex_wait = c.name == "futex" && waits(c);
        if (waits(c) && (c.seconds >= shortest_wait || futex_wait))
            out.push_back({c.start, who + ": waits: " + describe(begun(c), people, futexes) + " …", c.tid,
                           c.start, c.end(), 1, true, c.end()});
    };
    auto flush = [&] {
        const double span = run.empty() ? 0 : run.back()->end() - run.front()->start;
        const bool tight = !run.empty() && span / static_cast<double>(run.size()) <= tight_loop_gap;
        // A few calls alike to the letter, one after another, are one line with their count.
        const bool alike = run.size() >= fewest_alike && run.size() < shortest_summed && tight && [&] {
            const std::string first = describe(*run.front(), people, futexes);
            return std::all_of(run.begin(), run.end(), [&](const Call* c) {
                return c->seconds < shortest_wait_shown && describe(*c, people, futexes) == first;
            });
        }();
        if (alike) {
            out.push_back({run.back()->end(),
                           people.who(run.back()->tid, run.back()->start) + ": in " + duration_text(span) +
                               ", " + grouped(static_cast<long>(run.size())) +
                               " times: " + describe(*run.front(), people, futexes),
                           run.back()->tid, run.front()->start, run.back()->end(),
                           static_cast<long>(run.size()), false, 0, false, open_run});
            summed += static_cast<long>(run.size());
        } else if (run.size() < shortest_summed || !tight) {
            for (const Call* c : run) one(*c);
        } else {
            std::vector<std::pair<std::string, long>> counts;
            long lowest = LONG_MAX, highest = -1;
            for (const Call* c : run) {
                if (over_descriptors(*c)) {
                    lowest = std::min(lowest, std::atol(arg(*c, 0).c_str()));
                    highest = std::max(highest, std::atol(arg(*c, 0).c_str()));
                }
                const std::string name = summed_name(*c);
                auto it = std::find_if(counts.begin(), counts.end(),
                                       [&](const auto& p) { return p.first == name; });
                if (it == counts.end())
                    counts.push_back({name, 1});
                else
                    ++it->second;
            }
            std::string text = people.who(run.back()->tid, run.back()->start) + ": in " +
                               duration_text(span) + ", a tight loop:";
            for (size_t i = 0; i < counts.size(); ++i)
                text += std::string(i ? "," : "") + " " + grouped(counts[i].second) + " " + counts[i].first;
            if (highest >= 0)
                text += " (descriptors " + std::to_string(lowest) + " to " + std::to_string(highest) + ")";
            out.push_back({run.back()->end(), text, run.back()->tid, run.front()->start, run.back()->end(),
                           static_cast<long>(run.size()), false, 0, false, open_run});
            summed += static_cast<long>(run.size());
        }
        run.clear();
    };
    const Call* before = nullptr;  // the thread's last call: for a signal the kernel raised on it
    for (const Call* c : calls) {
        if (c->kind != Call::syscall) {
            flush();
            const std::string who = people.who(c->tid, c->start);
            // A write to a connection whose peer is gone fails with EPIPE, and
            // the kernel raises SIGPIPE on the writer (strace shows it as if
            // the process had sent it to itself).
            if (c->kind == Call::signal && signal_name(c->name) == "SIGPIPE" && before &&
                before->error == "EPIPE")
                out.push_back({c->start,
                               who + ": the kernel raises SIGPIPE on its " + before->name + "(" +
                                   arg(*before, 0) + ") that failed with EPIPE",
                               c->tid, c->start, c->start});
            else if (c->kind == Call::signal)
                out.push_back({c->start, who + ": the signal " + signal_name(c->name) + " arrives, " +
                                             siginfo("{" + [&] {
                                                 std::string s;
                                                 for (const auto& a : c->args) s += a + ", ";
                                                 return s;
                                             }() + "}"),
                               c->tid, c->start, c->start});
            else if (c->kind == Call::killed && people.actors.at(c->tid).worker == 0)
                out.push_back(
                    {c->start, who + ": killed by " + signal_name(c->name), c->tid, c->start, c->start});
            // (an exit is shown by its exit or exit_group)
            continue;
        }
        before = c;
        const std::string sig = signature(*c);
        const bool repeat = std::find(recent.begin(), recent.end(), sig) != recent.end();
        recent.push_back(sig);
        if (recent.size() > loop_window) recent.pop_front();
        // A call that waited long enough to say so ends a run still too short to be a tight loop.
        if (repeat && c->returned() && (c->seconds < shortest_wait_shown || run.size() >= shortest_summed)) {
            run.push_back(c);
            continue;
        }
        flush();
        one(*c);
    }
    open_run = true;
    flush();
}

// Sums up `calls[from, to)` in one line, placed where the first began: "WHO: WHAT, the next 3.05 s,
// summed up: 19 996 close → EBADF, 5 signal, ...".
void sum_up(const std::vector<const Call*>& calls, const People& people, const std::string& what,
            std::vector<Line>& out, long& summed) {
    std::vector<std::pair<std::string, long>> counts;
    for (const Call* c : calls) {
        const std::string name = known_name(*c) + (c->error.empty() ? "" : " → " + c->error);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == name; });
        if (it == counts.end())
            counts.push_back({name, 1});
        else
            ++it->second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = people.who(calls.front()->tid, calls.front()->start) + ": " + what + ", the next " +
                       duration_text(calls.back()->end() - calls.front()->start) + ", summed up:";
    for (size_t i = 0; i < counts.size(); ++i)
        text += std::string(i ? "," : "") + " " + grouped(counts[i].second) + " " + counts[i].first;
    out.push_back({calls.front()->start, text, calls.front()->tid, calls.front()->start, calls.back()->end(),
                   static_cast<long>(calls.size())});
    summed += static_cast<long>(calls.size());
}

// A stock server's own work, when the scene says so (a startup unit names
// the call that makes its listener): the first process's calls up to its
// first wait after that call, but those on the listener, and each child's
// calls before it hands the connection over with dup2, each summed up in
// one line; the model's calls stay. In a growing trace whose start-up is
// not over yet, its calls wait for it.
void sum_up_own_work(std::map<pid_t, std::vector<const Call*>>& shown, const People& people,
                     const std::string& until, bool growing, std::vector<Line>& out, long& summed) {
    for (auto& [tid, calls] : shown) {
        const Actor& a = people.actors.at(tid);
        const bool root = tid == people.root;
        if (!root && !(a.child > 0 && a.exec_at > 0 && a.worker == 0)) continue;
        auto end = std::find_if(calls.begin(), calls.end(),
                                [&](const Call* c) { return c->name == (root ? until : "dup2"); });
        if (end == calls.end()) {
            if (growing && root) calls.clear();
            continue;
        }
        std::string listener;
        if (root) {
            listener = arg(**end, 0);
            while (end != calls.end() && !(waits(**end) && (*end)->name != "connect")) ++end;
            if (end == calls.end()) {
                if (growing) calls.clear();
                continue;
            }
        }
        std::vector<const Call*> kept, own;
        bool made = false;  // the listener exists
        for (auto c = calls.begin(); c != calls.end(); ++c) {
            const Call& call = **c;
            made = made || (!listener.empty() && call.name == "socket" && call.result == listener);
            const bool on_listener = made && (arg(call, 0) == listener || call.result == listener);
            const bool mine = c < end && call.kind == Call::syscall && call.returned() && !on_listener;
            (mine ? own : kept).push_back(*c);
        }
        if (own.size() < 4) continue;
        sum_up(own, people, root ? "its own start-up" : "its own preparation for the service", out, summed);
        calls = kept;
    }
}

// A notification for a descriptor the program has already closed: one
// queued before the close that arrives after it. Each gets its aside,
// after what the program did with it.
void stale_notifications(const std::vector<Call>& calls, const People& people, const std::string& name,
                         std::vector<Line>& out) {
    std::map<pid_t, std::set<std::string>> closed;  // by process
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.kind != Call::syscall || !c.ok()) continue;
        auto& gone = closed[people.actors.at(c.tid).process];
        if (c.name == "close") gone.insert(arg(c, 0));
        if (c.name == "accept" || c.name == "accept4" || c.name == "socket" || c.name == "dup" ||
            c.name == "open" || c.name == "openat")
            gone.erase(c.result);
        if (c.name != "rt_sigtimedwait") continue;
        std::string fd = field(arg(c, 1), "si_fd");
        if (fd.empty()) fd = field(arg(c, 1), "si_int");
        if (fd.empty() || !gone.count(fd) || siginfo(arg(c, 1)).find("si_code POLL_") == std::string::npos)
            continue;
        // What the same thread did next on that descriptor, failing for it is not open.
        double after = c.end();
        bool used = false;
        for (size_t j = i + 1; j < calls.size(); ++j) {
            const Call& d = calls[j];
            if (d.tid != c.tid || d.kind != Call::syscall) continue;
            if (arg(d, 0) != fd || d.error != "EBADF") break;
            used = true;
            after = d.end();
        }
        out.push_back({after + 1e-6,
                       "a notification queued before the close arrives after it; " + name +
                           (used ? " still reads and closes descriptor " + fd + ", and both fail with EBADF"
                                 : " passes over it"),
                       c.tid, after, after, 1, false, 0, true});
    }
}

// A program on io_uring makes no accept, recv or send call: the kernel
// does them for its ring. Said once, under the call that set the ring up.
void ring_aside(const std::vector<Call>& calls, const People&, const std::string& name, std::vector<Line>& out) {
    for (const Call& c : calls)
        if (c.kind == Call::syscall && c.name == "io_uring_setup" && c.ok()) {
            out.push_back(
                {c.end() + 1e-6,
                 "the accepts, receives and sends are the ring's: " + name +
                     " makes none of those calls, the kernel does them; each io_uring_enter submits "
                     "new entries (its result counts them) and waits for completions",
                 c.tid, c.end(), c.end(), 1, false, 0, true});
            return;
        }
}

// The asides of each family of calls that has some, in the order they are
// put under the calls, each where the trace has calls of its family.
using Aside = void (*)(const std::vector<Call>&, const People&, const std::string&, std::vector<Line>&);
const std::pair<suite::calls::Family, Aside> family_asides[] = {
    {suite::calls::Family::signals, stale_notifications},
    {suite::calls::Family::io_uring, ring_aside},
};

}  // namespace

View view_of(const std::string& text, const std::string& name, const UnitRules& rule, bool growing) {
    View v;
    v.parsed = parse_trace(text, growing);
    if (v.parsed.calls.empty()) return v;
    v.people = identify(v.parsed.calls, name);
    for (const auto& n : rule.names)
        if (n.rfind("worker ", 0) == 0) v.people.first_worker = std::atoi(n.c_str() + 7);
    v.futexes.emplace(v.parsed.calls, v.people, rule.names);
    const Futexes& futexes = *v.futexes;
    Classifier classify(v.people);
    std::map<pid_t, std::vector<const Call*>> shown;
    for (const auto& c : v.parsed.calls) {
        if (c.returned()) ++v.returned;
        v.model.push_back(classify.model(c));
        if (v.model.back()) {
            shown[c.tid].push_back(&c);
        } else if (c.kind == Call::syscall && c.returned()) {
            ++v.left;
            ++v.left_out[c.name];
        }
    }
    for (const auto& u : rule.units)
        if (u.kind == Unit::startup) sum_up_own_work(shown, v.people, u.head, growing, v.lines, v.summed);
    for (const auto& [tid, calls] : shown) show_thread(calls, v.people, futexes, v.lines, v.summed);
    for (const auto& [family, aside] : family_asides) {
        const bool met = std::any_of(v.parsed.calls.begin(), v.parsed.calls.end(), [&](const Call& c) {
            const suite::calls::Call* entry = suite::calls::find(c.name);
            return c.kind == Call::syscall && entry && entry->family == family;
        });
        if (met) aside(v.parsed.calls, v.people, name, v.lines);
    }
    std::stable_sort(v.lines.begin(), v.lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
    return v;
}

void keep_begun_if_anything_between(std::vector<Line>& lines, const std::vector<double>& others) {
    std::vector<Line> kept;
    for (const auto& l : lines) {
        if (l.until == 0) {
            kept.push_back(l);
            continue;
        }
        auto inside = [&](double at) { return at > l.at && at < l.until; };
        const bool between =
            std::any_of(others.begin(), others.end(), inside) ||
            std::any_of(lines.begin(), lines.end(), [&](const Line& o) { return o.until == 0 && !o.aside && inside(o.at); });
        if (between) kept.push_back(l);
    }
    lines = std::move(kept);
}


bool waits(const Call& c) {
    if (c.name == "futex") return futex_op(c).find("WAIT") != std::string::npos;
    return suite::calls::waits(c.name);
}

}  // namespace tour::importer
