/*
 * Turns one parsed strace call into a line of text. describe looks the call up in the table of
 * calls, and the entry's reading picks the switch case that builds the line. The cases cut what
 * they need out of strace's own text with arg and field, then hand it to the small formatters for
 * bytes, signals, addresses, futexes and durations. A case that finds text it cannot use breaks
 * out of the switch, and the call is then shown with its plain arguments. Nothing is kept between
 * calls: the results depend on the arguments and on constant tables.
 */
#include "import/reading.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "calls.hpp"
#include "events/transcript.hpp"

namespace tour::importer {

using namespace trace;

std::string grouped(long n) {
    std::string digits = std::to_string(n), s;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in wherever a multiple of three digits is left: 1234567 gets one before the
        // 2 (six left) and one before the 5 (three left). The test on i keeps 123 from starting
        // with a space.
        if (i > 0 && (digits.size() - i) % 3 == 0) s += ' ';
        s += digits[i];
    }
    return s;
}

// The four calls counted most, most first ("8 mmap, 3 brk, 3 mprotect, 2 close, ...").
std::string most_counted(const std::map<std::string, long>& counts) {
    std::vector<std::pair<std::string, long>> most(counts.begin(), counts.end());
    // The map hands the names over in alphabetical order and the stable sort keeps that order
    // among equal counts, so 3 brk comes before 3 mprotect and the same trace gives the same text
    // each time.
    std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string names;
    for (size_t k = 0; k < most.size() && k < 4; ++k)
        names += (k ? ", " : "") + grouped(most[k].second) + " " + most[k].first;
    // The dots appear only when a fifth name exists; exactly four names are the whole list.
    if (most.size() > 4) names += ", ...";
    return names;
}

std::string bytes_of(const std::string& arg) {
    bool cut = false;
    // unquote reports through `cut` whether the buffer's text was shortened, and the dots added
    // below pass that on to the reader.
    std::string b = unquote(arg, cut);
    return block(b) + (cut ? " ..." : "");
}

// The C library's name for a signal that strace names by the kernel's numbering.
std::string signal_name(std::string s) {
    // Both spellings come in here, "SIGIO" from an argument and "IO" from inside a set, so the
    // prefix is taken off first and put back at the end.
    if (s.rfind("SIG", 0) == 0) s = s.substr(3);
    if (s.rfind("RT_", 0) == 0) {
        // The C library keeps 32 and 33 for itself: its SIGRTMIN is 34, "RT_2".
        const int n = std::atoi(s.c_str() + 3);
        if (n == 2) return "SIGRTMIN";
        // Counted from SIGRTMIN at RT_2, so "RT_5" becomes "SIGRTMIN+3". RT_0 and RT_1 fall
        // through and keep strace's name with SIG in front.
        if (n > 2) return "SIGRTMIN+" + std::to_string(n - 2);
    }
    return "SIG" + s;
}

// "[IO RT_2]" as "{SIGIO, SIGRTMIN}".
std::string signal_set(const std::string& s) {
    // Text that is not a bracketed list, such as NULL or an inverted set "~[...]", is passed on as
    // strace wrote it. An empty "[]" goes on and comes out as "{}".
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
        // Scope 0 means that no interface is named, so it is not shown. With scope 2 the address
        // reads like "[fe80::1] scope 2 port 3600".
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

namespace {

// A netlink message as a reader wants it, from strace's decoding, or "".
std::string netlink_text(const std::string& s) {
    const std::string type = field(s, "nlmsg_type");
    // The empty string tells describe that this is no decoded netlink message, and it then shows
    // the call in its ordinary form.
    if (type.empty()) return "";
    if (type == "RTM_GETLINK")
        return std::string("a netlink request, RTM_GETLINK") +
               (field(s, "nlmsg_flags").find("NLM_F_DUMP") != std::string::npos ? " with NLM_F_DUMP" : "") +
               ": the kernel is asked for every network interface";
    if (type == "NLMSG_DONE") return "netlink's NLMSG_DONE: the end of the list";
    if (type == "RTM_NEWLINK") {
        std::string names;
        // The key ends right where the quoted interface name begins, so unquote can start there.
        // It must match strace's spacing to the letter, or no name is found.
        const std::string key = "nla_type=IFLA_IFNAME}, ";
        // One buffer can hold answers for several interfaces, so the search runs through the whole
        // text and collects each name; a comma in the collected names then picks the plural.
        for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += key.size()) {
            bool cut = false;
            names += (names.empty() ? "" : ", ") + unquote(s.substr(at + key.size()), cut);
        }
        return "netlink's RTM_NEWLINK answer: the interface" +
               std::string(names.find(',') != std::string::npos ? "s " : " ") + names;
    }
    return "a netlink message, " + type;
}

}  // namespace

namespace {

const char* poll_code(long code) {
    static const char* names[] = {"?", "POLL_IN", "POLL_OUT", "POLL_MSG", "POLL_ERR", "POLL_PRI", "POLL_HUP"};
    // The code is the index into the names. Zero, negative codes and codes above 6 give null,
    // which leaves the caller with the number as it was; the "?" only fills place 0.
    return code > 0 && code <= 6 ? names[code] : nullptr;
}

}  // namespace

namespace {

// A ring's setup flags, with those strace shows only as a number named
// (0x3000: SINGLE_ISSUER|DEFER_TASKRUN, as <linux/io_uring.h> numbers them).
std::string ring_flags(const std::string& params) {
    // A name's place in this list is its bit number, so the order must not change and a new flag
    // belongs at the end. 0x3000 has bits 12 and 13 set, which are SINGLE_ISSUER and
    // DEFER_TASKRUN.
    static const char* const names[] = {"IOPOLL",        "SQPOLL",        "SQ_AFF",     "CQSIZE",
                                        "CLAMP",         "ATTACH_WQ",     "R_DISABLED", "SUBMIT_ALL",
                                        "COOP_TASKRUN",  "TASKRUN_FLAG",  "SQE128",     "CQE32",
                                        "SINGLE_ISSUER", "DEFER_TASKRUN", "NO_MMAP",    "REGISTERED_FD_ONLY",
                                        "NO_SQARRAY"};
    std::string flags = field(params, "flags"), out;
    if (flags.empty() || flags == "0") return "no flags";
    std::istringstream parts(flags);
    for (std::string part; std::getline(parts, part, '|');) {
        // A flag that strace already names is kept whole; only the other parts are read as numbers
        // and taken apart bit by bit.
        if (part.rfind("IORING_SETUP_", 0) == 0) {
            out += (out.empty() ? "" : "|") + part;
            continue;
        }
        // Base 0 lets strtoul accept hexadecimal with its 0x as well as decimal. A bit beyond the
        // list is still shown, for instance bit 17 as "1<<17".
        const unsigned long bits = std::strtoul(part.c_str(), nullptr, 0);
        for (unsigned bit = 0; bit < 32; ++bit)
            if (bits & (1UL << bit))
                out += (out.empty() ? "" : "|") + (bit < std::size(names)
                                                       ? std::string("IORING_SETUP_") + names[bit]
                                                       : "1<<" + std::to_string(bit));
    }
    return out;
}

}  // namespace

// What a signal's siginfo says that matters: who sent it, or which descriptor is ready.
std::string siginfo(const std::string& s) {
    std::string code = field(s, "si_code");
    const long number = std::strtol(code.c_str(), nullptr, 0);
    // Only a code that begins with a digit is looked up: "1" becomes POLL_IN, while a name such as
    // SI_USER stays. The 'x' stands in for an empty code, so that code[0] is not taken for a
    // digit.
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
    // The first argument is the address of the futex word. If the trace gave that word a name, the
    // name is shown; otherwise the address itself is.
    auto at = f.names.find(c.args.empty() ? "" : c.args[0]);
    const std::string what = at == f.names.end() ? (c.args.empty() ? "?" : c.args[0]) : at->second;
    if (op.find("WAKE") != std::string::npos) {
        // 2147483647 is the largest int, the count passed to wake every waiter, so it reads as a
        // broadcast instead of a number.
        const bool all = c.args.size() > 2 && c.args[2] == "2147483647";
        return std::string("futex: wake ") +
               (all                 ? "all (broadcast)"
                : c.args.size() > 2 ? c.args[2]
                                    : "?") +
               " on " + what;
    }
    // Looking for a part of the name covers the variants too: FUTEX_WAIT_BITSET also reads as a
    // wait.
    if (op.find("WAIT") != std::string::npos) return "futex: wait on " + what;
    return "futex(" + (c.args.empty() ? "" : c.args[0]) + ", " + op + ")";
}

std::string duration_text(double s) {
    char buf[32];
    // The unit follows the size: 1.5 gives "1.50 s", 0.024 gives "24 ms" and 0.0005 gives "500
    // us".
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
    // Both fields are added up in seconds: tv_sec=0 with tv_nsec=24000000 is 0.024, shown as "24
    // ms".
    const double sec = std::atof(field(s, "tv_sec").c_str()) + std::atof(field(s, "tv_nsec").c_str()) / 1e9;
    return duration_text(sec);
}

// The result as a reader wants it: the number, or errno's name.
std::string outcome(const Call& c) {
    if (!c.returned()) return "";
    // Must come before the general error case, or the reader would see only the kernel's restart
    // code, which a program itself does not get as errno.
    if (c.error.rfind("ERESTART", 0) == 0) return "interrupted by a signal (" + c.error + ")";
    if (!c.error.empty()) return c.error;
    return c.result;
}

// The name a reader knows the call by.
std::string known_name(const Call& c) {
    if (c.name == "rt_sigtimedwait") return "sigwaitinfo";
    if (c.name == "rt_sigprocmask") return "sigprocmask";
    if (c.name == "rt_sigaction") return "signal";
    // clone makes threads as well as processes; only without CLONE_THREAD is it what a program
    // calls fork.
    if (c.name == "clone" && !has_flag(c, "CLONE_THREAD")) return "fork";
    if (c.name == "futex") {
        const std::string op = futex_op(c);
        return op.find("WAKE") != std::string::npos ? "futex wake" : "futex wait";
    }
    return c.name;
}

namespace {

// poll's records "[{fd=3, events=POLLIN}, {fd=4, events=POLLOUT}]" as
// "3 POLLIN, 4 POLLOUT", by the field `key` (events, or revents in the
// result's note).
std::string poll_records(const std::string& list, const std::string& key) {
    std::string out;
    // Each step starts one character past the last "{fd=", so the search moves on to the next
    // record. A list without records gives an empty string.
    for (size_t at = 0; (at = list.find("{fd=", at)) != std::string::npos; ++at) {
        const std::string record = list.substr(at, list.find('}', at) - at + 1);
        out += (out.empty() ? "" : ", ") + field(record, "fd") + " " + field(record, key);
    }
    return out;
}

}  // namespace

// A call as the transcript shows it: "read(4) → 13 bytes: hello\n", in
// the form its entry of the table of calls names.
std::string describe(const Call& c, const People& people, const Futexes& futexes) {
    using suite::calls::Reading;
    const std::string& n = c.name;
    const std::string result = outcome(c);
    // Adds the arrow and the result only once the call has returned; a call still waiting when the
    // trace was read is shown without them.
    auto returns = [&](const std::string& what) { return c.returned() ? what + " → " + result : what; };
    const suite::calls::Call* entry = suite::calls::find(n);
    // Checked before the switch, so that a decodable message is told in words whatever the entry's
    // reading is. If the text is not netlink's, the call goes on to its usual case.
    if (entry && entry->netlink && !netlink_text(arg(c, 1)).empty()) {
        // The netlink messages of an interface lookup, said in words.
        if (entry->way == suite::calls::Way::in)
            return c.ok() ? n + "(" + arg(c, 0) + ") → " + result + " bytes: " + netlink_text(arg(c, 1))
                          : returns(n + "(" + arg(c, 0) + ")");
        return returns(n + "(" + arg(c, 0) + ", " + netlink_text(arg(c, 1)) + ")");
    }
    // A call that the table does not know is treated like one whose entry asks for plain
    // arguments.
    switch (entry ? entry->reading : Reading::arguments) {
        case Reading::received:
            // A successful call whose second argument is not a quoted buffer has no bytes to show
            // here and takes the general form at the end.
            if (c.ok() && arg(c, 1).rfind('"', 0) != 0) break;
            if (!c.ok()) return returns(n + "(" + arg(c, 0) + ")");
            // Must come before the line with the bytes: a result of 0 has no data to show, and the
            // reader is told what it means.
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
            // For netlink the third argument says which netlink protocol is meant, so it is added;
            // for other families it is left out.
            if (arg(c, 0) == "AF_NETLINK") type += ", " + arg(c, 2);
            return returns("socket(" + arg(c, 0) + ", " + type + ")");
        }
        case Reading::option: {
            std::string value = arg(c, 3);
            // strace puts the value of an integer option in brackets: "[1]" is shown as "1".
            if (value.size() > 2 && value[0] == '[') value = value.substr(1, value.size() - 2);
            return returns(n + "(" + arg(c, 0) + ", " + arg(c, 1) + ", " + arg(c, 2) + ", " + value + ")");
        }
        case Reading::control: {
            std::string value = arg(c, 2);
            // FASYNC and O_ASYNC are two names for one flag, and programs use the second. The loop
            // ends because the new text does not contain the old.
            for (size_t at; (at = value.find("FASYNC")) != std::string::npos;) value.replace(at, 6, "O_ASYNC");
            if (value.rfind("SIG", 0) == 0) value = signal_name(value);
            std::string text = "fcntl(" + arg(c, 0) + ", " + arg(c, 1) + (value.empty() ? "" : ", " + value) + ")";
            // The note "(flags O_RDWR)" says more than the bare number, so it replaces the result:
            // 7 characters go from the front, and the closing parenthesis makes the eighth.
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
                // The signal comes from the note without its parentheses, or from the result if
                // there is no note; a bare number then reads as "signal 29".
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
            // After a failure or a timeout (result 0) no descriptor is ready, so there are no
            // revents to list.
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
                // An event carries back only the data the program registered, so epoll_fd is asked
                // which descriptor of this epoll instance that stands for. If it has no answer,
                // the events are shown alone.
                const std::string fd = futexes.epoll_fd(arg(c, 0), field(field(event, "data"), "u64"));
                ready += (ready.empty() ? "" : ", ") + (fd.empty() ? "" : "fd " + fd + " ") + field(event, "events");
            }
            return head + " → " + result + (ready.empty() ? "" : ": " + ready);
        }
        case Reading::made: {
            // A clone or clone3 that failed made nobody but is still told here; one that has not
            // returned takes the general form.
            if (!creates(c) && !((n == "clone" || n == "clone3") && c.returned())) break;
            if (!c.ok()) return returns(known_name(c) + "()");
            const auto kid = static_cast<pid_t>(c.number());
            // The child is looked up before it is named, since the trace may hold nothing about
            // it; then "?" is shown.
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
            // A thread still waiting has no outcome yet, so only what it waits on is shown.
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
        // 57 characters and three dots make 60, so a shortened argument is no longer than the
        // longest one shown whole.
        if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
        args += (args.empty() ? "" : ", ") + shown;
    }
    return returns(n + "(" + args + ")");
}

}  // namespace tour::importer
