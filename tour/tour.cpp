// The tour: runs each program of the suite in turn, drives it the way a user
// would, and prints what happened: what every client sent and received, what
// the program printed, and how it ended.
//
//   tour              all the suite's programs
//   tour NAME...      only these
//   tour --list       the programs, one line each with the model it shows
//   tour --syscalls   each scene also with its programs' system calls, traced
//                     with strace, and what one unit of their work cost
//   tour --live       on a terminal: the scenes one after another, each line
//                     printed as it happens; --step also stops at each aside
//   tour --without [PROGRAM:GUARD...]  the guards, or each named one's program
//                     run as it is and with the guard taken away (stage/without.cpp)
//   tour --diagrams DIR, --trace-json FILE
//                     also a time-space diagram of each scene, DIR/NAME.svg,
//                     and one trace of all of them for a trace viewer
//
// Each scene runs in a private network namespace of its own where the system
// allows one, all of them side by side, each on its program's own port
// (3600 for the chat servers and the echo servers that take no port);
// elsewhere they run one at a time on this machine's loopback.
// Exit status 0 when every program behaved as its transcript says it should.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "views/diagram.hpp"
#include "files.hpp"
#include "stage/without.hpp"
#include "isolation.hpp"
#include "views/live.hpp"
#include "registry.hpp"
#include "lessons/lesson.hpp"
#include "views/syscalls.hpp"
#include "views/trace_json.hpp"

namespace {

using namespace tour;

// A program of the registry and the scene that shows it.
struct Entry {
    const suite::ProgramEntry* program;
    const Scene* scene;
};

// Every program of the registry with its scene, in the registry's order; a
// program that has no scene yet is left out, with a line saying so.
std::vector<Entry> tour_programs() {
    std::vector<Entry> entries;
    for (const auto& p : suite::registry()) {
        const Scene* found = scene_of(p.name);
        if (found)
            entries.push_back({&p, found});
        else
            std::fprintf(stderr, "tour: %s has no scene yet\n", p.name.c_str());
    }
    return entries;
}

std::atomic<bool> on_terminal{false};

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tour [--bin DIR] [--syscalls [--keep-traces DIR]] [--diagrams DIR]\n"
                 "            [--trace-json FILE] [--live | --step] [NAME...]\n"
                 "       tour --list\n"
                 "       tour --without [PROGRAM:GUARD|PROGRAM...]\n"
                 "Runs the suite's programs (all of them, or those named), drives each as a user\n"
                 "would and prints what happened. --bin DIR takes the programs from DIR.\n"
                 "--syscalls runs every program under strace -f and shows, beside what happened,\n"
                 "the system calls that carry its model, and what one unit of its work cost;\n"
                 "--keep-traces DIR leaves each program's whole trace in DIR.\n"
                 "--diagrams DIR writes a time-space diagram of each program's scene, DIR/NAME.svg;\n"
                 "--trace-json FILE writes the runs for Perfetto's UI or chrome://tracing. Both\n"
                 "trace the programs with strace where they can; the calls show in the\n"
                 "diagrams with --syscalls, in the trace always.\n"
                 "On a terminal, --live runs the scenes one after another and prints each line as\n"
                 "it happens; --step also stops at each aside: Enter goes on, q ends the scene.\n"
                 "--without lists the guards the tour can take away; with names, runs each guard's\n"
                 "program twice, as it is and with that guard taken away at run time.\n");
}

std::mutex temporary_traces_lock;
// --syscalls' own directory, removed when the tour ends, even on a signal.
std::optional<suite::TempDir> temporary_traces;

void remove_temporary_traces() {
    std::lock_guard g(temporary_traces_lock);
    temporary_traces.reset();
}

// Blocks the terminating signals in every thread and gives them to one that
// stops everything the tour started before the tour ends.
void stop_everything_on_signals() {
    static sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
        int s = 0;
        sigwait(&set, &s);
        kill_everything_live();
        remove_temporary_traces();
        restore_terminal();
        const char* text = "\ntour interrupted; everything it started has been stopped\n";
        if (write(1, text, std::strlen(text)) < 0) _exit(130);
        _exit(128 + s);
    }).detach();
}

std::string directory_of_this_program() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// With --syscalls: every program of every scene runs under strace, whose
// traces go into `kept`, or else a temporary directory; where strace is
// missing or may not trace, one line says so and the scenes run as ever.
void trace_everything(Settings& settings, const std::string& kept) {
    std::string dir = kept;
    if (dir.empty()) {
        std::lock_guard g(temporary_traces_lock);
        try {
            temporary_traces.emplace("tour-syscalls");
        } catch (const std::exception&) {
            std::printf("tour: --syscalls has no directory for its traces (%s); the scenes run without it\n",
                        std::strerror(errno));
            return;
        }
        dir = temporary_traces->path();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    const std::string strace = suite::find_tool("strace");
    const std::string why = tracing_unavailable(strace, dir);
    if (!why.empty()) {
        std::printf("tour: %s\n", why.c_str());
        remove_temporary_traces();
        return;
    }
    settings.strace = strace;
    settings.trace_dir = dir;
}

// Where the pictures go: --diagrams and --trace-json.
struct Pictures {
    std::string diagrams;  // a directory, or ""
    std::string trace;     // a file, or ""
    bool calls = false;    // the diagrams show the traced calls
};
Pictures pictures;

// Writes the diagrams and the trace of the transcripts, in the tour's order;
// false when one cannot be written.
bool write_pictures(const std::vector<const Transcript*>& transcripts) {
    bool ok = true;
    if (!pictures.diagrams.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(pictures.diagrams, ec);
        for (const Transcript* t : transcripts) {
            const std::string file = pictures.diagrams + "/" + t->name() + ".svg";
            if (t->skipped() && t->facts().empty()) continue;
            if (!suite::write_file(file, diagram_svg(*t, pictures.calls))) {
                std::printf("tour: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
                ok = false;
            }
        }
        if (ok) std::printf("tour: diagrams in %s\n", pictures.diagrams.c_str());
    }
    if (!pictures.trace.empty()) {
        if (suite::write_file(pictures.trace, trace_json(transcripts))) {
            std::printf("tour: trace in %s (open it at ui.perfetto.dev, or in chrome://tracing)\n",
                        pictures.trace.c_str());
        } else {
            std::printf("tour: cannot write %s: %s\n", pictures.trace.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

size_t terminal_width() {
    winsize w{};
    if (ioctl(1, TIOCGWINSZ, &w) == 0 && w.ws_col > 10) return w.ws_col;
    return 80;
}

struct Job {
    Job(const Entry* e, const Settings& settings) : entry(e), stage{settings, {}} {}
    const Entry* entry;  // the first program of the scene
    Stage stage;
    std::thread thread;
    std::atomic<bool> done{false};
    bool started = false;
    Clock::time_point began;
};

void run_job(Job& job) {
    // The scene's own network namespace, made by the thread that runs it.
    if (const std::string why = own_network(job.stage.settings); !why.empty()) {
        for (auto& [name, t] : job.stage.transcripts)
            t->check(false, "the scene has a network namespace of its own", why);
        job.done = true;
        return;
    }
    try {
        job.entry->scene->run(job.stage);
    } catch (const SceneEnded&) {
        for (auto& [name, t] : job.stage.transcripts) t->skip("ended at an aside with q");
    } catch (const std::exception& e) {
        for (auto& [name, t] : job.stage.transcripts) t->check(false, "the scene runs to its end", e.what());
    }
    job.done = true;
}

void start(Job& job) {
    job.started = true;
    job.began = Clock::now();
    job.thread = std::thread(run_job, std::ref(job));
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// About how long the tour has still to run: the longest of the scenes left
// when they run side by side, else all of them, one after another.
double seconds_left(const std::vector<std::unique_ptr<Job>>& jobs, bool side_by_side) {
    double longest = 0, chain = 0;
    for (const auto& job : jobs) {
        if (job->done) continue;
        double left = job->entry->scene->seconds - (job->started ? seconds_since(job->began) : 0);
        left = std::max(left, 1.0);
        chain += left;
        longest = std::max(longest, left);
    }
    return side_by_side ? longest : chain;
}

void show_progress(const std::vector<std::unique_ptr<Job>>& jobs, const std::vector<const Entry*>& chosen,
                   size_t printed, bool side_by_side) {
    std::string running;
    for (const auto& job : jobs)
        if (job->started && !job->done)
            for (const auto& [name, t] : job->stage.transcripts)
                running += (running.empty() ? "" : ", ") + name;
    char head[96];
    std::snprintf(head, sizeof head, "tour: %zu of %zu done, about %.0f s left; running ", printed,
                  chosen.size(), seconds_left(jobs, side_by_side));
    std::string line = head + running;
    if (line.size() > terminal_width() - 1) line.resize(terminal_width() - 1);
    std::string text = "\r\033[K" + line;
    if (write(1, text.data(), text.size()) < 0) on_terminal = false;
}

void clear_progress() {
    if (on_terminal && write(1, "\r\033[K", 4) < 0) on_terminal = false;
}

// The transcripts of the programs chosen, and a job for each scene they are in.
struct Plan {
    std::map<std::string, std::unique_ptr<Transcript>> transcripts;
    std::vector<std::unique_ptr<Job>> jobs;
    std::map<const Scene*, Job*> job_of_scene;
};

Plan plan_of(const std::vector<const Entry*>& chosen, const Settings& settings) {
    Plan p;
    for (const Entry* e : chosen) {
        const std::string& name = e->program->name;
        p.transcripts[name] = std::make_unique<Transcript>(name, e->program->model);
        if (!p.job_of_scene.count(e->scene)) {
            p.jobs.push_back(std::make_unique<Job>(e, settings));
            p.job_of_scene[e->scene] = p.jobs.back().get();
        }
        p.job_of_scene[e->scene]->stage.transcripts[name] = p.transcripts[name].get();
    }
    return p;
}

// Runs the scenes, side by side when each has a network namespace of its
// own, else one at a time, and prints each program's transcript as soon as
// it and all before it are done; returns how many did not behave as expected.
int run_tour(const std::vector<const Entry*>& chosen, const Settings& settings) {
    Plan plan = plan_of(chosen, settings);
    auto& [transcripts, jobs, job_of_scene] = plan;
    std::fflush(stdout);
    size_t printed = 0;
    int failed = 0;
    const bool side_by_side = settings.isolated;
    for (;;) {
        bool busy = false;
        for (const auto& job : jobs) busy = busy || (job->started && !job->done);
        for (const auto& job : jobs) {
            if (job->started || (busy && !side_by_side)) continue;
            start(*job);
            busy = true;
        }
        bool shown = false;
        while (printed < chosen.size() && job_of_scene[chosen[printed]->scene]->done) {
            if (!shown) clear_progress();
            shown = true;
            const Transcript& t = *transcripts[chosen[printed]->program->name];
            std::printf("\n%s", fit_to_width(t.render(), terminal_columns()).c_str());
            failed += t.passed() ? 0 : 1;
            ++printed;
        }
        std::fflush(stdout);
        if (printed == chosen.size()) break;
        if (on_terminal) show_progress(jobs, chosen, printed, side_by_side);
        std::this_thread::sleep_for(100ms);
    }
    for (auto& job : jobs) job->thread.join();
    std::vector<const Transcript*> in_order;
    for (const Entry* e : chosen) in_order.push_back(transcripts[e->program->name].get());
    if (!write_pictures(in_order)) ++failed;
    return failed;
}

// The live tour: one scene after another, each printed as it happens.
int run_live(const std::vector<const Entry*>& chosen, const Settings& settings, bool step, int& ended) {
    Plan plan = plan_of(chosen, settings);
    auto& [transcripts, jobs, job_of_scene] = plan;
    // A trace's lines come in a little after the calls: they are held a little longer.
    Live live(settings.strace.empty() ? Clock::duration(0) : Clock::duration(live_hold), step);
    int failed = 0;
    for (const auto& job : jobs) {
        std::vector<Transcript*> scene;
        for (const Entry* e : chosen)
            if (e->scene == job->entry->scene) scene.push_back(transcripts[e->program->name].get());
        live.begin_scene(scene);
        run_job(*job);
        live.end_scene();
        for (const Transcript* t : scene) {
            failed += t->passed() ? 0 : 1;
            ended += t->ended() ? 1 : 0;
        }
    }
    std::vector<const Transcript*> in_order;
    for (const Entry* e : chosen) in_order.push_back(transcripts[e->program->name].get());
    if (!write_pictures(in_order)) ++failed;
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.bin_dir = directory_of_this_program();
    const std::vector<Entry> programs = tour_programs();
    std::vector<const Entry*> chosen;
    bool list = false;
    bool syscalls = false;
    bool live = false, step = false;
    std::string kept_traces;
    bool without = false;
    std::vector<std::string> guard_names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--list") {
            list = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--bin" && i + 1 < argc) {
            settings.bin_dir = argv[++i];
        } else if (arg == "--syscalls") {
            syscalls = true;
        } else if (arg == "--live") {
            live = true;
        } else if (arg == "--step") {
            live = step = true;
        } else if (arg == "--diagrams" && i + 1 < argc) {
            pictures.diagrams = argv[++i];
        } else if (arg == "--trace-json" && i + 1 < argc) {
            pictures.trace = argv[++i];
        } else if (arg == "--keep-traces" && i + 1 < argc) {
            syscalls = true;
            kept_traces = argv[++i];
        } else if (arg == "--without") {
            without = true;
        } else if (without) {
            guard_names.push_back(arg);
        } else {
            const Entry* found = nullptr;
            for (const auto& e : programs)
                if (arg == e.program->name) found = &e;
            if (!found) {
                std::fprintf(stderr, "tour: no program named \"%s\"; tour --list shows them\n", arg.c_str());
                usage(stderr);
                return 2;
            }
            chosen.push_back(found);
        }
    }
    if (list) {
        for (const auto& e : programs)
            std::printf("%-10s %s\n", e.program->name.c_str(), e.program->model.c_str());
        return 0;
    }
    if (without && guard_names.empty()) return run_without({}, settings, declared_guards());
    if (chosen.empty())
        for (const auto& e : programs) chosen.push_back(&e);
    // In the tour's own order, each once.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

    // The namespaces first: the user namespace, which lets each scene's
    // thread make a network namespace of its own, can only be entered while
    // no other thread exists.
    settings.isolated = suite::isolate_network();
    for (const auto& e : programs) settings.units[e.program->name] = &e.scene->units;
    stop_everything_on_signals();
    std::signal(SIGPIPE, SIG_IGN);  // a client whose server has gone gets EPIPE, not the end of the tour
    settings.xinetd = suite::find_tool("xinetd");
    on_terminal = isatty(1);
    if (live && !on_terminal) {
        std::fprintf(stderr, "tour: --live and --step need a terminal; the scenes run as ever\n");
        live = step = false;
    }
    settings.live = live;
    pictures.calls = syscalls;
    settings.calls_shown = syscalls;
    if (syscalls || !pictures.diagrams.empty() || !pictures.trace.empty())
        trace_everything(settings, kept_traces);
    if (without) {
        settings.injector = suite::find_tool("strace");
        const int status = run_without(guard_names, settings, declared_guards());
        remove_temporary_traces();
        return status;
    }

    const auto began = Clock::now();
    std::printf("tour of %zu program%s; %s\n", chosen.size(), chosen.size() == 1 ? "" : "s",
                settings.isolated ? "servers run in a private network namespace, on its loopback"
                                  : "servers run on this machine's loopback");
    if (!settings.strace.empty() && settings.calls_shown) std::printf("%s", legend().c_str());
    int ended = 0;
    int failed = live ? run_live(chosen, settings, step, ended) : run_tour(chosen, settings);
    std::printf("\ntour: %zu program%s in %.1f s; %s%s\n", chosen.size(), chosen.size() == 1 ? "" : "s",
                seconds_since(began),
                failed == 0 ? "all as expected" : (std::to_string(failed) + " not as expected").c_str(),
                ended == 0 ? "" : ("; " + std::to_string(ended) + " ended early with q").c_str());
    remove_temporary_traces();
    return failed == 0 ? 0 : 1;
}
