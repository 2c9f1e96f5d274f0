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
//   tour --record DIR also a recording of each scene, DIR/NAME.record; with
//                     --compact, only what its transcript and diagram draw
//   tour --render DIR [VIEWS] [NAME...]
//                     the views again from the recordings, running no program
//                     (record/record.hpp)
//   tour [--render DIR] --guard-table
//                     the table of guards, with what the recorded runs of
//                     each saw (lessons/lesson.hpp), running no program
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
#include "record/record.hpp"
#include "stage/without.hpp"
#include "isolation.hpp"
#include "views/live.hpp"
#include "registry.hpp"
#include "lessons/lesson.hpp"
#include "import/trace.hpp"
#include "views/syscalls.hpp"
#include "views/trace_json.hpp"
#include "play/play.hpp"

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
                 "            [--trace-json FILE] [--live | --step] [--record DIR [--compact]] [NAME...]\n"
                 "       tour --render DIR [--syscalls] [--diagrams DIR] [--trace-json FILE] [NAME...]\n"
                 "       tour --list\n"
                 "       tour --without [PROGRAM:GUARD|PROGRAM...]\n"
                 "       tour [--render DIR] --guard-table\n"
                 "       tour --play PROGRAM [--syscalls] [--diagrams DIR] [--trace-json FILE] [--record DIR]\n"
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
                 "program twice, as it is and with that guard taken away at run time.\n"
                 "--guard-table prints the table of guards in Markdown, with what the recorded\n"
                 "runs of each saw (DIR/NAME.guards) where --render DIR gives them.\n"
                 "--record DIR also writes a recording of each scene, DIR/NAME.record (with\n"
                 "--compact, only what its transcript and diagram draw, and no path of this\n"
                 "machine: small enough to keep with the sources); --render DIR prints and\n"
                 "draws the views of the recordings again, as the run that recorded them did,\n"
                 "and runs no program.\n"
                 "--play PROGRAM starts the program and takes acts, one a line, from a prompt (or\n"
                 "standard input): A connect, A send TEXT, A paste N, A shut, A close, A reset,\n"
                 "input TEXT, signal NAME, stop, go, wait SECONDS, quit; it tells what followed each.\n");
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

// What the run decided once for all its scenes, kept in each recording.
RunRecord this_run;

// A line about the whole run, printed before the scenes.
void note(const std::string& line) {
    std::printf("%s\n", line.c_str());
    this_run.notes.push_back(line);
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
            note("tour: --syscalls has no directory for its traces (" + std::string(std::strerror(errno)) +
                 "); the scenes run without it");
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
        note("tour: " + why);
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

// Whether a visit holds nothing but the tour's own words: one skipped before it began.
bool nothing_to_draw(const Transcript& t) {
    const std::vector<Event> events = t.events();
    return std::all_of(events.begin(), events.end(),
                       [](const Event& e) { return tours_words(e) || e.is<Check>(); });
}

// Writes the diagrams and the trace of the transcripts, in the tour's order;
// false when one cannot be written.
bool write_pictures(const std::vector<const Transcript*>& transcripts) {
    bool ok = true;
    if (!pictures.diagrams.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(pictures.diagrams, ec);
        for (const Transcript* t : transcripts) {
            const std::string file = pictures.diagrams + "/" + t->name() + ".svg";
            if (t->skipped() && nothing_to_draw(*t)) continue;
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
    for (auto& [name, t] : job.stage.transcripts) t->complete();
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

// The transcripts of a run, in the tour's order, kept for the pictures and
// the recordings once the scenes are over.
using Kept = std::vector<std::unique_ptr<Transcript>>;

Kept kept_of(const std::vector<const Entry*>& chosen, Plan& plan) {
    Kept kept;
    for (const Entry* e : chosen) kept.push_back(std::move(plan.transcripts[e->program->name]));
    return kept;
}

// Runs the scenes, side by side when each has a network namespace of its
// own, else one at a time, and prints each program's transcript as soon as
// it and all before it are done; returns how many did not behave as expected.
int run_tour(const std::vector<const Entry*>& chosen, const Settings& settings, Kept& kept) {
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
    kept = kept_of(chosen, plan);
    return failed;
}

// The live tour: one scene after another, each printed as it happens.
int run_live(const std::vector<const Entry*>& chosen, const Settings& settings, bool step, int& ended,
             Kept& kept) {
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
    kept = kept_of(chosen, plan);
    return failed;
}

// Where the servers run, as the tour's first line says.
std::string where_servers_run(bool isolated) {
    return isolated ? "servers run in a private network namespace, on its loopback"
                    : "servers run on this machine's loopback";
}

void print_opening(size_t programs, const std::string& where, bool calls) {
    std::printf("tour of %zu program%s; %s\n", programs, programs == 1 ? "" : "s", where.c_str());
    if (calls) std::printf("%s", legend().c_str());
}

void print_closing(size_t programs, Clock::duration took, int failed, int ended) {
    std::printf("\ntour: %zu program%s in %.1f s; %s%s\n", programs, programs == 1 ? "" : "s",
                std::chrono::duration<double>(took).count(),
                failed == 0 ? "all as expected" : (std::to_string(failed) + " not as expected").c_str(),
                ended == 0 ? "" : ("; " + std::to_string(ended) + " ended early with q").c_str());
}

std::vector<const Transcript*> in_order(const Kept& kept) {
    std::vector<const Transcript*> v;
    for (const auto& t : kept) v.push_back(t.get());
    return v;
}

// --record DIR: each transcript's recording, DIR/NAME.record; false when
// one cannot be written.
bool write_recordings(const std::string& dir, const std::vector<const Transcript*>& kept, const Settings& settings,
                      Clock::duration took) {
    this_run.calls = settings.calls_shown;
    this_run.traced = !settings.strace.empty();
    this_run.nanoseconds = took.count();
    this_run.machine_dirs = {settings.bin_dir, TOUR_SOURCE_DIR};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = true;
    for (const Transcript* t : kept) {
        const std::string file = recording_file(dir, t->name());
        if (!suite::write_file(file, recording(*t, this_run))) {
            std::printf("tour: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    // Not on standard output, which is the same in the run and in its rendering.
    if (ok) std::fprintf(stderr, "tour: recordings in %s\n", dir.c_str());
    return ok;
}

// The options --render takes, and those it refuses, with why.
struct RenderAsked {
    std::string dir;
    bool syscalls = false;
    std::string refused;  // the first option that needs programs to run, and why
};

// --render DIR: the views of the recordings of the programs chosen, or of
// every program recorded in DIR, drawn as the run that recorded them drew
// them; runs no program. 2 when a recording is missing or cannot give a view.
int render(const RenderAsked& asked, const std::vector<const Entry*>& chosen, const std::vector<Entry>& programs) {
    if (!asked.refused.empty()) {
        std::fprintf(stderr, "tour: %s\n", asked.refused.c_str());
        return 2;
    }
    std::vector<std::string> names;
    for (const Entry* e : chosen) names.push_back(e->program->name);
    if (names.empty())
        for (const auto& e : programs) names.push_back(e.program->name);
    std::string error;
    std::vector<Recorded> recorded = read_recordings(
        asked.dir, names, {asked.syscalls, !pictures.diagrams.empty(), !pictures.trace.empty()}, chosen.empty(),
        error);
    if (recorded.empty()) {
        std::fprintf(stderr, "tour: %s\n", error.c_str());
        return 2;
    }
    const RunRecord& run = recorded.front().run;
    for (const auto& line : run.notes) std::printf("%s\n", line.c_str());
    print_opening(recorded.size(), run.where, run.calls && run.traced);
    pictures.calls = run.calls;
    Kept kept;
    int failed = 0;
    for (auto& r : recorded) {
        std::printf("\n%s", fit_to_width(r.transcript->render(), terminal_columns()).c_str());
        failed += r.transcript->passed() ? 0 : 1;
        kept.push_back(std::move(r.transcript));
    }
    if (!write_pictures(in_order(kept))) ++failed;
    print_closing(recorded.size(), Clock::duration(run.nanoseconds), failed, 0);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.bin_dir = directory_of_this_program();
    const std::vector<Entry> programs = tour_programs();
    std::vector<const Entry*> chosen;
    bool list = false;
    bool guard_table_asked = false;
    bool syscalls = false;
    bool live = false, step = false;
    std::string kept_traces;
    bool without = false;
    std::vector<std::string> guard_names;
    std::string record_dir;
    RenderAsked render_asked;
    std::string played;  // --play PROGRAM
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--record" && i + 1 < argc) {
            record_dir = argv[++i];
        } else if (arg == "--compact") {
            this_run.compact = true;
        } else if (arg == "--render" && i + 1 < argc) {
            render_asked.dir = argv[++i];
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--guard-table") {
            guard_table_asked = true;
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
        } else if (arg == "--play" && i + 1 < argc) {
            played = argv[++i];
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
    if (guard_table_asked) {
        std::printf("%s", guard_table(render_asked.dir).c_str());
        return 0;
    }
    if (this_run.compact && record_dir.empty()) {
        std::fprintf(stderr, "tour: --compact is a way of recording: it goes with --record DIR\n");
        return 2;
    }
    if (!render_asked.dir.empty()) {
        render_asked.syscalls = syscalls;
        const std::pair<bool, const char*> refusals[] = {
            {!record_dir.empty(), "--record makes recordings by running the scenes; --render runs none"},
            {live, "--live and --step show the scenes as they run; --render draws recorded ones whole"},
            {!kept_traces.empty(), "--keep-traces keeps strace's logs of a run; --render runs no program"},
            {without, "--without runs each guard's program twice; --render runs no program"},
            {!played.empty(), "--play runs a program with a teacher's acts; --render runs no program"},
        };
        for (const auto& [refused, why] : refusals)
            if (refused && render_asked.refused.empty()) render_asked.refused = why;
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        return render(render_asked, chosen, programs);
    }
    if (without && guard_names.empty()) return run_without({}, settings, declared_guards());
    if (!record_dir.empty() && without) {
        std::fprintf(stderr, "tour: --record records the scenes; --without's runs are not recorded\n");
        return 2;
    }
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
    if (!played.empty()) {  // a play: the teacher's acts, told as they happen (play/play.cpp)
        settings.live = true;
        if (!settings.strace.empty() && settings.calls_shown) std::printf("%s", legend().c_str());
        const auto began = Clock::now();
        this_run.where = where_servers_run(settings.isolated);
        // What the play did, drawn and kept as a scene's run is.
        const auto keep = [&](const std::vector<const Transcript*>& play) {
            bool ok = write_pictures(play);
            if (!record_dir.empty()) ok = write_recordings(record_dir, play, settings, Clock::now() - began) && ok;
            return ok;
        };
        const int status = play::play(played, settings, keep);
        remove_temporary_traces();
        return status;
    }
    if (without) {
        settings.injector = suite::find_tool("strace");
        const int status = run_without(guard_names, settings, declared_guards());
        remove_temporary_traces();
        return status;
    }

    const auto began = Clock::now();
    this_run.where = where_servers_run(settings.isolated);
    print_opening(chosen.size(), this_run.where, !settings.strace.empty() && settings.calls_shown);
    int ended = 0;
    Kept kept;
    int failed = live ? run_live(chosen, settings, step, ended, kept) : run_tour(chosen, settings, kept);
    if (!write_pictures(in_order(kept))) ++failed;
    const auto took = Clock::now() - began;
    if (!record_dir.empty() && !write_recordings(record_dir, in_order(kept), settings, took)) ++failed;
    print_closing(chosen.size(), took, failed, ended);
    remove_temporary_traces();
    return failed == 0 ? 0 : 1;
}
