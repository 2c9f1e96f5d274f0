#include "play/play.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "files.hpp"
#include "isolation.hpp"
#include "play/acts.hpp"
#include "views/live.hpp"
#include "proc.hpp"
#include "registry.hpp"
#include "trace/strace.hpp"
#include "xinetd.hpp"

namespace tour::play {

namespace {

constexpr int served_port = 3690;  // where a server that takes its port listens in a play
constexpr Millis tick{20};         // how often the play looks at its input, its clients and its programs
constexpr Millis children_period{50};
// An act has settled once nothing has been told for this long (with a trace,
// whose lines come in a little after the calls, longer), or at the latest
// after longest_settling (a program that is never quiet, such as a busy loop).
constexpr Millis quiet_untraced{300};
constexpr Millis quiet_traced{1200};
constexpr Millis longest_settling{5000};
constexpr std::string_view prompt = "play> ";
constexpr std::string_view aside_indent = "           ";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string decimal(double value, int places) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// Whether the calls are told as they are made (--syscalls), not only traced for the pictures.
bool calls_told(const Settings& s) {
    return !s.strace.empty() && s.calls_shown;
}

// Tells the play on standard output: the transcript's lines as they come,
// each timed from the act it followed, and the play's own lines among them.
// On a terminal it keeps a prompt on the last line, with what is being
// typed, and reads the keys itself so that lines printed meanwhile do not
// tear what is typed apart.
class Teller {
public:
    Teller(bool terminal, Clock::duration hold) : terminal_(terminal), hold_(hold) {
        // ^C and ^D are read as keys: the play's own quit and end of the acts.
        if (terminal_) changed_ = keys_one_by_one(true);
    }
    ~Teller() {
        if (changed_) restore_terminal();
    }
    Teller(const Teller&) = delete;

    bool terminal() const { return terminal_; }

    // The transcript's sink: any thread. `shown` is the line as the transcript shows it.
    bool heard(Clock::time_point at, const Told& line, const std::string& shown) {
        std::lock_guard g(lock_);
        queue_.add({at, shown, line});
        last_heard_ = Clock::now();
        return true;
    }
    // A line of the play's own, not the program's, told now.
    void say(const std::string& line) {
        std::lock_guard g(lock_);
        queue_.add({Clock::now(), line, {}});
    }
    Clock::time_point last_heard() {
        std::lock_guard g(lock_);
        return last_heard_;
    }
    // The times of what follows count from `at`.
    void act_at(Clock::time_point at) { acts_.push_back(at); }

    // Prints what is due (with `all`, everything), the prompt below it.
    void flush(bool all = false) {
        std::vector<Line> due;
        {
            std::lock_guard g(lock_);
            const auto until = all ? Clock::time_point::max() : Clock::now() - hold_;
            while (auto line = queue_.next(until)) due.push_back(std::move(*line));
        }
        if (due.empty() && !redraw_) return;
        std::string text;
        for (const Line& line : due) text += restamped(line) + "\n";
        text = fit_to_width(text, terminal_columns());
        if (terminal_ && prompting_) text = "\r\033[K" + text + std::string(prompt) + typed_;
        redraw_ = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // Shows the prompt from now on (a terminal only), or no more.
    void prompting(bool on) {
        if (!terminal_ || on == prompting_) return;
        prompting_ = on;
        if (on) {
            redraw_ = true;
        } else {
            std::fwrite("\r\033[K", 1, 4, stdout);
            std::fflush(stdout);
        }
    }

    // Takes what has come on standard input into `lines`, one act a line;
    // false once the input has ended.
    bool read_input(std::deque<std::string>& lines) {
        if (ended_) return false;
        pollfd p{0, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            char buf[4096];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!typed_.empty()) lines.push_back(typed_);
                typed_.clear();
                ended_ = true;
                return false;
            }
            for (ssize_t i = 0; i < n && !ended_; ++i) key(buf[i], lines);
            if (ended_) return false;
        }
        return true;
    }

    // Waits up to `limit` for input (if it has not ended) or for one of `others` to be readable.
    void wait_for_input(Millis limit, const std::vector<int>& others) {
        std::vector<pollfd> fds;
        if (!ended_) fds.push_back({0, POLLIN, 0});
        for (int fd : others) fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    }

private:
    struct Line {
        Clock::time_point at;
        std::string shown;  // as the transcript shows it, or the play's own
        Told told;          // of the transcript's: what it tells, and the moment a timed line's stamp shows
        long number = 0;
    };

    // A timed line of the transcript, timed from the act before it instead of the program's start.
    std::string restamped(const Line& line) const {
        if (!line.told.stamp || acts_.empty()) return line.shown;
        auto act = std::upper_bound(acts_.begin(), acts_.end(), line.at);
        if (act != acts_.begin()) --act;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%8ss  ", ("+" + decimal(seconds(line.at - *act), 3)).c_str());
        return stamp + line.told.text;
    }

    // One key typed at the prompt; on a pipe, one byte of a line.
    void key(char c, std::deque<std::string>& lines) {
        if (!terminal_) {
            if (c == '\n') {
                lines.push_back(typed_);
                typed_.clear();
            } else {
                typed_ += c;
            }
            return;
        }
        if (escape_ > 0) {  // an escape sequence (an arrow key): left out
            if (escape_ == 1 && c != '[' && c != 'O')
                escape_ = 0;
            else if (escape_ == 2 && c >= 0x40 && c <= 0x7e)
                escape_ = 0;
            else
                escape_ = 2;
            return;
        }
        std::string echo;
        if (c == '\r' || c == '\n') {
            lines.push_back(typed_);
            typed_.clear();
            echo = "\r\033[K" + std::string(prompt);
        } else if (c == 0x03) {  // ^C: quit, as the scenes end
            lines.push_back("quit");
            typed_.clear();
            echo = "\r\033[K" + std::string(prompt);
        } else if (c == 0x04) {  // ^D: the end of the acts
            if (typed_.empty()) ended_ = true;
        } else if (c == 0x15) {  // ^U: the line typed so far
            typed_.clear();
            echo = "\r\033[K" + std::string(prompt);
        } else if (c == 0x7f || c == 0x08) {
            if (!typed_.empty()) {
                size_t cut = typed_.size() - 1;
                while (cut > 0 && (static_cast<unsigned char>(typed_[cut]) & 0xC0) == 0x80) --cut;
                typed_.resize(cut);
                echo = "\b \b";
            }
        } else if (c == 0x1b) {
            escape_ = 1;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            typed_ += c;
            echo = std::string(1, c);
        }
        if (!echo.empty()) {
            std::fwrite(echo.data(), 1, echo.size(), stdout);
            std::fflush(stdout);
        }
    }

    const bool terminal_;
    const Clock::duration hold_;
    bool changed_ = false;
    std::mutex lock_;
    Held<Line> queue_;
    Clock::time_point last_heard_ = Clock::now();
    std::vector<Clock::time_point> acts_;
    bool prompting_ = false, redraw_ = false, ended_ = false;
    int escape_ = 0;
    std::string typed_;
};

// The programs of a play, as its scene starts them.
struct Cast {
    std::vector<std::unique_ptr<Program>> programs;  // in the order they started
    Program* acted = nullptr;                        // the one that signals and the input go to
    int port = 0;                                    // where the clients connect; 0 when it takes none
    std::string host = "127.0.0.1";
    std::optional<suite::TempDir> dir;  // the super-server's configuration
    std::string refused;                // why there is no play
    // The programs' traces, by file, read as they grow.
    std::map<std::string, trace::GrowingTrace> traces;
};

Program& start(Cast& cast, Transcript& t, const Settings& s, const std::string& name, suite::Options o = {},
               const std::string& path = "") {
    cast.programs.push_back(std::make_unique<Program>(t, s, name, std::move(o), path));
    return *cast.programs.back();
}

// Starts xinetd with a private configuration that starts the program for each connection.
bool start_super_server(Cast& cast, Transcript& t, const Settings& s, const std::string& name) {
    if (s.xinetd.empty()) return t.skip("no super-server here to start " + name + " (install xinetd)"), false;
    if (!s.isolated)
        return t.skip("no private network namespace here, and the tour starts xinetd only inside one"), false;
    try {
        cast.dir.emplace("tour-play");
    } catch (const std::exception& e) {
        return t.check(false, "a temporary directory", e.what());
    }
    const std::string dir = cast.dir->path();
    suite::XinetdConfig config;
    config.log = dir + "/log";
    config.settings = {{"port", std::to_string(cast.port)},
                       {"user", suite::xinetd_user()},
                       {"server", s.bin_dir + "/" + name}};
    if (!suite::write_file(dir + "/xinetd.conf", suite::xinetd_config(config)))
        return t.check(false, "xinetd's configuration written", std::strerror(errno));
    cast.acted = &start(
        cast, t, s, "xinetd",
        suite::xinetd_options(arguments({"-dontfork", "-f", dir + "/xinetd.conf", "-pidfile", dir + "/pid"})),
        s.xinetd);
    t.aside("a private configuration: service " + name + ", stream, nowait, on 127.0.0.1 port " +
            std::to_string(cast.port) + "; xinetd starts one " + name + " for each connection");
    return wait_until_listening(t, *cast.acted, cast.port);
}

// Starts the program of the registry as its scene would; false when the play cannot go on.
bool start_cast(Cast& cast, Transcript& t, const Settings& s, const suite::ProgramEntry& p) {
    if (p.start == "client" && p.name != "holler") {
        cast.refused = p.name +
                       " is a one-shot prober: it tries each address once and ends by itself, "
                       "which leaves no act to play; tour/run " +
                       p.name + " shows it";
        return false;
    }
    if (p.start == "port-3600") cast.port = suite::chat_port;
    if (p.start == "port-arg" || p.start == "super-server" || p.start == "client") cast.port = served_port;
    if (cast.port != 0 && !ports_free(s, t, {cast.port})) return false;
    // The address its clients use, as its registry line gives it (holler's: its server's).
    const suite::ProgramEntry* served = p.start == "client" ? suite::registry_entry("canyon") : &p;
    if (served != nullptr && !served->hosts.empty()) cast.host = served->hosts.front();
    if (p.start == "super-server") return start_super_server(cast, t, s, p.name);
    if (p.start == "client") {
        // holler's server is canyon, which echoes each frame back.
        Program& canyon = start(cast, t, s, "canyon", arguments({std::to_string(cast.port)}));
        if (!wait_until_listening(t, canyon, cast.port)) return false;
        suite::Options o = arguments({cast.host, std::to_string(cast.port)});
        o.input = suite::Options::Input::pipe;
        cast.acted = &start(cast, t, s, p.name, o);
        cast.port = 0;  // its acts are its input lines
        return cast.acted->started();
    }
    cast.acted = &start(cast, t, s, p.name,
                        p.start == "port-arg" ? arguments({std::to_string(cast.port)}) : suite::Options{});
    if (p.start == "no-args") return cast.acted->started();
    return wait_until_listening(t, *cast.acted, cast.port);
}

// Whose connection a process holds, by the clients' ports: " with A's connection as descriptor 4", or "".
std::string connection_held(pid_t pid, const std::map<int, std::string>& clients) {
    std::string held;
    try {
        const auto descriptors = suite::socket_descriptors(pid);
        for (const suite::TcpSocket& socket : suite::tcp_sockets()) {
            const auto client = clients.find(socket.remote_port);
            const auto fd = descriptors.find(socket.inode);
            if (client == clients.end() || fd == descriptors.end()) continue;
            held += std::string(held.empty() ? " with " : " and ") + client->second +
                    "'s connection as descriptor " + std::to_string(fd->second);
        }
    } catch (const std::exception&) {
        // It ended while /proc was read.
    }
    return held;
}

// Each program's child processes, told as they come and go, and how many threads it has.
class Children {
public:
    // `clients`: the clients' names by their ports.
    void watch(Transcript& t, Program& p, const std::map<int, std::string>& clients) {
        if (!p.started()) return;
        auto& known = known_[p.pid()];
        std::set<pid_t> now;
        try {
            for (pid_t kid : suite::children(p.pid())) now.insert(kid);
        } catch (const std::exception&) {
            return;  // a child ended while /proc was read: the next look sees it
        }
        for (pid_t kid : now)
            if (!known.count(kid)) {
                const std::string image = suite::process_name(kid);
                const std::string held = connection_held(kid, clients);
                t.sync();
                t.event(p.name() + " has a new child process, pid " + std::to_string(kid) +
                        (image.empty() ? "" : " (" + image + ")") + held + " (/proc/" +
                        std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) + "/children)");
            }
        for (pid_t kid : known)
            if (!now.count(kid)) {
                t.sync();
                t.event(p.name() + "'s child process " + std::to_string(kid) + " has ended");
            }
        known = std::move(now);
        const int threads = suite::thread_count(p.pid());
        int& before = threads_[p.pid()];
        if (threads > 0 && before > 0 && threads != before) {
            t.sync();
            t.event(p.name() + " has " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                    " now, where it had " + std::to_string(before) + " (/proc/" + std::to_string(p.pid()) +
                    "/task)");
        }
        if (threads > 0) before = threads;
    }

private:
    std::map<pid_t, std::set<pid_t>> known_;
    std::map<pid_t, int> threads_;
};

// The system calls each traced program made since `from` (seconds since the epoch), by call.
std::string calls_since(Cast& cast, double from, double to) {
    std::string told;
    for (const auto& p : cast.programs) {
        const std::string file = p->trace_file();
        if (file.empty()) continue;
        std::map<std::string, long> counted;
        long total = 0;
        for (const trace::Call& c : cast.traces.try_emplace(file, file).first->second.calls())
            if (c.kind == trace::Call::syscall && c.start >= from && c.start <= to) {
                ++counted[c.name];
                ++total;
            }
        std::vector<std::pair<long, std::string>> by_count;
        for (const auto& [name, n] : counted) by_count.push_back({-n, name});
        std::sort(by_count.begin(), by_count.end());
        std::string each;
        for (const auto& [n, name] : by_count)
            each += (each.empty() ? "" : ", ") + std::to_string(-n) + " " + name;
        told += (told.empty() ? "" : "; ") + p->name() + " " + std::to_string(total) +
                (total == 1 ? " system call" : " system calls") + (each.empty() ? "" : " (" + each + ")");
    }
    return told;
}

// The clients and the program, played act by act.
class Play {
public:
    Play(Transcript& t, const Settings& s, Teller& teller, Cast& cast, const suite::ProgramEntry& p)
        : t_(t),
          s_(s),
          teller_(teller),
          cast_(cast),
          p_(p),
          acts_(acts_known(cast.port != 0, p.start == "client")) {}

    void run() {
        std::deque<std::string> lines;
        bool input_open = true;
        auto looked_at_children = Clock::now() - children_period;
        teller_.prompting(true);
        for (;;) {
            if (input_open) input_open = teller_.read_input(lines);
            for (auto& [name, c] : clients_)
                if (c->connected() && !c->saw_end()) c->receive(1 << 16, Millis(0));
            if (Clock::now() - looked_at_children >= children_period) {
                std::map<int, std::string> ports;
                for (auto& [name, c] : clients_)
                    if (c->connected()) ports[c->local_port()] = std::string(1, name);
                for (const auto& p : cast_.programs) children_.watch(t_, *p, ports);
                looked_at_children = Clock::now();
            }
            if (!cast_.acted->process().running()) {
                cast_.acted->wait_exit(Millis(0));
                teller_.say(std::string(aside_indent) + cast_.acted->name() +
                            " has ended, and the play with it");
                break;
            }
            const bool settled = this->settled();
            if (settled) tell_cost();
            if (!lines.empty() && Clock::now() >= wait_until_ && (teller_.terminal() || settled)) {
                const std::string line = lines.front();
                lines.pop_front();
                if (!take(line)) break;
            } else if (!input_open && lines.empty() && settled) {
                teller_.say(std::string(aside_indent) + "the acts have ended: quit");
                break;
            }
            teller_.flush();
            std::vector<int> readable;
            for (auto& [name, c] : clients_)
                if (c->connected() && !c->saw_end()) readable.push_back(c->fd());
            teller_.wait_for_input(tick, readable);
        }
        tell_cost();
        teller_.prompting(false);
    }

    // Ends the programs, the last started first, as the scenes end them.
    void end() {
        clients_.clear();
        for (auto p = cast_.programs.rbegin(); p != cast_.programs.rend(); ++p) {
            if (!(*p)->started() || !(*p)->process().running()) {
                if ((*p)->started()) (*p)->wait_exit(Millis(0));
                continue;
            }
            if ((*p)->name() == "xinetd") {
                t_.sync();
                t_.event("the tour stops xinetd (SIGTERM)");
                (*p)->process().stop();
                (*p)->wait_exit();
            } else {
                // A stopped program takes the ^C only once it goes on.
                const char state = suite::process_state((*p)->pid());
                if (state == 'T' || state == 't') stop_or_go(**p, false);
                (*p)->end_by_interrupt();
            }
        }
    }

private:
    bool settled() {
        const auto now = Clock::now();
        const Millis quiet = calls_told(s_) ? quiet_traced : quiet_untraced;
        return now >= wait_until_ &&
               (now - std::max(act_at_, teller_.last_heard()) >= quiet || now - act_at_ >= longest_settling);
    }

    // With a trace: the system calls that the last act cost, once it has settled.
    void tell_cost() {
        if (costed_ || !calls_told(s_)) return;
        costed_ = true;
        const std::string calls = calls_since(cast_, act_wall_, wall_seconds());
        if (!calls.empty()) t_.aside("what \"" + act_line_ + "\" cost: " + calls);
    }

    // Carries out one line; false when the play ends with it.
    bool take(const std::string& line) {
        const Act act = read_act(line);
        if (act.kind == Act::none) return true;
        const auto now = Clock::now();
        teller_.say(std::string(prompt) + act.line);
        if (teller_.terminal())
            teller_.say(std::string(aside_indent) + "(" + decimal(seconds(now - prompted_), 1) +
                        " s at the prompt)");
        prompted_ = now;
        if (act.kind == Act::unknown) {
            teller_.say("play: not understood: " + act.text + "; the acts are " + acts_);
            return true;
        }
        const bool for_clients = client_act(act.kind);
        if ((for_clients && cast_.port == 0) || (act.kind == Act::input && p_.start != "client")) {
            teller_.say("play: " + p_.name + (for_clients ? " takes no clients" : " reads no input") +
                        "; the acts are " + acts_);
            return true;
        }
        tell_cost();  // the act before, if it has not settled yet
        act_at_ = Clock::now();
        act_wall_ = wall_seconds();
        act_line_ = act.line;
        costed_ = act.kind == Act::wait;
        teller_.act_at(act_at_);
        if (for_clients) return client(act), true;
        Program& p = *cast_.acted;
        switch (act.kind) {
            case Act::input:
                t_.sync();
                t_.event(p.name() + "'s standard input gets " + block(act.text + "\n"));
                p.process().write_input(act.text + "\n");
                break;
            case Act::signal:
                signal(p, static_cast<int>(act.count));
                break;
            case Act::stop:
            case Act::go:
                stop_or_go(p, act.kind == Act::stop);
                break;
            case Act::wait:
                t_.sync();
                t_.event("the play waits " +
                         decimal(act.seconds, act.seconds == double(long(act.seconds)) ? 0 : 1) +
                         " s before its next act");
                wait_until_ = act_at_ + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(act.seconds));
                break;
            case Act::quit:
                return false;
            default:
                break;
        }
        return true;
    }

    void client(const Act& act) {
        const std::string name(1, act.client);
        auto found = clients_.find(act.client);
        const bool open = found != clients_.end() && found->second->connected() && !found->second->saw_end();
        if (act.kind == Act::connect) {
            if (open) return teller_.say("play: " + name + " is connected already");
            clients_[act.client] = std::make_unique<Client>(t_, name, cast_.port, cast_.host);
            return;
        }
        if (found == clients_.end() || !found->second->connected())
            return teller_.say("play: " + name + " has no connection (" + name + " connect makes one)");
        Client& c = *found->second;
        switch (act.kind) {
            case Act::send:
                c.send(act.text + "\n");
                break;
            case Act::paste:
                c.send(std::string(static_cast<size_t>(act.count) - 1, 'x') + "\n");
                break;
            case Act::shut:
                c.shutdown_write();
                break;
            case Act::close:
                c.close();
                break;
            case Act::reset:
                c.reset();
                break;
            default:
                break;
        }
    }

    void signal(Program& p, int number) {
        const std::string name = signal_name(number);
        t_.sync();
        const auto at = Clock::now();
        const int sent = kill(p.pid(), number);
        // A signal that was not sent is no arrow of the diagram's.
        if (sent == 0)
            t_.add(
                event_of({"the tour", 0, 0, "the tour"}, at, at,
                         Signalled{name, number, p.pid(), "sends " + name + " to " + p.name() + " (kill)"}));
        t_.event("the tour (pid " + std::to_string(getpid()) + ") sends " + name + " (" +
                 std::to_string(number) + ") to " + p.name() + " with kill" +
                 (sent == 0 ? "" : ": " + std::string(std::strerror(errno))));
    }

    // SIGSTOP or SIGCONT to the program's process group, and what /proc then says of it.
    void stop_or_go(Program& p, bool stop) {
        const char* name = stop ? "SIGSTOP" : "SIGCONT";
        t_.sync();
        t_.event("the tour sends " + std::string(name) + " to " + p.name() + "'s process group (kill)");
        kill(-p.pid(), stop ? SIGSTOP : SIGCONT);
        auto stopped = [&] {
            const char state = suite::process_state(p.pid());
            return state == 'T' || state == 't';
        };
        const bool seen = suite::eventually([&] { return stopped() == stop; }, suite::patience(2s));
        t_.sync();
        const std::string state(1, suite::process_state(p.pid()));
        if (seen)
            t_.event(p.name() + (stop ? " is stopped" : " runs again") + " (state " + state + " in /proc/" +
                     std::to_string(p.pid()) + "/stat)");
        else
            t_.check(false, p.name() + (stop ? " stops" : " goes on"), "its state is " + state);
    }

    Transcript& t_;
    const Settings& s_;
    Teller& teller_;
    Cast& cast_;
    const suite::ProgramEntry& p_;
    const std::string acts_;
    std::map<char, std::unique_ptr<Client>> clients_;
    Children children_;
    Clock::time_point act_at_ = Clock::now(), prompted_ = Clock::now(), wait_until_ = Clock::now();
    double act_wall_ = wall_seconds();
    std::string act_line_;
    bool costed_ = true;  // the start-up is not an act
};

}  // namespace

int play(const std::string& program, const Settings& settings, const Keep& keep) {
    const suite::ProgramEntry* entry = suite::registry_entry(program);
    if (!entry) {
        std::fprintf(stderr, "tour: no program named \"%s\"; tour --list shows them\n", program.c_str());
        return 2;
    }
    Transcript t(entry->name, entry->model);
    Teller teller(isatty(0) == 1 && isatty(1) == 1,
                  calls_told(settings) ? Clock::duration(live_hold) : Clock::duration(0));
    t.go_live([&teller, &t](Clock::time_point at, const Told& line, bool) {
        return teller.heard(at, line, shown(line, t.zero()));
    });
    std::printf("play: %s", t.header().c_str());
    std::fflush(stdout);
    int status = 0;
    {
        Cast cast;
        if (start_cast(cast, t, settings, *entry)) {
            Play play(t, settings, teller, cast, *entry);
            teller.act_at(t.zero());
            teller.say(std::string(aside_indent) +
                       "the acts, one a line: " + acts_known(cast.port != 0, entry->start == "client") +
                       (teller.terminal() ? "; ^D ends the acts, ^C quits" : ""));
            play.run();
            play.end();
        } else if (!cast.refused.empty()) {
            teller.flush(true);
            std::printf("play: %s\n", cast.refused.c_str());
            return 2;
        } else if (cast.acted) {
            cast.acted->drain();
        }
        while (!cast.programs.empty()) cast.programs.pop_back();  // with a trace, its counts
    }
    teller.flush(true);
    t.go_live(nullptr);
    std::printf("%s", t.footer().c_str());
    if (!keep({&t})) status = 1;
    if (!t.passed()) status = 1;
    return status;
}

}  // namespace tour::play
