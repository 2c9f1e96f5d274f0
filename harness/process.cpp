#include "process.hpp"

#include "proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "files.hpp"

extern char** environ;

namespace suite {

namespace {

// Reads errno, so it must follow the failed call directly; run_command saves errno around its two
// closes for this reason.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int count_of(const std::string& haystack, std::string_view needle) {
    // An empty needle is found everywhere, so a wait for it is met at once. Without this test the
    // loop would never advance, as the next search would start where the last one matched.
    if (needle.empty()) return 1 << 30;
    // Matches do not overlap: "aa" is in "aaaa" twice.
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

Exit decode(int status) {
    // waitpid is called without WUNTRACED, so a status that is not an exit is a death by signal.
    if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
    return killed_by(WTERMSIG(status));
}

// The child's side of spawn: only async-signal-safe calls until execve.
[[noreturn]] void become(const char* path, char* const* argv, char* const* envp, int slave, int err_w,
                         int in_fd, bool input_on_stdio, const std::vector<Limit>& limits) {
    // A session and process group of its own, but no controlling terminal:
    // the kernel would hang up the whole group (a forking server's children
    // too) when the program or the terminal's master side goes away.
    setsid();
    if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
    dup2(in_fd, 0);
    dup2(input_on_stdio ? in_fd : slave, 1);
    dup2(input_on_stdio ? in_fd : err_w, 2);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const Limit& l : limits) {
        rlimit r{l.value, l.value};
        if (l.soft_only && getrlimit(l.resource, &r) == 0) r.rlim_cur = std::min(l.value, r.rlim_max);
        setrlimit(l.resource, &r);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(path, argv, envp);
    _exit(127);
}

}  // namespace

// A variable, so that another handler can take its place; the destructor of Process calls it.
std::function<void(const std::string&)> sanitizer_report = [](const std::string& report) {
    std::fputs(report.c_str(), stderr);
};

Millis patience(Millis base) {
    // Read once, at the first call, so a later change of the variable has no effect. A value that
    // is not a positive number counts as 1; a scale of 2.5 turns 200 ms into 500 ms.
    static const double scale = [] {
        const char* s = std::getenv("SUITE_TIMEOUT_SCALE");
        double v = s ? std::atof(s) : 1.0;
        return v > 0 ? v : 1.0;
    }();
    return Millis(static_cast<long>(static_cast<double>(base.count()) * scale));
}

bool eventually(const std::function<bool()>& condition, Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so it is tried at least once even with a
        // limit of 0, and once more after the last sleep.
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// SUITE_PROGRAM_DIR, when set, names the folder of the programs at run time:
// the lab's grader runs the same tests against a student's build.
std::string program_path(const std::string& name) {
    const char* dir = std::getenv("SUITE_PROGRAM_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : SUITE_BIN_DIR) + "/" + name;
}

Options arguments(std::vector<std::string> args) {
    Options o;
    o.args = std::move(args);
    return o;
}

void add_asan_option(Options& options, std::string_view option) {
    constexpr std::string_view name = "ASAN_OPTIONS=";
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan = std::string(name) + (inherited != nullptr ? inherited : "");
    // An entry given in the options wins over the inherited value. The inherited one has to be
    // copied in otherwise, because spawn drops an inherited variable when the options name it.
    auto given = std::find_if(options.environment.begin(), options.environment.end(),
                              [&](const std::string& e) { return std::string_view(e).starts_with(name); });
    if (given != options.environment.end()) {
        asan = *given;
        options.environment.erase(given);
    }
    // The colon separates options and is left out when there is none yet: "ASAN_OPTIONS=a=1" with
    // "b=2" becomes "ASAN_OPTIONS=a=1:b=2", and an empty value becomes "ASAN_OPTIONS=b=2".
    if (asan.size() > name.size()) asan += ":";
    options.environment.push_back(asan + std::string(option));
}

std::string Exit::describe() const {
    if (signal != 0)
        return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit status " + std::to_string(code);
}
Exit exited(int code) {
    return Exit{code, 0};
}
Exit killed_by(int signal) {
    // -1 lies outside the exit statuses 0 to 255, so the code of a killed program cannot be taken
    // for one.
    return Exit{-1, signal};
}

Process::Process(const std::string& name, const Options& options) : Process(program_path(name), options, 0) {}

Process Process::start_path(const std::string& path, const Options& options) {
    return Process(path, options, 0);
}

// The unnamed int only sets this constructor apart from the one that takes a name. When it throws,
// the destructor does not run, so release has to clean up here. spawn comes before the thread,
// which polls the descriptors that spawn makes.
Process::Process(const std::string& path, const Options& options, int) {
    try {
        spawn(path, options);
        reader_ = std::thread([this] { pump(); });
    } catch (...) {
        release();
        throw;
    }
}

// After a start that failed part of the way: the child, if one was forked,
// is killed and reaped, and every descriptor made for it is closed.
void Process::release() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int* fd : {&pidfd_, &master_, &err_, &in_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void Process::spawn(const std::string& path, const Options& options) {
    // The child's ends, closed here whichever way spawn leaves.
    int slave = -1, err[2] = {-1, -1}, in[2] = {-1, -1};
    struct ChildEnds {
        int* fds[3];
        ~ChildEnds() {
            for (int* fd : fds)
                if (*fd >= 0) close(*fd);
        }
    } child_ends{{&slave, &err[1], &in[0]}};

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open pty");
    if (options.columns > 0) {
        winsize size{};
        size.ws_col = options.columns;
        size.ws_row = 50;
        ioctl(slave, TIOCSWINSZ, &size);
    }
    // Bytes pass unchanged: no "\r\n" for "\n".
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    if (pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
    err_ = err[0];
    if (options.input == Options::Input::pipe && pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
    in_ = in[1];
    if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe2");
    int in_fd = options.input == Options::Input::pipe         ? in[0]
                : options.input == Options::Input::descriptor ? options.input_fd
                                                              : -1;

    std::string program = path;
    std::vector<std::string> words{options.argv0.value_or(path)};
    if (options.as_user) {
        // util-linux's unshare makes the namespace, then executes the program
        // (argv[0] is then its path). The forked child cannot: it may have a
        // thread (ThreadSanitizer's runtime starts one there), and a process
        // with threads cannot enter a new user namespace.
        program = find_tool("unshare");
        if (program.empty()) throw std::runtime_error("unshare is not installed: apt-get install util-linux");
        words = {"unshare", "--map-user=" + std::to_string(options.as_user->first),
                 "--map-group=" + std::to_string(options.as_user->second), "--", path};
    }
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The given entries replace inherited ones of the same name.
    std::vector<std::string> env_words = options.environment;
    auto overridden = [&](std::string_view entry) {
        for (const auto& e : env_words)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1))
                return true;
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) envp.push_back(*e);
    for (auto& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0)
        become(program.c_str(), argv.data(), envp.data(), slave, err[1], in_fd, options.input_on_stdio,
               options.limits);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) fail("pidfd_open");
}

// Runs on the reader thread: moves whatever the program writes into the texts,
// so that the program never blocks on a full terminal or pipe. A stream at its
// end is no longer polled but stays open until the destructor: closing the
// terminal's master would hang up the program's session.
void Process::pump() {
    char buf[4096];
    bool open[2] = {true, true};
    for (;;) {
        // poll passes over an entry with a negative descriptor, so a stream at its end no longer
        // wakes the loop.
        pollfd p[3] = {
            {open[0] ? master_ : -1, POLLIN, 0}, {open[1] ? err_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (!open[0] && !open[1]) break;
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The destructor's byte ends the loop even while descendants still hold the streams open.
        if (p[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            // Taken before the lock, so that waiting for it does not make the bytes look later
            // than they were.
            const auto now = Clock::now();
            std::lock_guard g(lock_);
            if (n > 0) {
                // Along with each piece goes the size of the text after it, so the offsets in the
                // times ascend and lines can search them by halves.
                std::string& text = i == 0 ? out_text_ : err_text_;
                text.append(buf, static_cast<size_t>(n));
                (i == 0 ? out_times_ : err_times_).emplace_back(text.size(), now);
            }
            // A terminal whose last writer has gone reads EIO, not 0.
            else if (n == 0 || errno != EINTR)
                open[i] = false;
            changed_.notify_all();
        }
    }
    std::lock_guard g(lock_);
    // Set on each way out of the loop; it tells waiters that no more text will come, so they need
    // not sit out their limit.
    pumping_ = false;
    changed_.notify_all();
}

std::string Process::output() const {
    std::lock_guard g(lock_);
    return out_text_;
}

std::string Process::errors() const {
    std::lock_guard g(lock_);
    return err_text_;
}

bool Process::wait_text(const std::string& stream, std::string_view text, Millis limit, int count) const {
    std::unique_lock g(lock_);
    // `stream` refers to the live text, which is read only under the lock. The wait also ends when
    // the reader does, so the count is checked again to tell a match from the end.
    return changed_.wait_for(g, limit, [&] { return count_of(stream, text) >= count || !pumping_; }) &&
           count_of(stream, text) >= count;
}

bool Process::wait_output(std::string_view text, Millis limit, int count) const {
    return wait_text(out_text_, text, limit, count);
}

bool Process::wait_errors(std::string_view text, Millis limit, int count) const {
    return wait_text(err_text_, text, limit, count);
}

TimedLines Process::lines(Stream stream, size_t from, bool partial) const {
    std::lock_guard g(lock_);
    const std::string& text = stream == Stream::output ? out_text_ : err_text_;
    const auto& times = stream == Stream::output ? out_times_ : err_times_;
    // The moment the byte before `end` was read: that of the first piece that reached past it.
    auto read_at = [&](size_t end) {
        // With pieces that end at 5 and 9, offset 5 gives the time of the first piece and offset 6
        // that of the second.
        auto piece = std::lower_bound(times.begin(), times.end(), end,
                                      [](const auto& t, size_t offset) { return t.first < offset; });
        return piece == times.end() ? Clock::now() : piece->second;
    };
    TimedLines found;
    // `from` is a byte offset, and the end stored with a line can serve as the next one. "ab\ncd"
    // gives "ab" with end 3 and, if partial lines are wanted, "cd" with end 5.
    for (size_t at = from; at < text.size();) {
        const size_t newline = text.find('\n', at);
        if (newline == std::string::npos) {
            if (partial) found.push_back({read_at(text.size()), text.substr(at), false, text.size()});
            break;
        }
        found.push_back({read_at(newline + 1), text.substr(at, newline - at), true, newline + 1});
        at = newline + 1;
    }
    return found;
}

TimedLines Process::watch_output(const std::function<bool(const TimedLines&)>& done, Millis limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The unfinished last line is asked for so that `bytes` covers it, then removed before
        // `done` sees the lines. Without its bytes, wait_more would return at once again and
        // again.
        TimedLines seen = lines(Stream::output, 0, true);
        const size_t bytes = seen.empty() ? 0 : seen.back().end;
        if (!seen.empty() && !seen.back().ended) seen.pop_back();
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        // `done` is asked first, so it runs at least once even with no time left. No text is
        // longer than npos, so bytes on standard error do not count as news here.
        if (done(seen) || left <= Millis(0) || !wait_more(bytes, std::string::npos, left)) return seen;
    }
}

bool Process::wait_more(size_t output, size_t errors, Millis limit) const {
    std::unique_lock g(lock_);
    auto more = [&] { return out_text_.size() > output || err_text_.size() > errors; };
    changed_.wait_for(g, std::max(limit, Millis(0)), [&] { return more() || !pumping_; });
    return more();
}

void Process::write_input(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take part of the bytes, and the rest is then offered again. On a full pipe it
        // blocks until the program reads.
        ssize_t n = write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write to standard input");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Process::close_input() {
    if (in_ >= 0) close(in_);
    // The -1 keeps the destructor from closing the same number again, which may by then belong to
    // another file.
    in_ = -1;
}

void Process::send_signal(int signal) const {
    if (kill(pid_, signal) != 0) fail("kill");
}

void Process::terminal_interrupt() {
    // setsid in become made the child the leader of a group numbered pid_, so this reaches it and
    // the children that stayed in the group. The signal is sent directly because the pty is not
    // their controlling terminal.
    if (kill(-pid_, SIGINT) != 0) fail("kill process group");
}

bool Process::running() {
    if (exit_) return false;
    // When the program has ended, this also reaps it and stores its status, and may wait a little
    // for the last output.
    return !wait_exit(0ms);
}

std::optional<Exit> Process::wait_exit(Millis limit) {
    if (exit_) return exit_;
    // A pidfd becomes readable when its process ends, which allows a wait with a limit that
    // waitpid does not offer.
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        // Past the deadline the timeout is 0, so the state is still looked at once without
        // blocking.
        int r = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r > 0) break;
        if (r == 0) return std::nullopt;
        if (errno != EINTR) fail("poll pidfd");
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    exit_ = decode(status);
    // Let the reader take the last of the output: the terminal hands it over
    // a moment after the writer has gone. Descendants that still hold the
    // streams (a forking server's children) keep them open past the wait.
    std::unique_lock g(lock_);
    changed_.wait_for(g, patience(2s), [&] { return !pumping_; });
    return exit_;
}

// Sends `signal` to the program's process group, and to any descendant that
// has left it: a server is the whole of what it started.
void Process::signal_all(int signal) const {
    std::vector<pid_t> tree;
    // A read of /proc fails while a child or thread ends under it (the C++
    // library turns the read's ESRCH into an exception): read again.
    for (int tries = 0; tries < 100; ++tries) {
        try {
            tree = process_tree(pid_);
            break;
        } catch (const std::exception&) {
        }
    }
    kill(-pid_, signal);
    for (pid_t member : tree) kill(member, signal);
}

// Once the program itself is reaped: whatever it started that is still in
// its group (a pool's workers, a forking server's children, an orphan) is
// killed, and waited for until the kernel has ended it. Their new parent
// reaps them.
void Process::end_group() {
    if (group_members(pid_).empty()) return;
    kill(-pid_, SIGKILL);
    if (!eventually([&] { return group_members(pid_).empty(); }, patience(10s)))
        std::fprintf(stderr, "process group %d still has processes after SIGKILL\n", static_cast<int>(pid_));
}

Exit Process::stop() {
    if (!exit_) {
        signal_all(SIGTERM);
        if (!wait_exit(patience(5s))) {
            signal_all(SIGKILL);
            wait_exit(patience(60s));
        }
    }
    end_group();
    return *exit_;
}

namespace {

// Whether standard error carries a sanitizer's report, or a sanitizer's own
// failure ("LeakSanitizer has encountered a fatal error", a failed CHECK),
// after which it has checked nothing.
bool sanitizer_spoke(const std::string& errors) {
    for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                             "ERROR: LeakSanitizer"})
        if (errors.find(mark) != std::string::npos) return true;
    constexpr std::string_view name = "Sanitizer";
    for (size_t at = errors.find(name); at != std::string::npos; at = errors.find(name, at + 1)) {
        const size_t end = errors.find('\n', at);
        const std::string_view line =
            std::string_view(errors).substr(at, end == std::string::npos ? end : end - at);
        if (line.find("fatal error") != line.npos || line.find("CHECK failed") != line.npos) return true;
    }
    return false;
}

}  // namespace

Process::~Process() {
    if (!exit_ && pidfd_ >= 0) {
        signal_all(SIGKILL);
        wait_exit(patience(60s));
    }
    if (pidfd_ >= 0) end_group();
    if (write(wake_[1], "x", 1) < 0) std::perror("wake reader");
    reader_.join();
    for (int fd : {pidfd_, master_, err_, in_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
    if (check_sanitizers && sanitizer_spoke(err_text_))
        sanitizer_report("sanitizer report from pid " + std::to_string(pid_) + ":\n" + err_text_);
}

int run_command(const std::vector<std::string>& argv, std::string* output, Millis limit) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        const int saved = errno;
        close(out[0]);
        close(out[1]);
        errno = saved;
        fail("fork");
    }
    if (pid == 0) {
        setpgid(0, 0);  // a group of its own, so that what it starts is stopped with it
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);  // whichever of the two runs first
    // While this process held the write end, read would never report the end of the output.
    close(out[1]);
    const auto deadline = Clock::now() + limit;
    std::string text;
    char buf[4096];
    bool late = false;
    for (;;) {
        // The deadline covers the whole run, so a command that keeps writing cannot extend it.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::max<long>(0, left)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            late = true;
            break;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // It may close its output and still run.
    const bool ended = !late && eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                           std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!ended) {
        late = true;
        // The negative pid kills the whole group, including what the command started. waitpid can
        // then block without a limit of its own.
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) fail("waitpid");
    }
    if (late) text += "\n(stopped after " + std::to_string(limit.count()) + " ms)\n";
    if (output) *output = text;
    // A death by signal becomes 128 plus its number, as in shells: SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string escape(std::string_view bytes) {
    std::string s;
    // As unsigned char, byte 0xff prints as \xff; a negative char would be widened to eight
    // digits. The backslash is escaped too, so an escape in the result cannot be confused with the
    // same characters in the input.
    for (unsigned char c : bytes) {
        switch (c) {
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\\':
                s += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    s += static_cast<char>(c);
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    s += hex;
                }
        }
    }
    return s;
}

}  // namespace suite
