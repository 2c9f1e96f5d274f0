#include "import/trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "events/streams.hpp"
#include "files.hpp"
#include "import/lines.hpp"
#include "proc.hpp"

namespace tour {

namespace {

using namespace trace;
using namespace importer;


// How strace writes: every thread and child (-f), attach messages left out
// (-q), times to the microsecond since the epoch (-ttt) and each call's
// duration (-T), whole buffers up to 2048 bytes (-s), and its own count of
// the calls at the end (-C). The tracer runs as a grandchild in a process
// group of its own (-DD), so the program keeps the process ID, the terminal
// signals and the exit status the tour knows. Each descriptor is shown with
// what it is (-yy), a socket with its own endpoints, so that a connection is
// known on every call whatever accept was asked for.
const std::vector<std::string> strace_options = {"-f", "-q", "-ttt", "-T", "-s", "2048", "-C", "-DD", "-yy"};

// Live: how often the growing trace is read, and how long a line waits for
// strace to write the calls of other threads that came before it.
constexpr std::chrono::milliseconds follow_period{100};
constexpr std::chrono::milliseconds settle_time{250};
// A wait's beginning found this recently still comes out in its place.
constexpr std::chrono::milliseconds in_time = live_hold - std::chrono::milliseconds(150);

std::atomic<int> traces_started{0};

Clock::time_point steady(double epoch_seconds, double offset) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(epoch_seconds - offset)));
}

// A line of the trace as the transcript shows it (`shown`) and the
// pictures draw it (`drawn`): an aside of the trace's, or a mark of a call
// or a loop, on the lane of the thread that made it.
Event line_event(const Line& l, const People& people, double offset, bool shown, bool drawn) {
    if (l.aside) return event_of({}, steady(l.at, offset), steady(l.at, offset), Aside{l.text, false});
    const std::string who = people.who(l.tid, l.begin) + ": ";
    const size_t own = l.text.rfind(who, 0) == 0 ? who.size() : 0;
    Event e = event_of({"", people.actors.at(l.tid).process, l.tid, ""}, steady(l.begin, offset),
                       steady(l.end, offset), Mark{l.text, own, l.count, l.waits, shown, drawn});
    e.stamp = steady(l.at, offset);
    return e;
}

// Every call of the trace, on the tour's clock, with the marks of its lines,
// as the events of the transcript and the pictures.
std::vector<Event> events_of(const Parsed& parsed, const People& people, const Futexes& futexes,
                             const std::vector<bool>& model, const std::vector<Event>& marks, double offset) {
    std::vector<Event> calls;
    for (size_t i = 0; i < parsed.calls.size(); ++i) {
        const Call& c = parsed.calls[i];
        const Whose whose{"", people.actors.at(c.tid).process, c.tid, people.who(c.tid, c.start)};
        Called called{c, c.kind == Call::syscall ? describe(c, people, futexes) : c.name, model[i], waits(c)};
        calls.push_back(event_of(whose, steady(c.start, offset), steady(c.end(), offset), std::move(called)));
    }
    return trace_events(calls, marks);
}

// strace's times are the system clock's; the transcript's are the steady clock's.
double clock_offset() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double seconds(std::chrono::milliseconds d) {
    return std::chrono::duration<double>(d).count();
}

// When each line of the transcript happened, in seconds since the epoch.
std::vector<double> epoch_times(const Transcript& t, double offset) {
    std::vector<double> times;
    for (const auto at : t.times()) times.push_back(std::chrono::duration<double>(at.time_since_epoch()).count() + offset);
    return times;
}

}  // namespace

std::string tracing_unavailable(const std::string& strace, const std::string& dir) {
    if (strace.empty()) return "--syscalls needs strace (apt-get install strace); the scenes run without it";
    const std::string file = dir + "/tracing-check.strace";
    std::string output;
    std::vector<std::string> argv = {strace};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {"-o", file, "--", "/bin/true"});
    const int status = suite::run_command(argv, &output);
    const std::string trace = read_log(file);
    unlink(file.c_str());
    if (status == 0 && trace.find("execve(") != std::string::npos) return "";
    std::string why = output.substr(0, output.find('\n'));
    if (why.empty()) why = "strace ended with status " + std::to_string(status);
    return "--syscalls: strace cannot trace here (" + why + "); the scenes run without it";
}

pid_t tracer_of(pid_t pid) {
    return static_cast<pid_t>(std::atol(suite::status_field(pid, "TracerPid").c_str()));
}

Trace::Trace(const std::string& strace, const std::string& dir, const std::string& name,
             const UnitRules* rules, std::string& path, suite::Options& options,
             const std::vector<std::string>& extra)
    : name_(name),
      rules_(rules),
      file_(dir + "/" + name + "." + std::to_string(++traces_started) + ".strace") {
    std::vector<std::string> args = strace_options;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", file_, "--", path});
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    path = strace;
    // LeakSanitizer stops the process's threads with ptrace when it ends,
    // which a traced process cannot do: in a sanitizer build it says so and
    // fails the program. A traced run leaves the leak check to the tests.
    suite::add_asan_option(options, "detect_leaks=0");
}

Trace::~Trace() {
    stop_following();
}

void Trace::follow(Transcript& t) {
    following_ = true;
    follower_ = std::thread([this, &t] {
        const UnitRules none;
        const UnitRules& rule = rules_ ? *rules_ : none;
        while (following_) {
            {
                std::unique_lock g(follow_lock_);
                follow_wake_.wait_for(g, follow_period, [&] { return !following_; });
            }
            View v = view_of(read_log(file_), name_, rule, true);
            const double offset = clock_offset();
            keep_begun_if_anything_between(v.lines, epoch_times(t, offset));
            // A line is settled once strace has had the time to write what
            // came before it; a loop's line, once the loop is over; and the
            // beginning of a wait is shown only while it still comes out in its place.
            const double now = epoch_now();
            const double settled = now - seconds(settle_time), late = now - seconds(in_time);
            std::vector<Event> events;
            std::lock_guard g(merged_lock_);
            for (const auto& l : v.lines) {
                if (l.at > settled || l.open || (l.until != 0 && l.at < late) || merged_.count({l.at, l.text}))
                    continue;
                merged_.insert({l.at, l.text});
                // The pictures draw it once the trace is whole (show).
                events.push_back(line_event(l, v.people, offset, true, false));
            }
            if (!events.empty()) t.merge(events);
        }
    });
}

void Trace::stop_following() {
    if (!follower_.joinable()) return;
    {
        std::lock_guard g(follow_lock_);
        following_ = false;
    }
    follow_wake_.notify_all();
    follower_.join();
}

void Trace::show(Transcript& t, bool text_too) {
    const bool live = follower_.joinable();
    stop_following();
    // The tracer writes its count once the last traced process has gone.
    std::string text;
    const bool complete = suite::eventually(
        [&] {
            text = read_log(file_);
            return text.find(" total\n") != std::string::npos;
        },
        suite::patience(std::chrono::seconds(10)));
    const UnitRules none;
    const UnitRules& rule = rules_ ? *rules_ : none;
    View v = view_of(text, name_, rule, false);
    if (v.parsed.calls.empty()) return;

    const double offset = clock_offset();
    keep_begun_if_anything_between(v.lines, epoch_times(t, offset));
    // Each line shown, live not what the follower has shown already, nor
    // the beginning of a wait that would come out too late to be in its
    // place; and drawn, each call and loop once, not where a wait began nor the asides.
    std::vector<Event> marks;
    {
        std::lock_guard g(merged_lock_);
        const double late = epoch_now() - seconds(in_time);
        for (const auto& l : v.lines) {
            const bool shown =
                text_too && (!live || ((l.until == 0 || l.at >= late) && !merged_.count({l.at, l.text})));
            const bool drawn = l.until == 0 && !l.aside;
            if (shown || drawn) marks.push_back(line_event(l, v.people, offset, shown, drawn));
        }
    }
    std::vector<Event> events = events_of(v.parsed, v.people, *v.futexes, v.model, marks, offset);
    const std::vector<Event> ring = ring_transfers(t.events(), events);
    events.insert(events.end(), ring.begin(), ring.end());
    t.merge(std::move(events));
    if (!text_too) return;

    t.note(name_ + "'s trace: " + grouped(v.returned) + " system calls, as strace counts them; " +
            grouped(v.returned - v.left - v.summed) + " shown one by one, " + grouped(v.summed) +
            " summed up, " + grouped(v.left) + " left out as the loader's and the C library's (" +
            most_counted(v.left_out) + ")");
    t.check(complete && v.parsed.counted_total == v.returned,
            "the tour reads every call strace counted in " + name_ + "'s trace",
            "strace counted " + std::to_string(v.parsed.counted_total) + ", the tour read " +
                std::to_string(v.returned));
    // The units that the transcript's scene counts for this program, once:
    // not those of a server it only talks to, nor of its later runs.
    static std::mutex counted_lock;
    static std::set<std::pair<const Transcript*, std::string>> counted;
    std::vector<std::string> costs;
    {
        std::lock_guard g(counted_lock);
        if (!rules_ || counted.count({&t, name_})) return;
        for (const auto& u : rule.units) {
            if (u.kind == Unit::startup) continue;
            std::string line = unit_line(u, unit_calls(u, v.parsed.calls, v.people, v.model),
                                         v.parsed.calls, v.people, v.model);
            // A broadcast with no waiter makes no call: the threads came after it.
            if (line.empty() && u.kind == Unit::start_signal)
                line = "cost: " + u.what +
                       ": 0 system calls in this run (none in the trace: a broadcast that finds no thread "
                       "waiting makes no call)";
            if (line.empty()) continue;
            costs.push_back(line);
            counted.insert({&t, name_});
        }
    }
    for (const auto& line : costs) t.note(line);
}

std::string injected_mark(const std::string& note, const std::string& error) {
    if (note.find("DELAYED") != std::string::npos) return "    ← held back by the tour (--without)";
    if (note.find("INJECTED") == std::string::npos) return "";
    return error.empty() ? "    ← skipped by the tour (--without): not made, its success made up"
                         : "    ← made to fail by the tour (--without)";
}

}  // namespace tour
