#include "views/syscalls.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "events/facts.hpp"
#include "calls.hpp"
#include "files.hpp"
#include "proc.hpp"
#include "trace/strace.hpp"

namespace tour {

namespace {

using namespace trace;

// How strace writes: every thread and child (-f), attach messages left out
// (-q), times to the microsecond since the epoch (-ttt) and each call's
// duration (-T), whole buffers up to 2048 bytes (-s), and its own count of
// the calls at the end (-C). The tracer runs as a grandchild in a process
// group of its own (-DD), so the program keeps the process ID, the terminal
// signals and the exit status the tour knows. Each descriptor is shown with
// what it is (-yy), a socket with its own endpoints, so that a connection is
// known on every call whatever accept was asked for.
const std::vector<std::string> strace_options = {"-f", "-q", "-ttt", "-T", "-s", "2048", "-C", "-DD", "-yy"};

constexpr size_t loop_window = 8;        // a call is a repeat when one like it came this few calls before
constexpr size_t shortest_summed = 16;   // shorter runs of repeats are shown call by call
constexpr size_t fewest_alike = 4;       // unless they are this many calls alike to the letter
constexpr double tight_loop_gap = 0.01;  // a loop is tight when its calls come this close, in seconds
constexpr double shortest_wait = 0.001;  // a call this long waited: it is shown where it returned
constexpr double shortest_wait_shown = 0.005;  // and from this long on, with how long it waited
// Live: how often the growing trace is read, and how long a line waits for
// strace to write the calls of other threads that came before it.
constexpr std::chrono::milliseconds follow_period{100};
constexpr std::chrono::milliseconds settle_time{250};
// A wait's beginning found this recently still comes out in its place.
constexpr std::chrono::milliseconds in_time = live_hold - std::chrono::milliseconds(150);

std::atomic<int> traces_started{0};

// ---------------------------------------------------------------- what it shows

std::string grouped(long n) {
    std::string digits = std::to_string(n), s;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) s += ' ';
        s += digits[i];
    }
    return s;
}

// The four calls counted most, most first ("8 mmap, 3 brk, 3 mprotect, 2 close, ...").
std::string most_counted(const std::map<std::string, long>& counts) {
    std::vector<std::pair<std::string, long>> most(counts.begin(), counts.end());
    std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string names;
    for (size_t k = 0; k < most.size() && k < 4; ++k)
        names += (k ? ", " : "") + grouped(most[k].second) + " " + most[k].first;
    if (most.size() > 4) names += ", ...";
    return names;
}

std::string bytes_of(const std::string& arg) {
    bool cut = false;
    std::string b = unquote(arg, cut);
    return block(b) + (cut ? " ..." : "");
}

// The C library's name for a signal that strace names by the kernel's numbering.
std::string signal_name(std::string s) {
    if (s.rfind("SIG", 0) == 0) s = s.substr(3);
    if (s.rfind("RT_", 0) == 0) {
        // The C library keeps 32 and 33 for itself: its SIGRTMIN is 34, "RT_2".
        const int n = std::atoi(s.c_str() + 3);
        if (n == 2) return "SIGRTMIN";
        if (n > 2) return "SIGRTMIN+" + std::to_string(n - 2);
    }
    return "SIG" + s;
}

// "[IO RT_2]" as "{SIGIO, SIGRTMIN}".
std::string signal_set(const std::string& s) {
    if (s.size() < 2 || s[0] != '[') return s;
    std::istringstream in(s.substr(1, s.size() - 2));
    std::string out;
    for (std::string w; in >> w;) out += (out.empty() ? "" : ", ") + signal_name(w);
    return "{" + out + "}";
}

// "{sa_family=AF_INET, sin_port=htons(3600), sin_addr=inet_addr("0.0.0.0")}" as "0.0.0.0 port 3600".
std::string address(const std::string& s) {
    auto inside = [](const std::string& v) {
        const size_t open = v.find('('), close = v.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return v;
        std::string x = v.substr(open + 1, close - open - 1);
        x.erase(std::remove(x.begin(), x.end(), '"'), x.end());
        return x;
    };
    const std::string family = field(s, "sa_family");
    if (family == "AF_INET") return inside(field(s, "sin_addr")) + " port " + inside(field(s, "sin_port"));
    if (family == "AF_INET6") {
        std::string pton = s.substr(s.find("inet_pton("));
        const size_t q = pton.find('"');
        const std::string addr =
            q == std::string::npos ? "?" : pton.substr(q + 1, pton.find('"', q + 1) - q - 1);
        std::string scope = field(s, "sin6_scope_id");
        scope = scope.empty() || scope == "0" ? "" : " scope " + scope;
        return "[" + addr + "]" + scope + " port " + inside(field(s, "sin6_port"));
    }
    if (family == "AF_UNIX") return field(s, "sun_path");
    if (family == "AF_NETLINK") {
        const std::string port = field(s, "nl_pid");
        return port == "0" ? "netlink port 0 (the kernel's; on bind, any)" : "netlink port " + port;
    }
    return s;
}

// A netlink message as a reader wants it, from strace's decoding, or "".
std::string netlink_text(const std::string& s) {
    const std::string type = field(s, "nlmsg_type");
    if (type.empty()) return "";
    if (type == "RTM_GETLINK")
        return std::string("a netlink request, RTM_GETLINK") +
               (field(s, "nlmsg_flags").find("NLM_F_DUMP") != std::string::npos ? " with NLM_F_DUMP" : "") +
               ": the kernel is asked for every network interface";
    if (type == "NLMSG_DONE") return "netlink's NLMSG_DONE: the end of the list";
    if (type == "RTM_NEWLINK") {
        std::string names;
        const std::string key = "nla_type=IFLA_IFNAME}, ";
        for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += key.size()) {
            bool cut = false;
            names += (names.empty() ? "" : ", ") + unquote(s.substr(at + key.size()), cut);
        }
        return "netlink's RTM_NEWLINK answer: the interface" +
               std::string(names.find(',') != std::string::npos ? "s " : " ") + names;
    }
    return "a netlink message, " + type;
}

const char* poll_code(long code) {
    static const char* names[] = {"?", "POLL_IN", "POLL_OUT", "POLL_MSG", "POLL_ERR", "POLL_PRI", "POLL_HUP"};
    return code > 0 && code <= 6 ? names[code] : nullptr;
}

// A ring's setup flags, with those strace shows only as a number named
// (0x3000: SINGLE_ISSUER|DEFER_TASKRUN, as <linux/io_uring.h> numbers them).
std::string ring_flags(const std::string& params) {
    static const char* const names[] = {"IOPOLL",        "SQPOLL",        "SQ_AFF",     "CQSIZE",
                                        "CLAMP",         "ATTACH_WQ",     "R_DISABLED", "SUBMIT_ALL",
                                        "COOP_TASKRUN",  "TASKRUN_FLAG",  "SQE128",     "CQE32",
                                        "SINGLE_ISSUER", "DEFER_TASKRUN", "NO_MMAP",    "REGISTERED_FD_ONLY",
                                        "NO_SQARRAY"};
    std::string flags = field(params, "flags"), out;
    if (flags.empty() || flags == "0") return "no flags";
    std::istringstream parts(flags);
    for (std::string part; std::getline(parts, part, '|');) {
        if (part.rfind("IORING_SETUP_", 0) == 0) {
            out += (out.empty() ? "" : "|") + part;
            continue;
        }
        const unsigned long bits = std::strtoul(part.c_str(), nullptr, 0);
        for (unsigned bit = 0; bit < 32; ++bit)
            if (bits & (1UL << bit))
                out += (out.empty() ? "" : "|") + (bit < std::size(names)
                                                       ? std::string("IORING_SETUP_") + names[bit]
                                                       : "1<<" + std::to_string(bit));
    }
    return out;
}

// What a signal's siginfo says that matters: who sent it, or which descriptor is ready.
std::string siginfo(const std::string& s) {
    std::string code = field(s, "si_code");
    const long number = std::strtol(code.c_str(), nullptr, 0);
    if (const char* name = std::isdigit(static_cast<unsigned char>(code.empty() ? 'x' : code[0]))
                               ? poll_code(number)
                               : nullptr)
        code = name;
    std::string out = "si_code " + code;
    if (code.rfind("POLL_", 0) == 0) {
        // For a queued I/O notification strace shows the generic layout:
        // si_pid holds the band and si_int the descriptor.
        std::string fd = field(s, "si_fd");
        if (fd.empty()) fd = field(s, "si_int");
        return out + ", si_fd " + fd;
    }
    const std::string pid = field(s, "si_pid");
    return pid.empty() ? out : out + ", sent by pid " + pid;
}

std::string futex_text(const Call& c, const Futexes& f) {
    const std::string op = futex_op(c);
    auto at = f.names.find(c.args.empty() ? "" : c.args[0]);
    const std::string what = at == f.names.end() ? (c.args.empty() ? "?" : c.args[0]) : at->second;
    if (op.find("WAKE") != std::string::npos) {
        const bool all = c.args.size() > 2 && c.args[2] == "2147483647";
        return std::string("futex: wake ") +
               (all                 ? "all (broadcast)"
                : c.args.size() > 2 ? c.args[2]
                                    : "?") +
               " on " + what;
    }
    if (op.find("WAIT") != std::string::npos) return "futex: wait on " + what;
    return "futex(" + (c.args.empty() ? "" : c.args[0]) + ", " + op + ")";
}

std::string duration_text(double s) {
    char buf[32];
    if (s >= 1)
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    else if (s >= 0.001)
        std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
    else
        std::snprintf(buf, sizeof buf, "%.0f us", s * 1e6);
    return buf;
}

// "{tv_sec=1, tv_nsec=0}" as "1.00 s".
std::string timespec_text(const std::string& s) {
    const double sec = std::atof(field(s, "tv_sec").c_str()) + std::atof(field(s, "tv_nsec").c_str()) / 1e9;
    return duration_text(sec);
}

// The result as a reader wants it: the number, or errno's name.
std::string outcome(const Call& c) {
    if (!c.returned()) return "";
    if (c.error.rfind("ERESTART", 0) == 0) return "interrupted by a signal (" + c.error + ")";
    if (!c.error.empty()) return c.error;
    return c.result;
}

// The name a reader knows the call by.
std::string known_name(const Call& c) {
    if (c.name == "rt_sigtimedwait") return "sigwaitinfo";
    if (c.name == "rt_sigprocmask") return "sigprocmask";
    if (c.name == "rt_sigaction") return "signal";
    if (c.name == "clone" && !has_flag(c, "CLONE_THREAD")) return "fork";
    if (c.name == "futex") {
        const std::string op = futex_op(c);
        return op.find("WAKE") != std::string::npos ? "futex wake" : "futex wait";
    }
    return c.name;
}

// poll's records "[{fd=3, events=POLLIN}, {fd=4, events=POLLOUT}]" as
// "3 POLLIN, 4 POLLOUT", by the field `key` (events, or revents in the
// result's note).
std::string poll_records(const std::string& list, const std::string& key) {
    std::string out;
    for (size_t at = 0; (at = list.find("{fd=", at)) != std::string::npos; ++at) {
        const std::string record = list.substr(at, list.find('}', at) - at + 1);
        out += (out.empty() ? "" : ", ") + field(record, "fd") + " " + field(record, key);
    }
    return out;
}

// A call as the transcript shows it: "read(4) → 13 bytes: hello\n", in
// the form its entry of the table of calls names.
std::string describe(const Call& c, const People& people, const Futexes& futexes) {
    using suite::calls::Reading;
    const std::string& n = c.name;
    const std::string result = outcome(c);
    auto returns = [&](const std::string& what) { return c.returned() ? what + " → " + result : what; };
    const suite::calls::Call* entry = suite::calls::find(n);
    if (entry && entry->netlink && !netlink_text(arg(c, 1)).empty()) {
        // The netlink messages of an interface lookup, said in words.
        if (entry->way == suite::calls::Way::in)
            return c.ok() ? n + "(" + arg(c, 0) + ") → " + result + " bytes: " + netlink_text(arg(c, 1))
                          : returns(n + "(" + arg(c, 0) + ")");
        return returns(n + "(" + arg(c, 0) + ", " + netlink_text(arg(c, 1)) + ")");
    }
    switch (entry ? entry->reading : Reading::arguments) {
        case Reading::received:
            if (c.ok() && arg(c, 1).rfind('"', 0) != 0) break;
            if (!c.ok()) return returns(n + "(" + arg(c, 0) + ")");
            if (c.number() == 0) return n + "(" + arg(c, 0) + ") → 0: the end of the stream";
            return n + "(" + arg(c, 0) + ") → " + bytes_of(arg(c, 1));
        case Reading::sent:
            if (arg(c, 1).rfind('"', 0) != 0) break;
            return returns(n + "(" + arg(c, 0) + ", " + bytes_of(arg(c, 1)) + ")");
        case Reading::accepted:
            if (!c.ok()) return returns(n + "(" + arg(c, 0) + ")");
            // A server that passes no buffer for the client's address gets none.
            if (arg(c, 1) == "NULL") return n + "(" + arg(c, 0) + ") → " + result + " (no address asked for)";
            return n + "(" + arg(c, 0) + ") → " + result + ", from " + address(arg(c, 1));
        case Reading::address:
            return returns(n + "(" + arg(c, 0) + ", " + address(arg(c, 1)) + ")");
        case Reading::own_address:
            if (!c.ok()) return returns(n + "(" + arg(c, 0) + ")");
            return n + "(" + arg(c, 0) + ") → " + address(arg(c, 1));
        case Reading::socket: {
            std::string type = arg(c, 1);
            if (arg(c, 0) == "AF_NETLINK") type += ", " + arg(c, 2);
            return returns("socket(" + arg(c, 0) + ", " + type + ")");
        }
        case Reading::option: {
            std::string value = arg(c, 3);
            if (value.size() > 2 && value[0] == '[') value = value.substr(1, value.size() - 2);
            return returns(n + "(" + arg(c, 0) + ", " + arg(c, 1) + ", " + arg(c, 2) + ", " + value + ")");
        }
        case Reading::control: {
            std::string value = arg(c, 2);
            for (size_t at; (at = value.find("FASYNC")) != std::string::npos;) value.replace(at, 6, "O_ASYNC");
            if (value.rfind("SIG", 0) == 0) value = signal_name(value);
            std::string text = "fcntl(" + arg(c, 0) + ", " + arg(c, 1) + (value.empty() ? "" : ", " + value) + ")";
            if (c.ok() && c.note.rfind("(flags ", 0) == 0) return text + " → " + c.note.substr(7, c.note.size() - 8);
            return returns(text);
        }
        case Reading::signal_mask:
            return returns("sigprocmask(" + arg(c, 0) + ", " + signal_set(arg(c, 1)) + ")");
        case Reading::signal_action:
            return returns("signal(" + signal_name(arg(c, 0)) + ", " + field(arg(c, 1), "sa_handler") + ")");
        case Reading::signal_wait: {
            const std::string head = "sigwaitinfo(" + signal_set(arg(c, 0)) + ")";
            if (!c.ok()) return returns(head);
            if (arg(c, 1) == "NULL") {
                // No info structure asked for: the signal's number is all it returns.
                std::string sig = c.note.size() > 2 ? c.note.substr(1, c.note.size() - 2) : result;
                return "sigwaitinfo(" + signal_set(arg(c, 0)) + ", NULL) → " +
                       (sig.rfind("SIG", 0) == 0 ? signal_name(sig) : "signal " + sig) + ", no info asked for";
            }
            return head + " → " + signal_name(field(arg(c, 1), "si_signo")) + ", " + siginfo(arg(c, 1));
        }
        case Reading::epoll_control: {
            const std::string events = field(arg(c, 3), "events");
            return returns("epoll_ctl(" + arg(c, 0) + ", " + arg(c, 1) + ", " + arg(c, 2) +
                           (events.empty() ? "" : ", " + events) + ")");
        }
        case Reading::poll: {
            const std::string head = n + "(" + poll_records(arg(c, 0), "events") + ")";
            if (!c.ok() || c.number() == 0) return returns(head);
            return head + " → " + result + ": " + poll_records(c.note, "revents");
        }
        case Reading::ring_enter: {
            // Its result counts the entries it submitted, not the completions it waited for.
            const std::string call =
                "io_uring_enter(" + arg(c, 0) + ", submit " + arg(c, 1) + ", wait for " + arg(c, 2) + ")";
            return c.ok() ? call + " → " + result + " submitted" : returns(call);
        }
        case Reading::ring_setup:
            return returns("io_uring_setup(" + arg(c, 0) + " entries, " + ring_flags(arg(c, 1)) + ")");
        case Reading::epoll_wait: {
            const std::string head = n + "(" + arg(c, 0) + ")";
            if (!c.ok()) return returns(head);
            std::string ready;
            const std::string& list = arg(c, 1);
            for (size_t at = 0; (at = list.find("{events=", at)) != std::string::npos; ++at) {
                const std::string event = list.substr(at);
                const std::string fd = futexes.epoll_fd(arg(c, 0), field(field(event, "data"), "u64"));
                ready += (ready.empty() ? "" : ", ") + (fd.empty() ? "" : "fd " + fd + " ") + field(event, "events");
            }
            return head + " → " + result + (ready.empty() ? "" : ": " + ready);
        }
        case Reading::made: {
            if (!creates(c) && !((n == "clone" || n == "clone3") && c.returned())) break;
            if (!c.ok()) return returns(known_name(c) + "()");
            const auto kid = static_cast<pid_t>(c.number());
            const std::string who = people.actors.count(kid) ? people.who(kid) : "?";
            if (has_flag(c, "CLONE_THREAD")) return n + "(CLONE_THREAD, a new thread) → " + result + ": " + who;
            return "fork() → " + result + ": " + who;
        }
        case Reading::exit_process:
            return "exit_group(" + arg(c, 0) + "): the process ends";
        case Reading::exit_thread:
            return "exit(" + arg(c, 0) + "): the thread ends";
        case Reading::exec:
            return returns("execve(" + basename_of(arg(c, 0)) + ")");
        case Reading::futex:
            if (!c.returned()) return futex_text(c, futexes);
            if (c.error == "EAGAIN")
                return futex_text(c, futexes) +
                       " → EAGAIN: it was let go between the thread's try and its wait, so it tries again";
            return futex_text(c, futexes) + " → " + result;
        case Reading::clock_sleep:
            return returns("clock_nanosleep(" + timespec_text(arg(c, 2)) + ")");
        case Reading::sleep:
            return returns("nanosleep(" + timespec_text(arg(c, 0)) + ")");
        case Reading::arguments:
            break;
    }
    // Any other call: its arguments as strace shows them, long ones cut.
    std::string args;
    for (const auto& a : c.args) {
        std::string shown = a.front() == '"' ? bytes_of(a) : a;
        if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
        args += (args.empty() ? "" : ", ") + shown;
    }
    return returns(n + "(" + args + ")");
}

// ---------------------------------------------------------------- which calls carry the model

// Decides, call by call, which ones the model is made of. The rest is the
// loader's and the C library's: mapping libraries and reading their files,
// the thread bookkeeping of pthread_create, stdio asking what its stream is.
class Classifier {
public:
    Classifier(const People& people) : people_(people) {}

    bool model(const Call& c) {
        if (c.kind != Call::syscall) return c.kind != Call::signal || !internal_signal(c.name);
        if (!injected_mark(c.note, c.error).empty()) return true;  // a call that --without changed
        const pid_t process = people_.actors.at(c.tid).process;
        auto& files = files_[process];
        if (creates(c) && !has_flag(c, "CLONE_THREAD")) files_[static_cast<pid_t>(c.number())] = files;
        const bool opens = c.name == "open" || c.name == "openat";
        if (opens && c.ok()) files.insert(c.number());
        if (!suite::calls::model(c.name)) return false;
        const std::string fd = arg(c, 0);
        const bool on_file = !fd.empty() && std::isdigit(static_cast<unsigned char>(fd[0])) &&
                             files.count(std::atol(fd.c_str()));
        if (c.name == "close" && c.ok()) files.erase(std::atol(fd.c_str()));
        if (on_file) return false;
        if (c.name == "execve") return c.tid != people_.root || seen_exec_++ > 0;
        if (c.name == "rt_sigprocmask") {
            // The C library's own masks: all signals around thread creation,
            // and its two reserved real-time signals.
            const std::string set = arg(c, 1);
            return set.rfind('~', 0) != 0 && set.find("RTMIN") == std::string::npos &&
                   set.find("RT_1") == std::string::npos && arg(c, 0) != "SIG_SETMASK";
        }
        if (c.name == "rt_sigaction") {
            // No program installs a handler; the C library does, for its reserved signals.
            const std::string handler = field(arg(c, 1), "sa_handler");
            return handler == "SIG_IGN" || handler == "SIG_DFL";
        }
        if (c.name == "futex") return people_.workers.count(process) && people_.workers.at(process) > 0;
        return true;
    }

private:
    static bool internal_signal(const std::string& name) { return name == "SIGRTMIN" || name == "SIGRT_1"; }
    const People& people_;
    std::map<pid_t, std::set<long>> files_;
    int seen_exec_ = 0;
};

// ---------------------------------------------------------------- loops

// A call's likeness for spotting a loop: what it is, on what, and how it came out.
// A loop over descriptors (closing them all, say) is one loop whatever the descriptor.
bool over_descriptors(const Call& c) {
    return c.name == "close";
}

std::string signature(const Call& c) {
    std::string s = known_name(c) + "(" + (over_descriptors(c) ? "" : arg(c, 0)) + ")";
    if (c.name == "futex") s = known_name(c) + " " + arg(c, 0);
    return s + " → " + (c.error.empty() ? (c.ok() ? "ok" : c.result) : c.error);
}

// How a repeat of a call is counted up: "accept(3) → EAGAIN".
std::string summed_name(const Call& c) {
    std::string s = known_name(c) + (over_descriptors(c) ? "" : "(" + arg(c, 0) + ")");
    if (c.name == "futex") s = known_name(c);
    return s + (c.error.empty() ? "" : " → " + c.error);
}

// The calls that wait for something to happen: each is shown where it returned.
bool waits(const Call& c) {
    if (c.name == "futex") return futex_op(c).find("WAIT") != std::string::npos;
    return suite::calls::waits(c.name);
}

struct Line {
    double at;  // seconds since the epoch
    std::string text;
    // For the pictures: whose call (or loop) it was, from when to when, how
    // many calls, and whether it is a call that waits for something to happen.
    pid_t tid = 0;
    double begin = 0, end = 0;
    long count = 1;
    bool waits = false;
    double until = 0;    // a wait's beginning, shown only if something else happens before `until`
    bool aside = false;  // an untimed line under the one before
    bool open = false;   // a loop's line whose loop may not be over yet
};

// A call as it was when it began: what it waits for, without its result.
Call begun(const Call& c) {
    Call b = c;
    b.result = "?";
    b.error.clear();
    b.note.clear();
    return b;
}

// Shows one thread's calls, each on its line, except the runs of a tight
// loop, each of which becomes one line of counts.
void show_thread(const std::vector<const Call*>& calls, const People& people, const Futexes& futexes,
                 std::vector<Line>& out, long& summed) {
    std::deque<std::string> recent;
    std::vector<const Call*> run;
    bool open_run = false;
    auto one = [&](const Call& c) {
        // A call that waited is shown where it returned, with how long it took.
        const std::string who = people.who(c.tid, c.start);
        if (c.kind == Call::syscall && c.pending) {
            out.push_back({c.start, who + ": waits: " + describe(begun(c), people, futexes) + " …", c.tid,
                           c.start, c.start, 1, true});
            return;
        }
        std::string text = who + ": " + describe(c, people, futexes);
        if (c.seconds >= shortest_wait_shown) text += " (after " + duration_text(c.seconds) + ")";
        text += injected_mark(c.note, c.error);
        const bool waited = waits(c) || c.seconds >= shortest_wait;
        out.push_back({waited ? c.end() : c.start, text, c.tid, c.start, c.end(), 1, waits(c)});
        // Where it began, too, in case something happens while it waits.
        const bool futex_wait = c.name == "futex" && waits(c);
        if (waits(c) && (c.seconds >= shortest_wait || futex_wait))
            out.push_back({c.start, who + ": waits: " + describe(begun(c), people, futexes) + " …", c.tid,
                           c.start, c.end(), 1, true, c.end()});
    };
    auto flush = [&] {
        const double span = run.empty() ? 0 : run.back()->end() - run.front()->start;
        const bool tight = !run.empty() && span / static_cast<double>(run.size()) <= tight_loop_gap;
        // A few calls alike to the letter, one after another, are one line with their count.
        const bool alike = run.size() >= fewest_alike && run.size() < shortest_summed && tight && [&] {
            const std::string first = describe(*run.front(), people, futexes);
            return std::all_of(run.begin(), run.end(), [&](const Call* c) {
                return c->seconds < shortest_wait_shown && describe(*c, people, futexes) == first;
            });
        }();
        if (alike) {
            out.push_back({run.back()->end(),
                           people.who(run.back()->tid, run.back()->start) + ": in " + duration_text(span) +
                               ", " + grouped(static_cast<long>(run.size())) +
                               " times: " + describe(*run.front(), people, futexes),
                           run.back()->tid, run.front()->start, run.back()->end(),
                           static_cast<long>(run.size()), false, 0, false, open_run});
            summed += static_cast<long>(run.size());
        } else if (run.size() < shortest_summed || !tight) {
            for (const Call* c : run) one(*c);
        } else {
            std::vector<std::pair<std::string, long>> counts;
            long lowest = LONG_MAX, highest = -1;
            for (const Call* c : run) {
                if (over_descriptors(*c)) {
                    lowest = std::min(lowest, std::atol(arg(*c, 0).c_str()));
                    highest = std::max(highest, std::atol(arg(*c, 0).c_str()));
                }
                const std::string name = summed_name(*c);
                auto it = std::find_if(counts.begin(), counts.end(),
                                       [&](const auto& p) { return p.first == name; });
                if (it == counts.end())
                    counts.push_back({name, 1});
                else
                    ++it->second;
            }
            std::string text = people.who(run.back()->tid, run.back()->start) + ": in " +
                               duration_text(span) + ", a tight loop:";
            for (size_t i = 0; i < counts.size(); ++i)
                text += std::string(i ? "," : "") + " " + grouped(counts[i].second) + " " + counts[i].first;
            if (highest >= 0)
                text += " (descriptors " + std::to_string(lowest) + " to " + std::to_string(highest) + ")";
            out.push_back({run.back()->end(), text, run.back()->tid, run.front()->start, run.back()->end(),
                           static_cast<long>(run.size()), false, 0, false, open_run});
            summed += static_cast<long>(run.size());
        }
        run.clear();
    };
    const Call* before = nullptr;  // the thread's last call: for a signal the kernel raised on it
    for (const Call* c : calls) {
        if (c->kind != Call::syscall) {
            flush();
            const std::string who = people.who(c->tid, c->start);
            // A write to a connection whose peer is gone fails with EPIPE, and
            // the kernel raises SIGPIPE on the writer (strace shows it as if
            // the process had sent it to itself).
            if (c->kind == Call::signal && signal_name(c->name) == "SIGPIPE" && before &&
                before->error == "EPIPE")
                out.push_back({c->start,
                               who + ": the kernel raises SIGPIPE on its " + before->name + "(" +
                                   arg(*before, 0) + ") that failed with EPIPE",
                               c->tid, c->start, c->start});
            else if (c->kind == Call::signal)
                out.push_back({c->start, who + ": the signal " + signal_name(c->name) + " arrives, " +
                                             siginfo("{" + [&] {
                                                 std::string s;
                                                 for (const auto& a : c->args) s += a + ", ";
                                                 return s;
                                             }() + "}"),
                               c->tid, c->start, c->start});
            else if (c->kind == Call::killed && people.actors.at(c->tid).worker == 0)
                out.push_back(
                    {c->start, who + ": killed by " + signal_name(c->name), c->tid, c->start, c->start});
            // (an exit is shown by its exit or exit_group)
            continue;
        }
        before = c;
        const std::string sig = signature(*c);
        const bool repeat = std::find(recent.begin(), recent.end(), sig) != recent.end();
        recent.push_back(sig);
        if (recent.size() > loop_window) recent.pop_front();
        // A call that waited long enough to say so ends a run still too short to be a tight loop.
        if (repeat && c->returned() && (c->seconds < shortest_wait_shown || run.size() >= shortest_summed)) {
            run.push_back(c);
            continue;
        }
        flush();
        one(*c);
    }
    open_run = true;
    flush();
}

// ---------------------------------------------------------------- for the pictures

// Every call of the trace, and the lines that the transcript shows of it,
// on the tour's clock, as facts for the diagrams and the trace file.
std::vector<Fact> facts_of(const Parsed& parsed, const People& people, const Futexes& futexes,
                           const std::vector<bool>& model, const std::vector<Line>& lines, double offset) {
    auto when = [&](double at) {
        return Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at - offset)));
    };
    std::vector<TracedCall> calls;
    for (size_t i = 0; i < parsed.calls.size(); ++i) {
        const Call& c = parsed.calls[i];
        TracedCall t;
        t.tid = c.tid;
        t.process = people.actors.at(c.tid).process;
        t.who = people.who(c.tid, c.start);
        t.begin = when(c.start);
        t.end = when(c.end());
        t.kind = static_cast<TracedCall::Kind>(c.kind);
        t.name = c.kind == Call::signal ? signal_name(c.name) : c.name;
        t.args = c.args;
        t.result = c.result;
        t.error = c.error;
        t.bytes = moved_bytes(c);
        t.text = c.kind == Call::syscall ? describe(c, people, futexes) : t.name;
        t.returned = c.returned();
        t.model = model[i];
        t.waits = waits(c);
        for (const auto& [fd, what] : c.ends) t.ends[std::strtol(fd.c_str(), nullptr, 10)] = what;
        if (creates(c)) {
            t.made = static_cast<pid_t>(c.number());
            t.thread = has_flag(c, "CLONE_THREAD");
        }
        calls.push_back(std::move(t));
    }
    std::vector<TracedMark> marks;
    for (const auto& l : lines) {
        const std::string who = people.who(l.tid, l.begin) + ": ";
        const std::string text = l.text.rfind(who, 0) == 0 ? l.text.substr(who.size()) : l.text;
        marks.push_back({l.tid, when(l.begin), when(l.end), text, l.count, l.waits});
    }
    return trace_facts(calls, marks);
}

// ---------------------------------------------------------------- units of work

// Whether the call begins a round: `head` names the call ("read"), perhaps
// on one descriptor ("read 0"), or several calls ("read|accept").
bool matches_head(const Call& c, const std::string& head) {
    if (const size_t bar = head.find('|'); bar != std::string::npos)
        return matches_head(c, head.substr(0, bar)) || matches_head(c, head.substr(bar + 1));
    const size_t space = head.find(' ');
    if (space == std::string::npos)
        return c.name == head;
    return c.name == head.substr(0, space) && arg(c, 0) == head.substr(space + 1);
}

bool brought_bytes(const Call& c) {
    return (c.name == "read" || c.name == "recv" || c.name == "recvfrom") && c.ok() && c.number() > 0;
}

// The first round of the thread `worker` of the unit's process that did one
// unit's work, and one that the C library's first-time work (stdio setting
// up its buffer) left alone if there is such a round; none when it
// completed no round.
std::vector<size_t> first_round(const Unit& u, int worker, const std::vector<Call>& calls, const People& people,
                                const std::vector<bool>& model) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind != Call::syscall) continue;
        const Actor& a = people.actors.at(calls[i].tid);
        if (a.child == u.child && a.worker == worker) mine.push_back(i);
    }
    std::vector<size_t> first;
    for (size_t k = 0; k < mine.size(); ++k) {
        if (!matches_head(calls[mine[k]], u.head) || !model[mine[k]]) continue;
        size_t end = k + 1;
        while (end < mine.size() && !(matches_head(calls[mine[end]], u.head) && model[mine[end]])) ++end;
        if (end == mine.size()) break;  // the last round never ended
        int reads = 0;
        bool plain = true;
        for (size_t j = k; j < end; ++j) {
            reads += brought_bytes(calls[mine[j]]) ? 1 : 0;
            plain = plain && model[mine[j]];
        }
        if (u.needs_bytes && reads == 0) continue;
        std::vector<size_t> round(mine.begin() + static_cast<long>(k),
                                  mine.begin() + static_cast<long>(end));
        if (plain) return round;
        if (first.empty()) first = round;
    }
    return first;
}

// The calls of one unit, by index into the trace's calls.
std::vector<size_t> unit_calls(const Unit& u, const std::vector<Call>& calls, const People& people,
                               const std::vector<bool>& model) {
    std::vector<size_t> picked;
    if (u.kind == Unit::whole) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].returned()) picked.push_back(i);
        return picked;
    }
    if (u.kind == Unit::round) {
        if (auto round = first_round(u, u.worker, calls, people, model); !round.empty() || u.worker == 0)
            return round;
        // A worker that completed no round (another held the lock all along)
        // gives way to the process's other workers, in the order they began.
        std::set<int> others;
        for (const auto& [tid, a] : people.actors)
            if (a.child == u.child && a.worker > 0 && a.worker != u.worker) others.insert(a.worker);
        for (int worker : others)
            if (auto round = first_round(u, worker, calls, people, model); !round.empty()) return round;
        return {};
    }
    if (u.kind == Unit::connection) {
        // The first new process or thread that serves a connection: all its
        // calls, and its creator's accept of the connection, the clone that
        // made it and the creator's later calls on that descriptor.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!creates(calls[i])) continue;
            const auto kid = static_cast<pid_t>(calls[i].number());
            const pid_t parent = calls[i].tid;
            std::string fd;
            for (size_t j = i; j-- > 0;)
                if (calls[j].tid == parent && (calls[j].name == "accept" || calls[j].name == "accept4") &&
                    calls[j].ok()) {
                    fd = calls[j].result;
                    picked.push_back(j);
                    break;
                }
            if (fd.empty()) continue;
            picked.push_back(i);
            bool closed = false;  // the creator's copy of the connection; the number may come again later
            for (size_t j = i + 1; j < calls.size(); ++j) {
                if (calls[j].kind != Call::syscall || !calls[j].returned()) continue;
                const bool copy =
                    !closed && calls[j].tid == parent && arg(calls[j], 0) == fd && calls[j].name == "close";
                closed = closed || copy;
                if (calls[j].tid == kid || copy) picked.push_back(j);
            }
            std::sort(picked.begin(), picked.end());
            return picked;
        }
        return picked;
    }
    // The start signal: the broadcast, and each thread's futex calls from it
    // until the thread does something else.
    size_t broadcast = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "futex" && arg(calls[i], 2) == "2147483647" && calls[i].ok()) {
            broadcast = i;
            break;
        }
    if (broadcast == calls.size()) return picked;
    const std::string cond = arg(calls[broadcast], 0);
    std::set<pid_t> done{calls[broadcast].tid};
    std::set<std::string> words{cond};
    picked.push_back(broadcast);
    // The mutex is the word that the first thread to wait after the broadcast waits on.
    for (size_t i = broadcast + 1; i < calls.size(); ++i)
        if (calls[i].name == "futex" && arg(calls[i], 0) != cond &&
            futex_op(calls[i]).find("BITSET") == std::string::npos) {
            words.insert(arg(calls[i], 0));
            break;
        }
    for (const auto& [tid, actor] : people.actors) {
        if (done.count(tid)) continue;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].tid != tid || calls[i].kind != Call::syscall) continue;
            const bool ours = calls[i].name == "futex" && words.count(arg(calls[i], 0));
            if (calls[i].end() < calls[broadcast].start) continue;
            if (!ours) break;
            if (calls[i].returned()) picked.push_back(i);
        }
    }
    // The broadcaster's own unlock, if it had to wake a waiter.
    for (size_t i = broadcast + 1; i < calls.size(); ++i) {
        if (calls[i].tid != calls[broadcast].tid) continue;
        if (calls[i].name == "futex" && words.count(arg(calls[i], 0)) && calls[i].returned())
            picked.push_back(i);
        break;
    }
    std::sort(picked.begin(), picked.end());
    return picked;
}

// "one message to two clients: 4 system calls, NAME: 1 sigwaitinfo, 1 read, 2 write", where
// NAME is the program that made them.
std::string unit_line(const Unit& u, const std::vector<size_t>& picked, const std::vector<Call>& calls,
                      const People& people, const std::vector<bool>& model) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, long>>>> by_actor;
    std::map<std::string, long> library;
    long total = 0;
    for (size_t i : picked) {
        const Call& c = calls[i];
        if (!c.returned()) continue;
        ++total;
        if (!model[i]) {
            ++library[c.name];
            continue;
        }
        const std::string who = people.who(c.tid, c.start);
        auto a =
            std::find_if(by_actor.begin(), by_actor.end(), [&](const auto& p) { return p.first == who; });
        if (a == by_actor.end()) {
            by_actor.push_back({who, {}});
            a = by_actor.end() - 1;
        }
        std::string name = known_name(c);
        auto n =
            std::find_if(a->second.begin(), a->second.end(), [&](const auto& p) { return p.first == name; });
        if (n == a->second.end())
            a->second.push_back({name, 1});
        else
            ++n->second;
    }
    if (total == 0) return "";
    long once = 0;
    if (u.kind == Unit::round && !library.empty()) {
        // No round went without the C library's calls, so this is the
        // process's first: what stdio did then, it does once, and it is shown apart.
        for (const auto& [name, count] : library) once += count;
        total -= once;
    }
    std::string s = "cost: " + u.what + ": " + grouped(total) + " system call" + (total == 1 ? "" : "s");
    for (size_t k = 0; k < by_actor.size(); ++k) {
        s += "; " + by_actor[k].first + ": ";
        for (size_t j = 0; j < by_actor[k].second.size(); ++j)
            s += std::string(j ? ", " : "") + grouped(by_actor[k].second[j].second) + " " +
                 by_actor[k].second[j].first;
    }
    if (once > 0) {
        s += "; only on a process's first, " + grouped(once) + " more, the C library's (" + most_counted(library) +
             ")" + (library.count("newfstatat") ? " as stdio sets up stdout's buffer" : "");
    } else if (!library.empty()) {
        long n = 0;
        for (const auto& [name, count] : library) n += count;
        s += std::string(u.kind == Unit::whole ? "; the loader and the C library: " : "; the C library: ") +
             grouped(n) + " (" + most_counted(library) + ")";
    }
    return s;
}


// ---------------------------------------------------------------- the view

// Sums up `calls[from, to)` in one line, placed where the first began: "WHO: WHAT, the next 3.05 s,
// summed up: 19 996 close → EBADF, 5 signal, ...".
void sum_up(const std::vector<const Call*>& calls, const People& people, const std::string& what,
            std::vector<Line>& out, long& summed) {
    std::vector<std::pair<std::string, long>> counts;
    for (const Call* c : calls) {
        const std::string name = known_name(*c) + (c->error.empty() ? "" : " → " + c->error);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == name; });
        if (it == counts.end())
            counts.push_back({name, 1});
        else
            ++it->second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = people.who(calls.front()->tid, calls.front()->start) + ": " + what + ", the next " +
                       duration_text(calls.back()->end() - calls.front()->start) + ", summed up:";
    for (size_t i = 0; i < counts.size(); ++i)
        text += std::string(i ? "," : "") + " " + grouped(counts[i].second) + " " + counts[i].first;
    out.push_back({calls.front()->start, text, calls.front()->tid, calls.front()->start, calls.back()->end(),
                   static_cast<long>(calls.size())});
    summed += static_cast<long>(calls.size());
}

// A stock server's own work, when the scene says so (a startup unit names
// the call that makes its listener): the first process's calls up to its
// first wait after that call, but those on the listener, and each child's
// calls before it hands the connection over with dup2, each summed up in
// one line; the model's calls stay. In a growing trace whose start-up is
// not over yet, its calls wait for it.
void sum_up_own_work(std::map<pid_t, std::vector<const Call*>>& shown, const People& people,
                     const std::string& until, bool growing, std::vector<Line>& out, long& summed) {
    for (auto& [tid, calls] : shown) {
        const Actor& a = people.actors.at(tid);
        const bool root = tid == people.root;
        if (!root && !(a.child > 0 && a.exec_at > 0 && a.worker == 0)) continue;
        auto end = std::find_if(calls.begin(), calls.end(),
                                [&](const Call* c) { return c->name == (root ? until : "dup2"); });
        if (end == calls.end()) {
            if (growing && root) calls.clear();
            continue;
        }
        std::string listener;
        if (root) {
            listener = arg(**end, 0);
            while (end != calls.end() && !(waits(**end) && (*end)->name != "connect")) ++end;
            if (end == calls.end()) {
                if (growing) calls.clear();
                continue;
            }
        }
        std::vector<const Call*> kept, own;
        bool made = false;  // the listener exists
        for (auto c = calls.begin(); c != calls.end(); ++c) {
            const Call& call = **c;
            made = made || (!listener.empty() && call.name == "socket" && call.result == listener);
            const bool on_listener = made && (arg(call, 0) == listener || call.result == listener);
            const bool mine = c < end && call.kind == Call::syscall && call.returned() && !on_listener;
            (mine ? own : kept).push_back(*c);
        }
        if (own.size() < 4) continue;
        sum_up(own, people, root ? "its own start-up" : "its own preparation for the service", out, summed);
        calls = kept;
    }
}

// A notification for a descriptor the program has already closed: one
// queued before the close that arrives after it. Each gets its aside,
// after what the program did with it.
void stale_notifications(const std::vector<Call>& calls, const People& people, const std::string& name,
                         std::vector<Line>& out) {
    std::map<pid_t, std::set<std::string>> closed;  // by process
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.kind != Call::syscall || !c.ok()) continue;
        auto& gone = closed[people.actors.at(c.tid).process];
        if (c.name == "close") gone.insert(arg(c, 0));
        if (c.name == "accept" || c.name == "accept4" || c.name == "socket" || c.name == "dup" ||
            c.name == "open" || c.name == "openat")
            gone.erase(c.result);
        if (c.name != "rt_sigtimedwait") continue;
        std::string fd = field(arg(c, 1), "si_fd");
        if (fd.empty()) fd = field(arg(c, 1), "si_int");
        if (fd.empty() || !gone.count(fd) || siginfo(arg(c, 1)).find("si_code POLL_") == std::string::npos)
            continue;
        // What the same thread did next on that descriptor, failing for it is not open.
        double after = c.end();
        bool used = false;
        for (size_t j = i + 1; j < calls.size(); ++j) {
            const Call& d = calls[j];
            if (d.tid != c.tid || d.kind != Call::syscall) continue;
            if (arg(d, 0) != fd || d.error != "EBADF") break;
            used = true;
            after = d.end();
        }
        out.push_back({after + 1e-6,
                       "a notification queued before the close arrives after it; " + name +
                           (used ? " still reads and closes descriptor " + fd + ", and both fail with EBADF"
                                 : " passes over it"),
                       c.tid, after, after, 1, false, 0, true});
    }
}

// A program on io_uring makes no accept, recv or send call: the kernel
// does them for its ring. Said once, under the call that set the ring up.
void ring_aside(const std::vector<Call>& calls, const std::string& name, std::vector<Line>& out) {
    for (const Call& c : calls)
        if (c.kind == Call::syscall && c.name == "io_uring_setup" && c.ok()) {
            out.push_back(
                {c.end() + 1e-6,
                 "the accepts, receives and sends are the ring's: " + name +
                     " makes none of those calls, the kernel does them; each io_uring_enter submits "
                     "new entries (its result counts them) and waits for completions",
                 c.tid, c.end(), c.end(), 1, false, 0, true});
            return;
        }
}

// Everything a trace shows, read so far.
struct View {
    Parsed parsed;
    People people;
    std::optional<Futexes> futexes;
    std::vector<bool> model;
    std::vector<Line> lines;  // in time order
    long returned = 0, left = 0, summed = 0;
    std::map<std::string, long> left_out;
};

View view_of(const std::string& text, const std::string& name, const UnitRules& rule, bool growing) {
    View v;
    v.parsed = parse_trace(text, growing);
    if (v.parsed.calls.empty()) return v;
    v.people = identify(v.parsed.calls, name);
    for (const auto& n : rule.names)
        if (n.rfind("worker ", 0) == 0) v.people.first_worker = std::atoi(n.c_str() + 7);
    v.futexes.emplace(v.parsed.calls, v.people, rule.names);
    const Futexes& futexes = *v.futexes;
    Classifier classify(v.people);
    std::map<pid_t, std::vector<const Call*>> shown;
    for (const auto& c : v.parsed.calls) {
        if (c.returned()) ++v.returned;
        v.model.push_back(classify.model(c));
        if (v.model.back()) {
            shown[c.tid].push_back(&c);
        } else if (c.kind == Call::syscall && c.returned()) {
            ++v.left;
            ++v.left_out[c.name];
        }
    }
    for (const auto& u : rule.units)
        if (u.kind == Unit::startup) sum_up_own_work(shown, v.people, u.head, growing, v.lines, v.summed);
    for (const auto& [tid, calls] : shown) show_thread(calls, v.people, futexes, v.lines, v.summed);
    stale_notifications(v.parsed.calls, v.people, name, v.lines);
    ring_aside(v.parsed.calls, name, v.lines);
    std::stable_sort(v.lines.begin(), v.lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
    return v;
}

// Keeps the line where a wait began only when something else, a line of
// the view or of the transcript (`others`, seconds since the epoch),
// happened while it waited.
void keep_begun_if_anything_between(std::vector<Line>& lines, const std::vector<double>& others) {
    std::vector<Line> kept;
    for (const auto& l : lines) {
        if (l.until == 0) {
            kept.push_back(l);
            continue;
        }
        auto inside = [&](double at) { return at > l.at && at < l.until; };
        const bool between =
            std::any_of(others.begin(), others.end(), inside) ||
            std::any_of(lines.begin(), lines.end(), [&](const Line& o) { return o.until == 0 && !o.aside && inside(o.at); });
        if (between) kept.push_back(l);
    }
    lines = std::move(kept);
}

// strace's times are the system clock's; the transcript's are the steady clock's.
double clock_offset() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double seconds(std::chrono::milliseconds d) {
    return std::chrono::duration<double>(d).count();
}

// When each line of the transcript happened, in seconds since the epoch.
std::vector<double> epoch_times(const Transcript& t, double offset) {
    std::vector<double> times;
    for (const auto at : t.times()) times.push_back(std::chrono::duration<double>(at.time_since_epoch()).count() + offset);
    return times;
}

Clock::time_point steady(double epoch_seconds, double offset) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(epoch_seconds - offset)));
}

}  // namespace

Unit round_unit(const std::string& what, int child, int worker, const std::string& head, bool needs_bytes) {
    return {what, Unit::round, child, worker, head, needs_bytes};
}

Unit other_unit(const std::string& what, Unit::Kind kind) {
    return {what, kind, 0, 0, "", false};
}

Unit startup_unit(const std::string& until) {
    return {"its own start-up", Unit::startup, 0, 0, until, false};
}

std::string tracing_unavailable(const std::string& strace, const std::string& dir) {
    if (strace.empty()) return "--syscalls needs strace (apt-get install strace); the scenes run without it";
    const std::string file = dir + "/tracing-check.strace";
    std::string output;
    std::vector<std::string> argv = {strace};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {"-o", file, "--", "/bin/true"});
    const int status = suite::run_command(argv, &output);
    const std::string trace = suite::read_file(file);
    unlink(file.c_str());
    if (status == 0 && trace.find("execve(") != std::string::npos) return "";
    std::string why = output.substr(0, output.find('\n'));
    if (why.empty()) why = "strace ended with status " + std::to_string(status);
    return "--syscalls: strace cannot trace here (" + why + "); the scenes run without it";
}

pid_t tracer_of(pid_t pid) {
    return static_cast<pid_t>(std::atol(suite::status_field(pid, "TracerPid").c_str()));
}

Trace::Trace(const std::string& strace, const std::string& dir, const std::string& name,
             const UnitRules* rules, std::string& path, suite::Options& options,
             const std::vector<std::string>& extra)
    : name_(name),
      rules_(rules),
      file_(dir + "/" + name + "." + std::to_string(++traces_started) + ".strace") {
    std::vector<std::string> args = strace_options;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", file_, "--", path});
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    path = strace;
    // LeakSanitizer stops the process's threads with ptrace when it ends,
    // which a traced process cannot do: in a sanitizer build it says so and
    // fails the program. A traced run leaves the leak check to the tests.
    suite::add_asan_option(options, "detect_leaks=0");
}

Trace::~Trace() {
    stop_following();
}

void Trace::follow(Transcript& t) {
    following_ = true;
    follower_ = std::thread([this, &t] {
        const UnitRules none;
        const UnitRules& rule = rules_ ? *rules_ : none;
        while (following_) {
            {
                std::unique_lock g(follow_lock_);
                follow_wake_.wait_for(g, follow_period, [&] { return !following_; });
            }
            View v = view_of(suite::read_file(file_), name_, rule, true);
            const double offset = clock_offset();
            keep_begun_if_anything_between(v.lines, epoch_times(t, offset));
            // A line is settled once strace has had the time to write what
            // came before it; a loop's line, once the loop is over; and the
            // beginning of a wait is shown only while it still comes out in its place.
            const double now = epoch_now();
            const double settled = now - seconds(settle_time), late = now - seconds(in_time);
            std::vector<Transcript::Merged> events;
            std::lock_guard g(merged_lock_);
            for (const auto& l : v.lines) {
                if (l.at > settled || l.open || (l.until != 0 && l.at < late) || merged_.count({l.at, l.text}))
                    continue;
                merged_.insert({l.at, l.text});
                events.push_back({steady(l.at, offset), l.text, l.aside});
            }
            if (!events.empty()) t.merge(events);
        }
    });
}

void Trace::stop_following() {
    if (!follower_.joinable()) return;
    {
        std::lock_guard g(follow_lock_);
        following_ = false;
    }
    follow_wake_.notify_all();
    follower_.join();
}

void Trace::show(Transcript& t, bool text_too) {
    const bool live = follower_.joinable();
    stop_following();
    // The tracer writes its count once the last traced process has gone.
    std::string text;
    const bool complete = suite::eventually(
        [&] {
            text = suite::read_file(file_);
            return text.find(" total\n") != std::string::npos;
        },
        suite::patience(std::chrono::seconds(10)));
    const UnitRules none;
    const UnitRules& rule = rules_ ? *rules_ : none;
    View v = view_of(text, name_, rule, false);
    if (v.parsed.calls.empty()) return;

    const double offset = clock_offset();
    keep_begun_if_anything_between(v.lines, epoch_times(t, offset));
    std::vector<Transcript::Merged> events;
    {
        // Live, not what the follower has shown already, nor the beginning
        // of a wait that would come out too late to be in its place.
        std::lock_guard g(merged_lock_);
        const double late = epoch_now() - seconds(in_time);
        for (const auto& l : v.lines)
            if (!live || ((l.until == 0 || l.at >= late) && !merged_.count({l.at, l.text})))
                events.push_back({steady(l.at, offset), l.text, l.aside});
    }
    // The pictures' facts: each call and loop once, not where a wait began nor the asides.
    std::vector<Line> marks;
    for (const auto& l : v.lines)
        if (l.until == 0 && !l.aside) marks.push_back(l);
    std::vector<Fact> facts = facts_of(v.parsed, v.people, *v.futexes, v.model, marks, offset);
    const std::vector<Fact> ring = ring_transfers(t.facts(), facts);
    facts.insert(facts.end(), ring.begin(), ring.end());
    t.record(facts);
    if (!text_too) return;
    t.merge(events);

    t.note(name_ + "'s trace: " + grouped(v.returned) + " system calls, as strace counts them; " +
            grouped(v.returned - v.left - v.summed) + " shown one by one, " + grouped(v.summed) +
            " summed up, " + grouped(v.left) + " left out as the loader's and the C library's (" +
            most_counted(v.left_out) + ")");
    t.check(complete && v.parsed.counted_total == v.returned,
            "the tour reads every call strace counted in " + name_ + "'s trace",
            "strace counted " + std::to_string(v.parsed.counted_total) + ", the tour read " +
                std::to_string(v.returned));
    // The units that the transcript's scene counts for this program, once:
    // not those of a server it only talks to, nor of its later runs.
    static std::mutex counted_lock;
    static std::set<std::pair<const Transcript*, std::string>> counted;
    std::vector<std::string> costs;
    {
        std::lock_guard g(counted_lock);
        if (!rules_ || counted.count({&t, name_})) return;
        for (const auto& u : rule.units) {
            if (u.kind == Unit::startup) continue;
            std::string line = unit_line(u, unit_calls(u, v.parsed.calls, v.people, v.model),
                                         v.parsed.calls, v.people, v.model);
            // A broadcast with no waiter makes no call: the threads came after it.
            if (line.empty() && u.kind == Unit::start_signal)
                line = "cost: " + u.what +
                       ": 0 system calls in this run (none in the trace: a broadcast that finds no thread "
                       "waiting makes no call)";
            if (line.empty()) continue;
            costs.push_back(line);
            counted.insert({&t, name_});
        }
    }
    for (const auto& line : costs) t.note(line);
}

std::string injected_mark(const std::string& note, const std::string& error) {
    if (note.find("DELAYED") != std::string::npos) return "    ← held back by the tour (--without)";
    if (note.find("INJECTED") == std::string::npos) return "";
    return error.empty() ? "    ← skipped by the tour (--without): not made, its success made up"
                         : "    ← made to fail by the tour (--without)";
}

std::string legend() {
    return "the system calls: NAME: call(arguments) → result, put where the call returned; NAME is the "
           "program,\n"
           "  its parent and child N, its main thread and worker N. \"(after 24 ms)\": how long the call "
           "waited;\n"
           "  \"waits: …\" is where such a wait began, when something happened meanwhile. \"a tight loop\" "
           "sums up\n"
           "  quick calls alike, \"12 times:\" one call made again and again to the letter. \"NAME's "
           "trace\"\n"
           "  counts every call, those left out too (the loader's and the C library's: mapping libraries, "
           "setting\n"
           "  up stdio); \"cost:\" counts the calls of one unit of work.\n";
}

}  // namespace tour
