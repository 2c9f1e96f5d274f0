// What a scene of the tour works with: the programs it starts, whose output
// lands in the transcript as it comes, the clients it drives, and a few
// facts read from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "import/trace.hpp"
#include "events/transcript.hpp"

namespace tour {

using namespace std::chrono_literals;
using suite::Millis;

struct Settings {
    std::string bin_dir;    // where the suite's programs are
    // Each scene, and each run of a guard, in a private network namespace of
    // its own (own_network); else all of them on this machine's loopback, one at a time.
    bool isolated = false;
    std::string xinetd;     // the super-server's path, or "" when none is installed
    std::string strace;     // with --syscalls, the tracer that every program runs under; else ""
    std::string trace_dir;  // where the traces go
    bool live = false;      // each line printed as it happens (--live): the traces are followed as they grow
    // The traced calls show in the transcripts' text, not only in their pictures.
    bool calls_shown = true;
    // By transcript: the units of work its scene counts for the programs it traces.
    std::map<std::string, const SceneUnits*> units;
    // With --without, for the run without a guard: strace's options that take
    // it away (-e inject=...), and strace itself; every program then runs
    // under strace, traced or not.
    std::vector<std::string> inject;
    std::string injector;
    // With --without, for the run without a guard: the environment that
    // preloads a library into every program the run starts (LD_PRELOAD=...).
    std::vector<std::string> preload;
    // With --without, for a guard whose fault is how a process ends: where
    // strace, which every program of both runs then starts under, writes.
    std::string fate_log;
    // The program's two streams shown in the order it wrote them, not in the
    // order the tour read them: it runs under strace tracing only its writes
    // (when every call is traced for the pictures, that trace tells), and its
    // lines follow the order of its writes to descriptors 1 and 2. With
    // --syscalls its writes are in the transcript themselves, at their times,
    // and its lines as ever. For a program whose terminal shows nothing but
    // what it writes; a scene sets it where that order matters.
    bool written_order = false;
};

// Why a program started with `settings` would have its two streams shown in
// the order the tour read them though it asks for the order written, or ""
// when they follow its writes.
std::string written_order_unknown(const Settings& settings);

// The transcripts that one scene fills, by program; only the programs asked for have one.
struct Stage {
    const Settings& settings;
    std::map<std::string, Transcript*> transcripts;

    bool wanted(const std::string& name) const { return transcripts.count(name) != 0; }
    Transcript& operator[](const std::string& name) const { return *transcripts.at(name); }
};

// Every process the tour has started and not yet reaped, so that an
// interrupted tour can stop them (and their children) by their IDs.
void register_live(pid_t pid);
void forget_live(pid_t pid);
void kill_everything_live();

// One of the suite's programs (or a stock tool), started for a scene. Its
// standard output and error go into the transcript line by line as they come.
class Program {
public:
    // `name` is a program of the suite; `path` overrides where it is found.
    Program(Transcript& t, const Settings& settings, const std::string& name, suite::Options options = {},
            const std::string& path = "");
    ~Program();
    Program(const Program&) = delete;

    bool started() const { return process_ != nullptr; }
    const std::string& name() const { return name_; }
    pid_t pid() const;
    suite::Process& process() { return *process_; }
    // Where strace writes what this run's processes did, or "" when it does not run under strace.
    std::string trace_file() const;

    std::vector<std::string> output_lines() const;  // complete lines of standard output so far
    bool wait_output(std::string_view text, Millis limit = suite::patience(10s), int count = 1);
    bool wait_errors(std::string_view text, Millis limit = suite::patience(10s), int count = 1);

    void interrupt();  // types ^C on its terminal
    std::optional<suite::Exit> wait_exit(Millis limit = suite::patience(10s));
    // ^C, and a harder stop if that does not end it; returns how it ended.
    suite::Exit end_by_interrupt();
    void drain();  // moves what it printed into the transcript
    // From now on a line the same as the one before it is counted, not
    // shown: a loop that prints one line over and over takes one line more.
    void sum_repeats() { sum_repeats_ = true; }

private:
    // Shows the lines of both streams that the transcript does not hold yet,
    // in the order the harness took them. With `flush`, a last line without its end too;
    // with `repeats`, the count of a repeated line, and the next line is
    // shown in full even if it is the same: the tour's next event follows,
    // and a count always sits right under the line it counts.
    void drain_streams(bool flush, bool repeats);
    struct Taken {
        suite::TimedLine line;
        int stream;  // 0 standard output, 1 standard error
    };
    // The lines not shown yet, in the order the harness took them; a line
    // without its end only with `flush`, or once it has waited long enough.
    std::vector<Taken> take_as_read(bool flush);
    // The lines not shown yet that strace's log of its writes accounts for,
    // in the order of those writes: each line where the write that ended it is.
    std::vector<Taken> take_as_written();
    // Whether the log accounts for every complete line the harness holds,
    // waiting up to `limit` for it; if not, and with `lose`, the rest are
    // shown as read.
    bool writes_cover_lines(Millis limit, bool lose = true);
    // The program's lane: its process's main thread.
    Whose whose() const;
    // Its start or its end, now.
    Event moment(What what) const;

    Transcript& t_;
    std::string name_;
    std::unique_ptr<suite::Process> process_;
    mutable std::mutex drain_lock_;
    size_t out_shown_ = 0, err_shown_ = 0;  // what the transcript holds of each stream
    size_t out_read_ = 0, err_read_ = 0;    // how much of each stream the last drain saw
    bool ended_logged_ = false;
    bool sum_repeats_ = false;
    // By stream: the last line shown, its repeats since, when the last of
    // them was taken, and how many lines the transcript held with it.
    struct Repeats {
        std::string last;
        long count = 0;
        Clock::time_point at{};
        size_t lines = 0;
    };
    Repeats repeats_[2];
    std::atomic<bool> watching_{true};
    std::thread watcher_;
    std::optional<Transcript::Source> source_;
    std::unique_ptr<Trace> trace_;  // with --syscalls
    std::string fate_log_;          // with --without, for a guard whose fault is how a process ends
    // With settings.written_order: the log of its writes (its own, or the
    // --syscalls trace), the directory of its own, and why its lines are
    // shown as read after all ("" while they follow the writes).
    std::string writes_log_;
    std::unique_ptr<trace::GrowingTrace> writes_;  // that log, read as it grows
    std::unique_ptr<suite::TempDir> writes_dir_;
    std::string order_lost_;
    size_t lines_shown_[2] = {0, 0};  // by stream, the lines shown in the order of the writes
    Clock::time_point last_shown_{};
    bool calls_shown_ = true;
};

// A TCP client as a user's client would be; everything it does is in the transcript.
class Client {
public:
    Client(Transcript& t, std::string name, int port, const std::string& host = "127.0.0.1");
    bool connected() const { return c_.fd() >= 0; }
    int local_port() const { return c_.local_port(); }
    int fd() const { return c_.fd(); }  // to wait for its bytes beside other descriptors (poll)
    const std::string& name() const { return name_; }

    void send(std::string_view bytes);
    // Up to n bytes, as many as come within `limit`; all of them are logged.
    std::string receive(size_t n, Millis limit = suite::patience(5s));
    // Receives exactly the bytes expected, and checks them.
    bool expect(std::string_view bytes, Millis limit = suite::patience(5s));
    // Checks that nothing comes for `quiet`.
    bool expect_nothing(Millis quiet, const std::string& why);
    // Checks that the server ends the stream.
    bool expect_end(Millis limit = suite::patience(5s));
    void shutdown_write();
    void close();
    void reset();  // closes with SO_LINGER 0: the server's side sees ECONNRESET
    bool saw_end() const { return saw_end_; }  // whether a read so far met the end of the stream

private:
    // Reads up to n bytes within `limit`, or less when they differ from `expected`.
    std::string gather(size_t n, Millis limit, const std::string_view* expected);
    // Puts what it did from `at` until now into the transcript.
    void act(Clock::time_point at, What what);
    // Puts what its reads took into the transcript as one receive, if they took anything.
    void received(std::vector<Piece> pieces);

    Transcript& t_;
    std::string name_;
    suite::Connection c_;
    bool saw_end_ = false;
    std::string stream_;
};

// Gives the calling thread, which runs one scene or one run of a guard, a
// network namespace of its own when the tour has them (settings.isolated):
// the sockets, processes and threads it makes from then on are in it, so
// that every scene listens on its program's own port beside the others.
// "" when it has one, or needs none; else why it has none.
std::string own_network(const Settings& settings);

// Outside a private namespace, whether the scene's ports are free on this
// machine; the transcript says why it is skipped when they are not.
bool ports_free(const Stage& stage, Transcript& t, const std::vector<int>& ports);
bool ports_free(const Settings& settings, Transcript& t, const std::vector<int>& ports);

using suite::arguments;

// Waits until the server listens on `port`; false (with the reason in the
// transcript) when it does not.
bool wait_until_listening(Transcript& t, Program& server, int port);

// Ends the program with ^C and checks that the interrupt is what ended it.
bool end_by_interrupt(Transcript& t, Program& p);
// Ends the program with ^C, on which it ends as `expected` (a pool's parent
// ends every worker and then itself, with status 0).
bool end_by_interrupt(Transcript& t, Program& p, const suite::Exit& expected);

// Checks that the program has ended, or ends within `limit`, as expected.
bool check_exit(Transcript& t, Program& p, const suite::Exit& expected, Millis limit = suite::patience(10s));

using suite::padded;

// Facts from /proc.
std::string join(const std::vector<int>& numbers, const char* separator = " ");
using suite::descriptor_table;
// Waits until a single-threaded server has taken a new connection and gone
// back to waiting for its next event; logs and returns the connection's
// descriptor, adding it to `known`, or -1.
int wait_accepted(Transcript& t, Program& server, std::vector<int>& known, const std::string& client);

}  // namespace tour
