// --without: the tour runs a program twice against the client that provokes
// a fault, once as it is and once with one guard taken away at run time (a
// call skipped or made to fail by strace, or the harness's preload library),
// the program's file and build unchanged, and shows what the guard prevents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "stage/stage.hpp"

namespace tour {

// How a guard is taken away at run time. The second run's means are the
// guard's: strace's injection when it names a call (`syscall`), the preload
// library when it has settings for one (`preload`), or both.
enum class Way {
    inject,    // strace skips the guard's call, makes it fail, or holds it back (-e inject=...:when=N)
    preload,   // a preload library changes what the program meets, or how a call is made
    provoked,  // the guard stays, and the second run provokes its fault instead, by either means
    at_work,  // the program's own loop or flag, which nothing at run time reaches: its scene shows it at work
    unguarded,  // a fault the program has no guard for: its scene provokes it, beside a server without it
};

struct Guard;

// inject: the first run, under strace, which finds which call of its kind
// the guard's is. The guard's lesson says what it starts and what it does
// meanwhile, so that the program makes the call (Guard::probe).
class Probing {
public:
    Probing(const Settings& settings, const Guard& guard, std::vector<std::string> tracer,
            std::function<int()> count);
    ~Probing();  // stops what it started
    Probing(const Probing&) = delete;

    const Settings& settings;
    const Guard& guard;
    // Starts the guard's program, or `path` (a super-server that starts it),
    // with `options`, under the strace that finds the call; its pid.
    pid_t start(suite::Options options = {}, const std::string& path = "");
    // Waits until the call has been made; which of its kind it is, or 0.
    int made(suite::Millis limit = suite::patience(5s));
    int found() const { return found_; }

private:
    std::vector<std::string> tracer_;
    std::function<int()> count_;
    std::unique_ptr<suite::Process> process_;
    int found_ = 0;
};

// Probes for the common cases: the program started with these arguments,
// and the call made on its own; or, once it listens on `port`, a client
// that connects, sends `bytes` once it has been taken (if any), and resets.
std::function<void(Probing&)> probe_started(std::vector<std::string> args);
std::function<void(Probing&)> probe_connected(std::vector<std::string> args, int port,
                                              std::string bytes = "");
// The client of probe_connected, for a probe that starts the program its own way.
void probe_client(Probing& p, pid_t server, int port, const std::string& bytes = "");

// One run of a guard's scene: as it is, or with the guard taken away.
struct Run {
    Transcript& t;
    const Settings& settings;
    const Guard& guard;
    bool without;        // the guard has been taken away
    bool fault = false;  // the scene saw what the guard prevents
    std::string seen;    // what it saw, in one line
};

struct Guard {
    std::string program{};
    std::string name{};
    std::string prevents{};  // what happens without it
    Way way = Way::at_work;
    std::string how{};  // how the tour takes it away; for kept and later, why it does not
    // inject: the call, found in a first run under strace as the one whose
    // line holds `pattern`, and what strace does to it ("retval=0").
    std::string syscall{}, pattern{}, action{};
    std::string after{};   // inject: the call is the first after a line of its thread that holds this
    std::string traced{};  // inject: the calls to trace beside it in that first run, for `after`
    // inject: that first run, as the lesson makes it; none: the program
    // started with no arguments makes the call on its own.
    std::function<void(Probing&)> probe{};
    std::vector<std::string> preload{};  // preload: the library's settings
    std::string library{};     // preload: "" for the harness's fault library, else one beside the programs
    bool fate_traced = false;  // both runs under strace, whose log tells how each process ended
    bool every_call = false;   // inject: every call of its kind, which the program makes only there
    std::function<void(Run&)> scene{};
    std::string survives{};  // what the run with the guard shows
    std::string fails{};     // what the run without it shows; for a lesson, "" (it survives too)
    std::string source{};    // the program's file, from the source tree's top
    std::string marker{};    // unguarded: the start of the comment that names the fault, quoted for it
};

// What the lessons declare: their guards in the order of the registry's
// programs, and each program that has none, with why.
struct Declared {
    std::vector<const Guard*> guards;
    std::vector<std::pair<std::string, std::string>> unguarded;
};

// A guard that ignores a signal, taken away alike everywhere: strace skips
// the program's signal(SIG, SIG_IGN).
Guard skipping_sig_ign(int signal, Guard g);

std::string guard_id(const Guard& g);

// What the guards' scenes share.
// SIGSTOP, and waits until every thread of it is stopped (a traced one shows 't').
bool stop(Transcript& t, Program& p);
bool stop(Transcript& t, pid_t pid, const std::string& who);
void resume(Transcript& t, Program& p);
void resume(Transcript& t, pid_t pid, const std::string& who);
// Shows whether the program ignores the signal, and checks that the guard
// is there exactly when it should be: a removal that stops removing fails.
void expect_ignored(Run& r, Program& p, int signal, const std::string& name);
void expect_ignored(Run& r, pid_t pid, const std::string& who, int signal, const std::string& name);
// The client closes first and the server closes its side.
void leave(Transcript& t, Program& server, Client& c, int fd);
// The children of the process, and how many of them are zombies.
std::vector<pid_t> children(pid_t pid, int* zombies = nullptr);
// How the program ended, or "it is still running"; waits up to `limit`.
std::string ending(Program& p, suite::Millis limit, std::optional<suite::Exit>& exit);
// How long a process seen without the client's descriptor may take to end.
suite::Millis on_its_way_out();
// The super-server that starts a program for each connection on a port of
// 127.0.0.1, with the connection as its descriptors 0 and 1 (systemd's
// socket activator, in inetd mode); "" when it is not installed.
std::string super_server();
suite::Options super_server_options(const Settings& settings, const std::string& program, int port);
// How the process `pid` of the program's run ended, as strace saw it
// ("killed by SIGPIPE", "exited with 0"); "" while it runs, or without a trace.
std::string traced_end(const Program& p, pid_t pid);
// The result of one of the tour's waits: one that ran out of patience is
// shown, and makes the run not as expected.
bool waited(Transcript& t, bool done, const std::string& what);

// Changes `path` and `options` so that the program starts under strace with
// settings.inject, its trace thrown away: the run without a guard.
void run_under_injector(const Settings& settings, std::string& path, suite::Options& options);

// With no names, lists every guard: PROGRAM:GUARD, what it prevents, how it
// is taken away (or why it is not). Else runs each guard named (PROGRAM:GUARD,
// or PROGRAM for all of its guards) twice; returns the tour's exit status.
int run_without(const std::vector<std::string>& names, const Settings& settings, const Declared& declared);

}  // namespace tour
