#include "stage/stage.hpp"

#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include "isolation.hpp"
#include "proc.hpp"
#include "stage/without.hpp"
#include "import/trace.hpp"

namespace tour {

namespace {

constexpr Millis partial_patience = 150ms;         // how long a line without its end waits to be shown
constexpr Millis wrong_bytes_patience = 300ms;     // how long a client waits for the rest of a wrong message
const Millis rest_patience = suite::patience(1s);  // how long for the rest of a message begun
const Millis streams_end_patience = suite::patience(1s);  // for a program's last output after its end
constexpr std::string_view never_printed = "\x01\x02 the tour waits for the end of the output \x02\x01";

std::mutex live_lock;
std::set<pid_t> live;  // started by the tour and not reaped yet

void kill_descendants(pid_t pid) {
    // A read of /proc fails while a child ends under it (the C++ library
    // turns the read's ESRCH into an exception): read again.
    for (int tries = 0; tries < 100; ++tries) {
        try {
            for (pid_t kid : suite::process_tree(pid))
                if (kid != pid) kill(kid, SIGKILL);
            return;
        } catch (const std::exception&) {
        }
    }
}

// strace, to follow the writes of a program whose two streams are shown
// in the order written, and why it cannot ("" when it can): looked for once.
struct WritesTracer {
    std::string path;
    std::string why;
};

const WritesTracer& writes_tracer() {
    static const WritesTracer tracer = [] {
        WritesTracer w{suite::find_tool("strace"), ""};
        if (w.path.empty()) {
            w.why = "strace is not installed";
            return w;
        }
        try {
            const suite::TempDir dir("tour-writes");
            if (!tracing_unavailable(w.path, dir.path()).empty()) w.why = "strace cannot trace here";
        } catch (const std::exception&) {
            w.why = "there is no directory for strace's log";
        }
        return w;
    }();
    return tracer;
}

// For each line ended by a write to descriptor 1 or 2 in strace's log, the
// stream it went to (0 for standard output, 1 for error), in the order of
// the writes: one for each newline written.
std::vector<int> written_lines(const std::vector<trace::Call>& calls) {
    std::vector<int> streams;
    for (const trace::Call& c : calls) {
        if (c.kind != trace::Call::syscall || !c.ok() || (c.name != "write" && c.name != "writev")) continue;
        const std::string fd = trace::arg(c, 0);
        if (fd != "1" && fd != "2") continue;
        const std::string bytes = trace::moved_bytes(c).substr(0, static_cast<size_t>(std::max(0L, c.number())));
        for (const char b : bytes)
            if (b == '\n') streams.push_back(fd == "1" ? 0 : 1);
    }
    return streams;
}

suite::Stream stream_of(int s) {
    return s == 0 ? suite::Stream::output : suite::Stream::errors;
}

std::string command_line(const std::string& name, const suite::Options& options) {
    std::string s = name;
    for (const auto& a : options.args) s += " " + a;
    return s;
}

}  // namespace

std::string written_order_unknown(const Settings& settings) {
    // Under --syscalls the writes themselves are shown, each at its time
    // and in its place among the lines; else the trace of every call holds them.
    if (!settings.strace.empty()) return "";
    if (!settings.inject.empty() || !settings.fate_log.empty())
        return "it runs under strace for --without, which traces none of its writes";
    return writes_tracer().why;
}

void register_live(pid_t pid) {
    std::lock_guard g(live_lock);
    live.insert(pid);
}

void forget_live(pid_t pid) {
    std::lock_guard g(live_lock);
    live.erase(pid);
}

void kill_everything_live() {
    std::lock_guard g(live_lock);
    for (pid_t pid : live) {
        kill_descendants(pid);
        kill(pid, SIGKILL);
    }
}

Program::Program(Transcript& t, const Settings& settings, const std::string& name, suite::Options options,
                 const std::string& path)
    : t_(t), name_(name) {
    std::string where = path.empty() ? settings.bin_dir + "/" + name : path;
    if (access(where.c_str(), X_OK) != 0) {
        t_.add(said(name_, Unreachable{}));
        t_.check(false, name_ + " built at " + where, "it is not there (tour/run builds it)");
        return;
    }
    if (!options.argv0) options.argv0 = name;  // as a user's shell would show it
    const std::string shown = command_line(name, options);
    if (!settings.preload.empty()) {
        // Not shown: the command is the program's own; the preload is what the run changed.
        suite::add_asan_option(options, "verify_asan_link_order=0");
        options.environment.insert(options.environment.end(), settings.preload.begin(), settings.preload.end());
    }
    if (!settings.strace.empty()) {
        const UnitRules* rules = nullptr;
        if (const auto scene = settings.units.find(t_.name()); scene != settings.units.end())
            if (const auto r = scene->second->find(name); r != scene->second->end()) rules = &r->second;
        trace_ = std::make_unique<Trace>(settings.strace, settings.trace_dir, name, rules, where, options,
                                         settings.inject);
        calls_shown_ = settings.calls_shown;
    } else if (!settings.inject.empty() || !settings.fate_log.empty()) {
        run_under_injector(settings, where, options);
        fate_log_ = settings.fate_log;
    } else if (settings.written_order && written_order_unknown(settings).empty()) {
        // Under strace as --without's runs are, tracing only the writes.
        try {
            writes_dir_ = std::make_unique<suite::TempDir>("tour-writes");
            Settings writes = settings;
            writes.injector = writes_tracer().path;
            writes.inject = {"-e", "trace=write,writev", "-s", "65536"};
            writes.fate_log = writes_dir_->path() + "/" + name + ".strace";
            run_under_injector(writes, where, options);
            writes_log_ = writes.fate_log;
        } catch (const std::exception&) {
            order_lost_ = "there is no directory for strace's log";
        }
    }
    if (settings.written_order) {
        if (trace_ && !calls_shown_) writes_log_ = trace_->file();
        if (writes_log_.empty() && order_lost_.empty()) order_lost_ = written_order_unknown(settings);
        if (!writes_log_.empty()) writes_ = std::make_unique<trace::GrowingTrace>(writes_log_);
    }
    t_.sync();
    t_.start_clock();
    try {
        process_.reset(new suite::Process(suite::Process::start_path(where, options)));
    } catch (const std::exception& e) {
        t_.check(false, name_ + " starts", e.what());
        return;
    }
    register_live(process_->pid());
    t_.add(moment(Started{"$ " + shown}));
    if (trace_ && settings.live && settings.calls_shown) trace_->follow(t_);
    // Before each event of the tour's: what it printed so far, and the count of a line it repeats.
    source_ = t_.add_source([this] {
        if (!process_) return;
        // The tour's event comes after every line written before it.
        if (!writes_log_.empty()) writes_cover_lines(streams_end_patience);
        std::lock_guard g(drain_lock_);
        drain_streams(false, true);
    });
    watcher_ = std::thread([this] {
        while (watching_) {
            size_t out, err;
            {
                std::lock_guard g(drain_lock_);
                out = out_read_;
                err = err_read_;
            }
            // Wakes for new output, and in time to show a line that stays without its end.
            process_->wait_more(out, err, partial_patience);
            drain();
        }
    });
}

Program::~Program() {
    if (!process_) return;
    const pid_t pid = process_->pid();
    if (process_->running()) {
        kill_descendants(pid);
        process_->stop();
    }
    kill_descendants(pid);  // children that outlived it, such as a forking server's
    watching_ = false;
    watcher_.join();
    t_.remove_source(*source_);
    process_.reset();
    forget_live(pid);
    if (trace_) trace_->show(t_, calls_shown_);
}

Whose Program::whose() const {
    return {"", process_->pid(), process_->pid(), name_};
}

Event Program::moment(What what) const {
    // Its line is stamped as the tour sees it; the pictures put it a moment
    // later, under what the lines of that moment say of the run (an aside
    // takes the time of the line above it).
    const auto seen = Clock::now();
    Event e = event_of(whose(), Clock::now(), Clock::now(), std::move(what));
    e.until = e.at;
    e.stamp = seen;
    return e;
}

pid_t Program::pid() const {
    return process_ ? process_->pid() : -1;
}

std::vector<Program::Taken> Program::take_as_read(bool flush) {
    std::vector<Taken> taken;
    size_t* shown[2] = {&out_shown_, &err_shown_};
    size_t* read[2] = {&out_read_, &err_read_};
    for (const int s : {0, 1})
        for (const suite::TimedLine& line : process_->lines(stream_of(s), *shown[s], true)) {
            *read[s] = line.end;
            if (!line.ended && !flush && Clock::now() - line.at < partial_patience) break;
            *shown[s] = line.end;
            taken.push_back({line, s});
        }
    // The two streams in the order their lines were taken; a line of each taken
    // at once keeps standard output's first.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Taken& a, const Taken& b) { return a.line.at < b.line.at; });
    return taken;
}

std::vector<Program::Taken> Program::take_as_written() {
    std::vector<Taken> taken;
    size_t* shown[2] = {&out_shown_, &err_shown_};
    size_t* read[2] = {&out_read_, &err_read_};
    suite::TimedLines pending[2];
    for (const int s : {0, 1}) {
        pending[s] = process_->lines(stream_of(s), *shown[s], true);
        if (!pending[s].empty()) *read[s] = pending[s].back().end;
    }
    if (pending[0].empty() && pending[1].empty()) return taken;
    const std::vector<int> order = written_lines(writes_->calls());
    size_t used[2] = {0, 0};
    // Line by line as written, until one the harness has not read whole yet.
    for (size_t next = lines_shown_[0] + lines_shown_[1]; next < order.size(); ++next) {
        const int s = order[next];
        if (used[s] >= pending[s].size() || !pending[s][used[s]].ended) break;
        Taken line{pending[s][used[s]++], s};
        *shown[s] = line.line.end;
        ++lines_shown_[s];
        // Written after a line read later, it takes that one's time.
        line.line.at = std::max(line.line.at, last_shown_);
        last_shown_ = line.line.at;
        taken.push_back(std::move(line));
    }
    return taken;
}

bool Program::writes_cover_lines(Millis limit, bool lose) {
    auto covered = [this] {
        std::lock_guard g(drain_lock_);
        if (!order_lost_.empty()) return true;
        size_t lines = lines_shown_[0] + lines_shown_[1];
        for (const int s : {0, 1})
            for (const suite::TimedLine& line : process_->lines(stream_of(s), s == 0 ? out_shown_ : err_shown_))
                lines += line.ended ? 1 : 0;
        return written_lines(writes_->calls()).size() >= lines;
    };
    if (suite::eventually(covered, limit)) {
        std::lock_guard g(drain_lock_);
        return order_lost_.empty();
    }
    if (!lose) return false;
    {
        std::lock_guard g(drain_lock_);
        if (!order_lost_.empty()) return false;
        order_lost_ = "strace's log of its writes does not hold every line it printed";
    }
    t_.note(name_ + "'s two streams from here on in the order the tour read them: " + order_lost_);
    return false;
}

void Program::drain_streams(bool flush, bool repeats) {
    std::vector<Taken> taken;
    if (writes_log_.empty() || !order_lost_.empty()) {
        taken = take_as_read(flush);
    } else {
        taken = take_as_written();
        // At the end, what the writes do not account for (a last line
        // without its newline) comes last, as it was read.
        if (flush)
            for (Taken& rest : take_as_read(true)) taken.push_back(std::move(rest));
    }
    const char* labels[2] = {"stdout", "stderr"};
    auto show_repeats = [&](int s) {
        Repeats& r = repeats_[s];
        // Under the line when nothing has come under it since; else the line
        // once more, then the count, in one event, so that another thread's
        // line (a client's act) cannot come between the check and them.
        if (r.count > 0 &&
            !t_.add_if_shown(event_of(whose(), r.at, r.at, Repeated{labels[s], r.last, r.count, false}),
                             r.lines))
            t_.add(event_of(whose(), r.at, r.at, Repeated{labels[s], r.last, r.count - 1, true}));
        r.count = 0;
    };
    for (const auto& [line, s] : taken) {
        Repeats& r = repeats_[s];
        if (sum_repeats_ && line.ended && line.text == r.last) {
            ++r.count;
            r.at = line.at;
            continue;
        }
        show_repeats(s);
        t_.add(event_of(whose(), line.at, line.at, Printed{labels[s], line.text, line.ended, "", ""}));
        r.last = line.text;
        if (sum_repeats_) r.lines = t_.line_count();
    }
    if (flush || repeats)
        for (const int s : {0, 1}) {
            show_repeats(s);
            if (repeats) repeats_[s].last.clear();
        }
}

void Program::drain() {
    if (!process_) return;
    // strace logs a write a moment after the harness can read its bytes.
    if (!writes_log_.empty()) writes_cover_lines(partial_patience, false);
    std::lock_guard g(drain_lock_);
    drain_streams(false, false);
}

std::vector<std::string> Program::output_lines() const {
    std::vector<std::string> lines;
    if (!process_) return lines;
    for (const suite::TimedLine& line : process_->lines(suite::Stream::output)) lines.push_back(line.text);
    return lines;
}

bool Program::wait_output(std::string_view text, Millis limit, int count) {
    bool ok = process_ && process_->wait_output(text, limit, count);
    drain();
    return ok;
}

bool Program::wait_errors(std::string_view text, Millis limit, int count) {
    bool ok = process_ && process_->wait_errors(text, limit, count);
    drain();
    return ok;
}

void Program::interrupt() {
    if (!process_) return;
    t_.sync();
    t_.add(said(name_, Steered{Steered::interrupt}));
    process_->terminal_interrupt();
}

std::optional<suite::Exit> Program::wait_exit(Millis limit) {
    if (!process_) return std::nullopt;
    auto exit = process_->wait_exit(limit);
    if (exit && !ended_logged_) {
        // The last lines may still be on their way through the terminal when
        // the process has gone: wait for the end of both streams (which a
        // child that inherited them may hold open a little longer).
        process_->wait_output(never_printed, streams_end_patience);
        if (!writes_log_.empty()) writes_cover_lines(streams_end_patience);
        t_.sync();  // what the others printed before it ended comes first
        std::lock_guard g(drain_lock_);
        drain_streams(true, true);
        t_.add(moment(Ended{exit->describe()}));
        ended_logged_ = true;
    }
    return exit;
}

suite::Exit Program::end_by_interrupt() {
    if (!process_) return suite::exited(-1);
    if (auto exit = wait_exit(0ms)) return *exit;
    interrupt();
    if (auto exit = wait_exit(suite::patience(5s))) return *exit;
    t_.add(said(name_, Steered{Steered::forced}));
    kill_descendants(process_->pid());
    process_->stop();
    return *wait_exit();
}

Client::Client(Transcript& t, std::string name, int port, const std::string& host)
    : t_(t), name_(std::move(name)) {
    t_.sync();
    const std::string where = host + " port " + std::to_string(port);
    // What the client does is stamped with the moment it begins, so that a
    // traced server's answer to it never shows up before it.
    const auto at = Clock::now();
    try {
        c_ = suite::Connection::open(port, host, suite::patience(5s));
    } catch (const std::exception& e) {
        t_.add(said(name_, Unreachable{where}));
        t_.check(false, name_ + " connects to " + where, e.what());
        return;
    }
    stream_ = stream_name(port, c_.local_port());
    act(at, Connected{stream_, where, c_.local_port(), ""});
}

void Client::act(Clock::time_point at, What what) {
    t_.add(event_of({name_, 0, 0, name_}, at, Clock::now(), std::move(what)));
}

void Client::received(std::vector<Piece> pieces) {
    if (pieces.empty()) return;
    const auto at = pieces.front().at, until = pieces.back().until;
    Event e = event_of({name_, 0, 0, name_}, at, until, Received{stream_, false, std::move(pieces), "", ""});
    e.stamp = Clock::now();  // the receive is shown once it is over
    t_.add(std::move(e));
}

namespace {

// What one read took: its bytes, then the end of the stream if it met it.
void take(std::vector<Piece>& pieces, Clock::time_point at, const suite::Received& got) {
    if (!got.data.empty()) pieces.push_back({at, Clock::now(), got.data});
    if (got.eof) pieces.push_back({at, Clock::now(), ""});
}

}  // namespace

void Client::send(std::string_view bytes) {
    if (!connected()) return;
    t_.sync();
    const auto at = Clock::now();
    bool ok = c_.send(bytes);
    act(at, Sent{stream_, true, std::string(bytes), "", ""});
    t_.check(ok, name_ + "'s bytes go out", std::string("send failed: ") + std::strerror(errno));
}

std::string Client::receive(size_t n, Millis limit) {
    return gather(n, limit, nullptr);
}

std::string Client::gather(size_t n, Millis limit, const std::string_view* expected) {
    std::string got;
    if (!connected()) return got;
    std::vector<Piece> pieces;
    const auto deadline = Clock::now() + limit;
    bool eof = false;
    while (got.size() < n && !eof) {
        auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        // Bytes that already differ from what should come need no long wait
        // for the rest, and a server that has sent part of a message sends
        // the rest at once.
        if (expected && expected->substr(0, got.size()) != got)
            left = std::min(left, wrong_bytes_patience);
        else if (!got.empty())
            left = std::min(left, rest_patience);
        const auto at = Clock::now();
        const suite::Received more = c_.read_some(n - got.size(), left);
        if (more.data.empty() && !more.eof) break;
        take(pieces, at, more);
        got += more.data;
        eof = more.eof;
    }
    t_.sync();
    received(std::move(pieces));
    saw_end_ = saw_end_ || eof;
    return got;
}

bool Client::expect(std::string_view bytes, Millis limit) {
    std::string got = gather(bytes.size(), limit, &bytes);
    return t_.check(got == bytes, name_ + " receives " + block(bytes), name_ + " received " + block(got));
}

bool Client::expect_nothing(Millis quiet, const std::string& why) {
    if (!connected()) return false;
    const auto at = Clock::now();
    const suite::Received early = c_.read_some(1 << 16, quiet);
    std::vector<Piece> pieces;
    take(pieces, at, early);
    if (!pieces.empty()) {
        t_.sync();
        received(std::move(pieces));
        return t_.check(false, "nothing for " + name_ + " (" + why + ")",
                        name_ + " received " + block(early.data));
    }
    t_.sync();
    act(Clock::now(), Quiet{static_cast<long>(quiet.count()), why});
    return t_.check(true, "");
}

bool Client::expect_end(Millis limit) {
    if (!connected()) return false;
    const auto at = Clock::now();
    auto got = c_.read_to_end(limit);
    std::vector<Piece> pieces;
    take(pieces, at, got);
    t_.sync();
    received(std::move(pieces));
    return t_.check(got.eof && got.data.empty(), "the end of the stream for " + name_,
                    got.eof ? "more bytes first" : "the connection stayed open");
}

void Client::shutdown_write() {
    if (!connected()) return;
    t_.sync();
    const auto at = Clock::now();
    c_.shutdown_write();
    act(at, Closed{stream_, Closed::shut});
}

void Client::reset() {
    if (!connected()) return;
    t_.sync();
    const auto at = Clock::now();
    c_.reset();
    act(at, Closed{stream_, Closed::reset});
}

std::string Program::trace_file() const {
    return trace_ ? trace_->file() : fate_log_;
}

void Client::close() {
    if (!connected()) return;
    t_.sync();
    const auto at = Clock::now();
    c_.close();
    act(at, Closed{stream_, Closed::closed});
}

std::string own_network(const Settings& settings) {
    if (!settings.isolated || suite::isolate_thread_network()) return "";
    return std::string("no network namespace of its own: ") + std::strerror(errno);
}

bool ports_free(const Settings& settings, Transcript& t, const std::vector<int>& ports) {
    if (settings.isolated) return true;
    for (int port : ports) {
        const std::string taken = suite::port_in_use(port);
        if (!taken.empty()) return t.skip(taken), false;
    }
    return true;
}

bool ports_free(const Stage& stage, Transcript& t, const std::vector<int>& ports) {
    return ports_free(stage.settings, t, ports);
}

bool wait_until_listening(Transcript& t, Program& server, int port) {
    if (!server.started()) return false;
    if (!suite::wait_listening(port, suite::patience(5s))) {
        server.drain();
        return t.check(false, server.name() + " listens on port " + std::to_string(port), "it does not");
    }
    t.sync();
    // The kernel lists an IPv6 socket (one that takes IPv4 too) in tcp6.
    bool ipv6 = false;
    for (const auto& socket : suite::tcp_sockets())
        if (socket.local_port == port && socket.state == TCP_LISTEN) ipv6 = socket.ipv6;
    t.add(said(server.name(), Seen{Seen::listening, server.pid(), port, "", ipv6}));
    return true;
}

bool end_by_interrupt(Transcript& t, Program& p) {
    if (!p.started()) return false;
    const suite::Exit got = p.end_by_interrupt();
    return t.check(got == suite::killed_by(SIGINT), p.name() + " ended by the interrupt", got.describe());
}

bool end_by_interrupt(Transcript& t, Program& p, const suite::Exit& expected) {
    if (!p.started()) return false;
    const suite::Exit got = p.end_by_interrupt();
    return t.check(got == expected, p.name() + " ends with " + expected.describe() + " after ^C",
                   got.describe());
}

bool check_exit(Transcript& t, Program& p, const suite::Exit& expected, Millis limit) {
    if (!p.started()) return false;
    auto got = p.wait_exit(limit);
    return t.check(got && *got == expected, p.name() + " ends with " + expected.describe(),
                   got ? got->describe() : "it is still running");
}

std::string join(const std::vector<int>& numbers, const char* separator) {
    std::string s;
    for (int n : numbers) s += (s.empty() ? "" : separator) + std::to_string(n);
    return s;
}

int wait_accepted(Transcript& t, Program& server, std::vector<int>& known, const std::string& client) {
    const int fd = suite::new_descriptor(server.pid(), known, suite::patience(5s));
    if (!t.check(fd >= 0, server.name() + " accepts " + client, "no new descriptor")) return -1;
    known.push_back(fd);
    const bool asleep = suite::wait_waiting_for_event(server.pid(), suite::patience(5s));
    t.sync();
    t.add(said(server.name(), Seen{Seen::holding, server.pid(), fd, client}));
    t.check(asleep, server.name() + " waits for the next event", "it does not go back to sleep");
    return fd;
}

}  // namespace tour
