#include "stage/without.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "faults.hpp"
#include "files.hpp"
#include "proc.hpp"
#include "registry.hpp"
#include "trace/strace.hpp"

namespace tour {

std::string guard_id(const Guard& g) {
    return g.program + ":" + g.name;
}
// ---------------------------------------------------------------- what the scenes share

// SIGSTOP, and waits until every thread of the process is stopped: a
// thread the group stop has not reached yet (under strace each one is
// stopped on its own) would still take what a client sends.
bool stop(Transcript& t, Program& p) {
    return stop(t, p.pid(), p.name());
}

bool stop(Transcript& t, pid_t pid, const std::string& who) {
    t.sync();
    t.add(said(who, Steered{Steered::stop}));
    kill(pid, SIGSTOP);
    const bool stopped = suite::eventually([&] {
        const auto threads = suite::thread_ids(pid);
        return !threads.empty() && std::all_of(threads.begin(), threads.end(), [](pid_t tid) {
            const char s = suite::process_state(tid);
            return s == 'T' || s == 't';
        });
    });
    return t.check(stopped, who + " stops, every thread of it");
}

void resume(Transcript& t, Program& p) {
    resume(t, p.pid(), p.name());
}

void resume(Transcript& t, pid_t pid, const std::string& who) {
    t.sync();
    t.add(said(who, Steered{Steered::go_on}));
    kill(pid, SIGCONT);
}

// Shows whether the program ignores the signal, and checks that the guard
// is there exactly when it should be: a removal that stops removing fails.
void expect_ignored(Run& r, Program& p, int signal, const std::string& name) {
    expect_ignored(r, p.pid(), p.name(), signal, name);
}

void expect_ignored(Run& r, pid_t pid, const std::string& who, int signal, const std::string& name) {
    const bool ignored = suite::ignores_signal(pid, signal);
    r.t.sync();
    r.t.add(said(who, Seen{ignored ? Seen::ignoring : Seen::not_ignoring, pid, 0, name}));
    r.t.check(ignored != r.without, r.without ? name + " not ignored: the guard is gone" : name + " ignored");
}

// The client closes first and the server closes its side: the connection's
// last state stays with the client, and the server's port is free again
// for the next run (the chat servers bind without SO_REUSEADDR).
void leave(Transcript& t, Program& server, Client& c, int fd) {
    c.close();
    const bool closed = suite::wait_closed(server.pid(), fd, suite::patience(5s));
    t.check(closed, server.name() + " closes " + c.name() + "'s descriptor " + std::to_string(fd));
}

// The children of the process, and how many of them are zombies, read
// again while a child that ends under the read makes it fail (the C++
// library turns the read's ESRCH into an exception).
std::vector<pid_t> children(pid_t pid, int* zombies) {
    for (int tries = 0;; ++tries) {
        try {
            auto kids = suite::children(pid);
            if (zombies) *zombies = suite::zombie_children(pid);
            return kids;
        } catch (const std::exception&) {
            if (tries == 100) throw;
        }
    }
}

// How the program ended, or "it is still running"; waits up to `limit`.
std::string ending(Program& p, suite::Millis limit, std::optional<suite::Exit>& exit) {
    exit = p.wait_exit(limit);
    return exit ? p.name() + " ends: " + exit->describe() : p.name() + " is still running";
}

// A process that a signal ends lets go of its descriptors before it can be
// reaped, so one seen without the client's descriptor may be on its way out
// (slowly under strace and a sanitizer): it ends within this, or it lives.
suite::Millis on_its_way_out() { return suite::patience(500ms); }

std::string super_server() {
    return suite::find_tool("systemd-socket-activate");
}

suite::Options super_server_options(const Settings& settings, const std::string& program, int port) {
    // It gives the program only the environment it is told to pass on: the
    // preload of a run without a guard, and the sanitizers' settings.
    std::vector<std::string> args = {"--inetd", "-a", "-l", "127.0.0.1:" + std::to_string(port)};
    for (const char* name : {"LD_PRELOAD", "BENCH_NODELAY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        args.insert(args.end(), {"-E", name});
    args.push_back(settings.bin_dir + "/" + program);
    return suite::arguments(args);
}

std::string traced_end(const Program& p, pid_t pid) {
    const std::string file = p.trace_file();
    if (file.empty()) return "";
    return trace::ending_of(trace::read_log(file), pid);
}

bool waited(Transcript& t, bool done, const std::string& what) {
    if (!done) t.check(false, what, "the tour's wait ran out of patience");
    return done;
}
namespace {

// ---------------------------------------------------------------- finding and quoting

// Without namespaces, what listened on this machine's loopback before the
// first run: the runs share their program's port, one after another.
std::vector<int> host_listeners;

// Without namespaces, waits a moment until the run before this one has let
// go of the port it shares with it: a program's port may stay taken a moment
// after the program has ended (an io_uring instance is torn down after its
// process).
void after_the_last_run(const Settings& settings) {
    if (settings.isolated) return;
    suite::eventually(
        [] {
            for (int port : suite::listening_ports())
                if (std::find(host_listeners.begin(), host_listeners.end(), port) == host_listeners.end())
                    return false;
            return true;
        },
        suite::patience(2s));
}

std::string source_dir() {
    return TOUR_SOURCE_DIR;
}

// The guard's comment ("Guard NAME:") and the code it explains,
// with the comment's line number; 0 when the file has no such comment.
int quote_guard(const Guard& g, std::vector<std::string>& quoted) {
    std::ifstream in(source_dir() + "/" + g.source);
    const std::string marker = g.marker.empty() ? "Guard " + g.name + ":" : g.marker;
    int number = 0, found = 0;
    bool code = false;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!found) {
            if (line.find(marker) == std::string::npos) continue;
            found = number;
        }
        // The comment, then its code up to a blank line or the next comment.
        const size_t text = line.find_first_not_of(' ');
        const bool comment = text != std::string::npos && line.compare(text, 2, "//") == 0;
        if (text == std::string::npos || (code && comment)) break;
        code = code || !comment;
        quoted.push_back(line);
    }
    return found;
}

// Which call of its kind the guard's is, counted in its process from the
// start (strace counts each process's calls from its own start): the
// program runs once under strace, as the guard's lesson probes it, until
// the call has been made. 0 when it was not seen.
int find_call(const Settings& settings, const Guard& g) {
    if (!own_network(settings).empty()) return 0;
    after_the_last_run(settings);
    std::optional<suite::TempDir> dir;
    try {
        dir.emplace("tour-without");
    } catch (const std::exception&) {
        return 0;
    }
    const std::string log = dir->path() + "/calls";
    const std::string traced = g.syscall + (g.traced.empty() ? "" : "," + g.traced);
    std::vector<std::string> tracer = {"-f", "-qq", "-DD", "-e", "trace=" + traced, "-o", log, "--"};
    // The count of its kind up to the call in its thread.
    trace::Seek seek;
    seek.names = {g.syscall};
    seek.after = g.after;
    seek.holds = [&](const std::string& line) { return line.find(g.pattern) != std::string::npos; };
    Probing p(settings, g, tracer, [&] { return trace::find_call(trace::read_log(log), seek).n; });
    (g.probe ? g.probe : probe_started({}))(p);
    return p.found() > 0 ? p.found() : p.made();
}

// The preload library's settings as a shell would give them.
std::string preload_text(const Guard& g) {
    std::string text = "LD_PRELOAD=" + (g.library.empty() ? std::string("suite_faults.so") : g.library);
    for (const auto& s : g.preload) text += " " + s;
    return text;
}

// The ways a guard is taken away, as --without lists each and names its runs.
struct WayOf {
    Way way;
    const char* listed;  // the list's words before how it is done
    const char* first;   // the first run's name, beside the guard's
    const char* second;  // the second run's, or null: the first run shows it all
};
constexpr WayOf ways[] = {
    {Way::inject, "taken away: ", "as it is", "without it"},
    {Way::preload, "taken away: ", "as it is", "without it"},
    {Way::provoked, "the fault provoked, the guard kept: ", "as it is", "with the fault provoked"},
    {Way::at_work, "shown at work: ", "as it is", nullptr},
    {Way::unguarded, "no guard in the program: the fault provoked, ", "the fault provoked", nullptr},
};

const WayOf& way_of(const Guard& g) {
    for (const WayOf& w : ways)
        if (w.way == g.way) return w;
    return ways[0];
}

// What the second run does, as a shell would give it.
std::string means_text(const Guard& g) {
    if (g.syscall.empty()) return preload_text(g);
    return "strace -e inject=" + g.syscall + ":" + g.action + (g.every_call ? "" : ":when=N") +
           (g.preload.empty() ? "" : ", and " + preload_text(g));
}

std::string way_text(const Guard& g) {
    const WayOf& w = way_of(g);
    return w.listed + g.how + (w.second ? " (" + means_text(g) + ")" : "");
}

// Words put into lines of at most `width` characters.
std::string wrapped(const std::string& text, size_t width) {
    std::string out, line;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(' ', from);
        if (to == std::string::npos) to = text.size();
        const std::string word = text.substr(from, to - from);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    return out + line + "\n";
}

void list(const Declared& declared) {
    std::printf(
        "tour --without: the guards of the suite's programs, PROGRAM:GUARD (its comment in the file), what\n"
        "happens without each, and how the tour takes it away at run time (the program's file and build\n"
        "unchanged), or why it does not. tour --without PROGRAM:GUARD... (or PROGRAM, for all of its "
        "guards)\n"
        "runs the program twice, as it is and without the guard.\n");
    for (const Guard* guard : declared.guards) {
        const Guard& g = *guard;
        std::vector<std::string> quoted;
        const int line = quote_guard(g, quoted);
        std::printf("\n%s (%s:%d%s)\n    without it: %s\n    %s\n", guard_id(g).c_str(), g.source.c_str(), line,
                    g.way == Way::unguarded ? ", no guard" : "", g.prevents.c_str(), way_text(g).c_str());
    }
    if (declared.unguarded.empty()) return;
    std::string reasons;
    for (const auto& [program, why] : declared.unguarded)
        reasons += (reasons.empty() ? "" : "; ") + program + " " + why;
    std::printf("\n%s", wrapped("No guard to take away: " + reasons + ".", 100).c_str());
}

// ---------------------------------------------------------------- running

std::string ordinal(int n) {
    const int tens = n % 100;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                         : n % 10 == 1              ? "st"
                         : n % 10 == 2              ? "nd"
                         : n % 10 == 3              ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

void play(const Guard& g, Run& r) {
    if (const std::string why = own_network(r.settings); !why.empty()) {
        r.t.check(false, "the run has a network namespace of its own", why);
        return;
    }
    after_the_last_run(r.settings);
    try {
        g.scene(r);
    } catch (const std::exception& e) {
        r.t.check(false, "the scene runs to its end", e.what());
    }
}

// Runs the guard's scene as it is and then without the guard; prints both
// and returns how many runs were not as expected.
int show_guard(const Guard& g, const Settings& settings) {
    std::printf("\n== %s: without it, %s\n", guard_id(g).c_str(), g.prevents.c_str());
    std::vector<std::string> quoted;
    const int line = quote_guard(g, quoted);
    if (line > 0) {
        std::printf("%s, %s:%d:\n", g.way == Way::unguarded ? "the fault, with no guard" : "the guard",
                    g.source.c_str(), line);
        for (const auto& q : quoted) std::printf("    %s\n", q.c_str());
    } else {
        std::printf("the guard: no comment \"Guard %s:\" in %s\n", g.name.c_str(), g.source.c_str());
    }
    int failed = line > 0 ? 0 : 1;
    std::fflush(stdout);

    // A guard whose fault is how a process ends runs under strace both times,
    // without tracing a call, so that its log tells how each process ended.
    std::optional<suite::TempDir> logs;
    Settings as_is = settings;
    if (g.fate_traced && settings.strace.empty()) {
        logs.emplace("tour-fates");
        as_is.fate_log = logs->path() + "/as-it-is";
    }
    const WayOf& way = way_of(g);
    const bool unguarded = g.way == Way::unguarded;
    Transcript with(guard_id(g) + ", " + way.first, unguarded ? g.fails : g.survives);
    // Each run is traced as the program's own scene is: its threads numbered
    // and its futexes named as the program names them.
    const auto units = settings.units.find(g.program);
    if (units != settings.units.end()) as_is.units[with.name()] = units->second;
    Run guarded{with, as_is, g, false, false, ""};
    play(g, guarded);
    if (unguarded)
        with.check(guarded.fault, "the fault: " + g.fails, guarded.seen);
    else
        with.check(!guarded.fault, "with the guard: " + g.survives, guarded.seen);
    std::printf("\n%s", with.render().c_str());
    failed += with.passed() ? 0 : 1;
    if (!way.second) {
        std::printf("\n%s: %s\n", guard_id(g).c_str(), guarded.seen.c_str());
        std::fflush(stdout);
        return failed;
    }

    Settings changed = settings;
    if (logs) changed.fate_log = logs->path() + "/without";
    std::string how = g.how;
    if (!g.preload.empty()) {
        changed.preload = {"LD_PRELOAD=" + (g.library.empty() ? suite::fault_library()
                                                               : settings.bin_dir + "/" + g.library)};
        changed.preload.insert(changed.preload.end(), g.preload.begin(), g.preload.end());
        how += " (" + preload_text(g) + ")";
    }
    if (!g.syscall.empty() && g.every_call) {
        changed.inject = {"-e", "inject=" + g.syscall + ":" + g.action};
        how += " (-e inject=" + g.syscall + ":" + g.action + ", every such call)";
    } else if (!g.syscall.empty()) {
        const int n = find_call(settings, g);
        if (n == 0) {
            std::printf("   NOT AS EXPECTED: the tour did not find %s's call %s(...%s...)\n",
                        g.program.c_str(), g.syscall.c_str(), g.pattern.c_str());
            return failed + 1;
        }
        changed.inject = {"-e", "inject=" + g.syscall + ":" + g.action + ":when=" + std::to_string(n)};
        how += "; it is " + g.program + "'s " + ordinal(n) + " " + g.syscall +
               " call (-e inject=" + g.syscall + ":" + g.action + ":when=" + std::to_string(n) + ")";
    }
    // A guard kept while its fault is provoked may show the program still
    // right (the lesson: what the guard is for) or the fault it lets through.
    const bool lesson = g.fails.empty();
    const std::string second = way.second;
    Transcript without(guard_id(g) + ", " + second, how);
    if (units != settings.units.end()) changed.units[without.name()] = units->second;
    Run broken{without, changed, g, true, false, ""};
    play(g, broken);
    if (lesson)
        without.check(!broken.fault, "still: " + g.survives, broken.seen);
    else
        without.check(broken.fault, "without it: " + g.fails, broken.seen);
    std::printf("\n%s", without.render().c_str());
    failed += without.passed() ? 0 : 1;
    std::printf("\n%s: as it is, %s; %s, %s\n", guard_id(g).c_str(), guarded.seen.c_str(), second.c_str(),
                broken.seen.c_str());
    std::fflush(stdout);
    return failed;
}
}  // namespace

Probing::Probing(const Settings& settings, const Guard& guard, std::vector<std::string> tracer,
                 std::function<int()> count)
    : settings(settings), guard(guard), tracer_(std::move(tracer)), count_(std::move(count)) {}

Probing::~Probing() {
    if (!process_) return;
    for (pid_t kid : children(process_->pid()))
        if (kid != process_->pid()) kill(kid, SIGKILL);
    process_->stop();
    forget_live(process_->pid());
}

pid_t Probing::start(suite::Options options, const std::string& path) {
    std::vector<std::string> args = tracer_;
    args.push_back(path.empty() ? settings.bin_dir + "/" + guard.program : path);
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    suite::add_asan_option(options, "detect_leaks=0");
    process_.reset(new suite::Process(suite::Process::start_path(settings.injector, options)));
    register_live(process_->pid());
    return process_->pid();
}

int Probing::made(suite::Millis limit) {
    if (process_) suite::eventually([&] { return (found_ = count_()) > 0; }, limit);
    return found_;
}

std::function<void(Probing&)> probe_started(std::vector<std::string> args) {
    return [args](Probing& p) {
        p.start(arguments(args));
        p.made();
    };
}

void probe_client(Probing& p, pid_t server, int port, const std::string& bytes) {
    if (!suite::wait_listening(port, suite::patience(5s))) return;
    try {
        const auto before = suite::descriptors(server);
        auto client = suite::Connection::open(port, "127.0.0.1", suite::patience(5s));
        if (!bytes.empty()) {
            // As in the scene: taken, and the server waiting again, before it sends.
            suite::new_descriptor(server, before, suite::patience(5s));
            suite::wait_waiting_for_event(server, suite::patience(5s));
            client.send(bytes);
        }
        client.reset();
    } catch (const std::exception&) {
    }
    p.made();
}

std::function<void(Probing&)> probe_connected(std::vector<std::string> args, int port, std::string bytes) {
    return [args, port, bytes](Probing& p) { probe_client(p, p.start(arguments(args)), port, bytes); };
}

Guard skipping_sig_ign(int signal, Guard g) {
    const std::string name = signal == SIGPIPE ? "SIGPIPE" : "SIGCHLD";
    g.way = Way::inject;
    g.how = "strace skips signal(" + name + ", SIG_IGN): the call returns 0 and changes nothing";
    g.syscall = "rt_sigaction";
    g.pattern = "(" + name + ", {sa_handler=SIG_IGN";
    g.action = "retval=0";
    return g;
}

void run_under_injector(const Settings& settings, std::string& path, suite::Options& options) {
    // Only to see how each process ends, no call need be traced.
    std::vector<std::string> args = {"-f", "-qq", "-DD", "-o",
                                     settings.fate_log.empty() ? "/dev/null" : settings.fate_log};
    if (settings.inject.empty()) args.insert(args.end(), {"-e", "trace=none"});
    args.insert(args.end(), settings.inject.begin(), settings.inject.end());
    args.insert(args.end(), {"--", path});
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    path = settings.injector;
    // LeakSanitizer stops the process's threads with ptrace when it ends,
    // which a traced process cannot do.
    suite::add_asan_option(options, "detect_leaks=0");
}
int run_without(const std::vector<std::string>& names, const Settings& settings, const Declared& declared) {
    if (names.empty()) {
        list(declared);
        return 0;
    }
    std::vector<const Guard*> chosen;
    for (const auto& name : names) {
        bool found = false;
        for (const Guard* guard : declared.guards) {
            const Guard& g = *guard;
            if (name != guard_id(g) && name != g.program) continue;
            found = true;
            if (std::find(chosen.begin(), chosen.end(), &g) == chosen.end()) chosen.push_back(&g);
        }
        if (!found) {
            std::fprintf(stderr, "tour: no guard named \"%s\"; tour --without lists them\n", name.c_str());
            return 2;
        }
    }
    if (!settings.isolated) host_listeners = suite::listening_ports();
    // What cannot run here is named, with the reason, before the runs.
    std::vector<const Guard*> runs;
    for (const Guard* g : chosen) {
        if (!g->scene)
            std::printf("tour: %s is not run: the tour has no scene for it yet; %s\n", guard_id(*g).c_str(),
                        way_text(*g).c_str());
        else if ((!g->syscall.empty() || g->fate_traced) && settings.injector.empty())
            std::printf("tour: %s is not run: it needs strace (apt-get install strace)\n",
                        guard_id(*g).c_str());
        else
            runs.push_back(g);
    }
    if (runs.empty()) {
        std::printf("\ntour --without: no guard was run\n");
        return 1;
    }
    int failed = 0;
    for (const Guard* g : runs) failed += show_guard(*g, settings) > 0 ? 1 : 0;
    const size_t left = chosen.size() - runs.size();
    std::printf("\ntour --without: %zu guard%s run%s; %s\n", runs.size(), runs.size() == 1 ? "" : "s",
                left == 0 ? "" : (", " + std::to_string(left) + " not run").c_str(),
                failed == 0 ? "every run as expected" : (std::to_string(failed) + " not as expected").c_str());
    return failed == 0 ? 0 : 1;
}
}  // namespace tour
