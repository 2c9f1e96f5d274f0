// Starting a built program the way a user's shell would, and watching it.
//
// Standard output goes to a pseudo-terminal, because the programs never flush
// it: on a terminal the C library writes each line as it ends, on a pipe the
// lines would wait in the buffer. Standard error goes to a pipe. The child
// starts in a process group of its own with an empty signal mask, default
// dispositions and only the descriptors it is given, whatever the test
// process has. The terminal is not its controlling terminal, so nothing it
// starts is hung up when it ends, as with a program run from a shell.
//
// The program is its whole process group: stopping it signals the group,
// and once the program is reaped, whatever it started that is still in its
// group is killed and waited for, so that no worker or child outlives the
// Process (see stop and the destructor).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace suite {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A deadline that stretches on slow builds: base times SUITE_TIMEOUT_SCALE (default 1).
Millis patience(Millis base = 20s);

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, Millis limit = patience());

// The path of a program of the suite in the build tree.
std::string program_path(const std::string& name);

struct Limit {
    int resource;  // RLIMIT_*
    rlim_t value;  // soft and hard limit alike
    // Only the soft limit: the hard one stays, so that the limit can be raised again later.
    bool soft_only = false;
};

struct Options {
    std::vector<std::string> args;     // argv[1] onwards
    std::optional<std::string> argv0;  // defaults to the program's path
    enum class Input { null, pipe, descriptor } input = Input::null;
    int input_fd = -1;            // Input::descriptor: becomes descriptor 0
    bool input_on_stdio = false;  // descriptors 1 and 2 are input_fd too, as a super-server hands over
    std::vector<Limit> limits;
    std::vector<std::string> environment;  // NAME=value entries, in place of inherited ones of that name
    // A user namespace of its own in which the program is this user and
    // group, both mapped to the caller's effective ones, made by util-linux's
    // unshare (how xinetd runs as an ordinary user: xinetd.hpp).
    std::optional<std::pair<uid_t, gid_t>> as_user;
    unsigned short columns = 0;  // the width its terminal (standard output) says it has; 0: none said
};

// Options with these command-line arguments and nothing else.
Options arguments(std::vector<std::string> args);

// Adds `option` ("name=value") to the ASAN_OPTIONS the program gets: those
// already in `options`, or else the inherited ones.
void add_asan_option(Options& options, std::string_view option);

struct Exit {
    int code = -1;   // exit status, or -1 when a signal ended it
    int signal = 0;  // the signal that ended it, or 0
    bool operator==(const Exit&) const = default;
    std::string describe() const;
};
Exit exited(int code);
Exit killed_by(int signal);

enum class Stream { output, errors };

// A line of a program's output, with the moment the harness's reader took
// its last byte from the terminal or pipe.
struct TimedLine {
    Clock::time_point at;
    std::string text;   // without its newline
    bool ended = true;  // false: the last bytes so far, still without a newline
    size_t end = 0;     // the stream's offset just past the line (and its newline)
};
using TimedLines = std::vector<TimedLine>;

class Process {
public:
    // Starts the suite's program `name`; throws std::runtime_error when it cannot.
    explicit Process(const std::string& name, const Options& options = {});
    // Starts an arbitrary executable by path (a stock tool such as xinetd).
    static Process start_path(const std::string& path, const Options& options = {});
    Process(Process&&) = delete;
    // Kills and reaps it if still running, kills what is left of its group, and
    // fails the test on a sanitizer report or a sanitizer's own fatal error.
    ~Process();

    pid_t pid() const { return pid_; }
    std::string output() const;  // all of standard output so far
    std::string errors() const;  // all of standard error so far

    // Waits until standard output (or error) holds `text` `count` times.
    bool wait_output(std::string_view text, Millis limit = patience(), int count = 1) const;
    bool wait_errors(std::string_view text, Millis limit = patience(), int count = 1) const;

    // The lines of a stream from byte offset `from` on, each stamped when it
    // was read; with `partial`, the bytes after the last newline too.
    TimedLines lines(Stream stream, size_t from = 0, bool partial = false) const;
    // Waits until `done` holds for the complete lines of standard output, or
    // `limit` passes; returns the lines seen either way.
    TimedLines watch_output(const std::function<bool(const TimedLines&)>& done, Millis limit = patience()) const;
    // Waits until standard output holds more than `output` bytes or standard
    // error more than `errors`; false when `limit` passes or both streams
    // end first.
    bool wait_more(size_t output, size_t errors, Millis limit) const;

    void write_input(std::string_view bytes);  // Input::pipe only
    void close_input();
    void send_signal(int signal) const;  // to the program alone
    // What ^C on its terminal does: SIGINT to its process group.
    void terminal_interrupt();

    bool running();
    std::optional<Exit> wait_exit(Millis limit = patience());
    // SIGTERM to its process group, then SIGKILL to the group if the program
    // lingers; the program reaped either way, and the rest of its group killed.
    Exit stop();

    // Whether the test should fail when standard error carries a sanitizer report.
    bool check_sanitizers = true;

private:
    Process(const std::string& path, const Options& options, int);
    void spawn(const std::string& path, const Options& options);
    void release();
    void pump();
    void signal_all(int signal) const;
    void end_group();
    bool wait_text(const std::string& stream, std::string_view text, Millis limit, int count) const;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int master_ = -1;  // the terminal's master side: the program's standard output
    int err_ = -1;     // read end of the standard error pipe
    int in_ = -1;      // write end of the standard input pipe
    int wake_[2] = {-1, -1};
    std::optional<Exit> exit_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::string out_text_;
    std::string err_text_;
    // When the reader took each piece: the stream's size after it, and the moment.
    std::vector<std::pair<size_t, Clock::time_point>> out_times_, err_times_;
    bool pumping_ = true;
    std::thread reader_;
};

// Called with the standard error of a program that printed a sanitizer
// report; the tests make it a failure. By default it prints the report.
extern std::function<void(const std::string&)> sanitizer_report;

// Runs a command to its end and returns its exit status (or 128 + signal);
// its standard output and error are collected into `output` when given.
// When it has not ended by `limit`, it is killed with everything it started
// (its process group) and the status is 128 + SIGKILL.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                Millis limit = patience(60s));

// Makes bytes readable: printable text as it is, other bytes escaped.
std::string escape(std::string_view bytes);

}  // namespace suite
