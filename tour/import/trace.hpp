// A scene's programs under strace, for --syscalls and --without: each
// program runs under strace -f, and once it has ended its trace is read,
// the calls that carry the model are put into the transcript in time order
// beside the tour's own events (who made each call, read for a learner,
// tight loops summed up), with their events for the pictures, and the scene
// ends with what one unit of the program's work cost in system calls,
// counted from the trace. In a live tour the trace is also read as it
// grows, and its calls shown as they come; a call still waiting is shown
// where it began.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "events/transcript.hpp"

namespace tour {

// Why the tour cannot trace here, in one line, or "" when it can: strace is
// missing, or the system does not let it trace.
std::string tracing_unavailable(const std::string& strace, const std::string& dir);

// The process that traces `pid` (strace), or 0.
pid_t tracer_of(pid_t pid);

// What one unit of a program's work is, in its trace.
struct Unit {
    std::string what;
    enum Kind {
        round,         // one round of the program's loop, from a call that begins it to the next
        connection,    // everything one connection cost, in every process it passed through
        whole,         // the whole run, the loader's part included
        start_signal,  // from a condition variable's broadcast until each waiter holds the mutex
        startup,       // a stock program's own start-up, up to its first `head` call: summed up, not counted
    } kind;
    int child = 0, worker = 0;  // whose calls: round
    std::string head;           // round: the call that begins each round ("read", "read 0", "read|accept")
    bool needs_bytes = true;    // round: one in which a read brought bytes
};

// The units a scene counts for one program it traces, and the program's
// names for its futex words ("mutex m_lock") and for its first thread
// besides main where it prints a number for each ("worker 0").
struct UnitRules {
    std::vector<Unit> units;
    std::vector<std::string> names;
};

// The units a scene counts, by the name of the traced program.
using SceneUnits = std::map<std::string, UnitRules>;

Unit round_unit(const std::string& what, int child, int worker, const std::string& head,
                bool needs_bytes = true);
Unit other_unit(const std::string& what, Unit::Kind kind);
Unit startup_unit(const std::string& until);

// One program's trace, from its start to its end and its children's.
class Trace {
public:
    // Changes `path` and `options` so that the program starts under strace,
    // which writes into a new file in `dir`. `rules` are the units to count
    // for the transcript it shows in, or null.
    // `extra` are more options for strace (--without's -e inject=...).
    Trace(const std::string& strace, const std::string& dir, const std::string& name, const UnitRules* rules,
          std::string& path, suite::Options& options, const std::vector<std::string>& extra = {});
    ~Trace();
    Trace(const Trace&) = delete;
    // Live: puts the calls into the transcript as the trace grows, each
    // once strace has written what came before it, until show.
    void follow(Transcript& t);
    // Once the program and everything it started have ended: waits for the
    // tracer's last lines and puts what they show into the transcript: its
    // events always, drawn; shown too when `text_too` (live, those that
    // follow has not shown yet), with the counts.
    void show(Transcript& t, bool text_too = true);
    const std::string& file() const { return file_; }

private:
    void stop_following();

    std::string name_;
    const UnitRules* rules_;
    std::string file_;
    std::thread follower_;
    std::mutex follow_lock_;
    std::condition_variable follow_wake_;
    std::atomic<bool> following_{false};
    std::mutex merged_lock_;
    std::set<std::pair<double, std::string>> merged_;  // the lines follow has put into the transcript
};

// How long a live tour holds each line before it prints it, so that the
// lines of a trace, which are read a little after the calls, fall into place.
constexpr std::chrono::milliseconds live_hold{600};

// What a line of the --syscalls view adds to a call that --without changed,
// from what strace noted after its result ("(INJECTED)"), or "".
std::string injected_mark(const std::string& note, const std::string& error);

}  // namespace tour
