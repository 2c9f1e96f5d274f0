// strace's text read into calls, processes and threads: each line of a
// trace of every thread and child (-f), with times (-ttt, -T), a call put
// together from its two halves, who made each call, and what the futex
// words of a program stand for.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tour::trace {

// One line of the trace, or a call put together from its two halves.
struct Call {
    pid_t tid = 0;
    double start = 0;    // seconds since the epoch, when it was made
    double seconds = 0;  // how long it took
    enum Kind { syscall, signal, exited, killed } kind = syscall;
    std::string name;               // the kernel's name for it, or the signal's
    std::vector<std::string> args;  // as strace shows them
    std::string result;             // "3", "-1", "?" ...
    std::string error;              // "EAGAIN" ...
    std::string note;               // what strace adds in parentheses: "(SIGRT_2)", "(flags O_RDWR)"
    bool pending = false;           // begun, and not returned when the trace was read
    // What strace (-yy) says each descriptor of the call is, by descriptor,
    // taken out of its arguments and result: "TCP:[127.0.0.1:3600->127.0.0.1:40000]".
    std::map<std::string, std::string> ends;
    bool returned() const { return kind == syscall && (result != "?" || !error.empty()); }
    double end() const { return start + seconds; }
    long number() const { return std::strtol(result.c_str(), nullptr, 0); }
    bool ok() const { return returned() && result != "-1" && error.empty(); }
};

struct Parsed {
    std::vector<Call> calls;              // in the order of their start
    std::map<std::string, long> counted;  // strace's own count, by call
    long counted_total = -1;              // its total, or -1 when the count never came
};

struct Actor {
    pid_t process = 0;  // the thread group
    int child = 0;      // 0 for the program itself, else its N-th child process
    int worker = 0;     // 0 for a process's main thread, else its N-th thread besides
    std::string image;  // the program it runs
    std::string parent_image;
    double exec_at = 0;      // when it started another program, or 0
    std::string exec_image;  // that program
};

struct People {
    std::map<pid_t, Actor> actors;
    std::map<pid_t, int> workers;  // threads besides main, by process
    bool children = false;
    pid_t root = 0;
    int first_worker = 1;  // the number of the first thread besides main, as the program itself counts

    std::string worker_name(int worker) const { return "worker " + std::to_string(worker - 1 + first_worker); }

    // Who made a call at `at`: "NAME child 1", "NAME (xinetd child 1)", "NAME worker 2".
    std::string who(pid_t tid, double at = 0) const {
        const Actor& a = actors.at(tid);
        const std::string image = a.exec_at > 0 && at >= a.exec_at ? a.exec_image : a.image;
        std::string s = image;
        if (a.child > 0)
            s = image == a.parent_image
                    ? image + " child " + std::to_string(a.child)
                    : image + " (" + a.parent_image + " child " + std::to_string(a.child) + ")";
        else if (children)
            s += " parent";
        auto w = workers.find(a.process);
        if (w != workers.end() && w->second > 0)
            s += a.worker ? " " + worker_name(a.worker) : " main";
        return s;
    }
};

std::string arg(const Call& c, size_t i);
// Splits "a, {b, c}, "d, e"" at its top-level commas.
std::vector<std::string> split_args(const std::string& s);
// Where the argument list that opens at `open` closes, or npos.
size_t closing(const std::string& s, size_t open);
// "name(args) = result ERRNO (text) <0.000012>" into the call.
bool parse_call_text(const std::string& text, Call& call);
// The line without what -yy adds to each descriptor ("4<TCP:[...]>" as
// "4"), which goes into `ends`; quoted buffers are left as they are.
std::string undecorated(const std::string& line, std::map<std::string, std::string>& ends);
// Reads strace's own count at the end of the trace.
void parse_summary_line(const std::string& line, Parsed& p);
// `growing`: the trace of programs still running, whose last line may be
// the first half of a call that waits.
Parsed parse_trace(std::string text, bool growing = false);
bool has_flag(const Call& c, const std::string& flag);
bool creates(const Call& c);
std::string basename_of(std::string path);
People identify(const std::vector<Call>& calls, const std::string& name);
// The bytes of a string as strace writes it ("a\nb\0"), and whether it was cut.
std::string unquote(const std::string& s, bool& cut);
// The bytes a call moved, from the argument its entry of the table of
// calls names, in the form the entry gives (a buffer, a list of pieces, a
// message's pieces); "" for a call that moves none.
std::string moved_bytes(const Call& c);
// The value of `key=` in a strace structure "{a=1, key=2}".
std::string field(const std::string& s, const std::string& key);
std::string futex_op(const Call& c);

// Which call of a log of strace (-f, one line a call, each led by its
// thread's ID) is "the Nth call of this kind in this thread after this
// marker", N as strace counts for `-e inject=CALL:...:when=N`: each thread's
// calls of each kind from the thread's start. A call that waited
// ("<unfinished ...>") is where it began, its resumption's text added.
struct Seek {
    std::vector<std::string> names;  // the call's kinds ("accept", "accept4")
    std::string after;               // a line that holds this comes first, or "" for none
    // Whether that line is of the call's own thread; else of any thread, and
    // N then above every count a thread had reached by it, so that no call
    // counted before it is hit.
    bool after_in_thread = true;
    int least = 0;  // N at least
    // Whether the call's line (its resumption's added) is the one sought; null: any.
    std::function<bool(const std::string& line)> holds;
};

struct Found {
    int n = 0;         // 0 when none was found
    std::string name;  // the call's kind
    std::string line;
};

Found find_call(const std::string& log, const Seek& seek);

// The text of the strace log at `path` so far: "" when there is none yet.
std::string read_log(const std::string& path);
// A log that strace is still writing, read as it grows: each look reads
// only what was written since the one before. The calls of the lines read
// are kept once they are whole: a call strace split into its two halves, once
// its second came, with every line after its first half.
class GrowingTrace {
public:
    explicit GrowingTrace(std::string path) : path_(std::move(path)) {}
    // Every call so far, in the order they began, those not returned yet as
    // a growing trace's (parse_trace) are.
    std::vector<Call> calls();

private:
    std::string path_;
    size_t read_ = 0;          // how much of the log has been read
    std::string open_;         // the lines read whose calls are not all whole yet
    std::vector<Call> whole_;  // the calls of the lines before them
};

// strace's own count (-c, -C) at the end of a log: calls by name, and the
// whole under "total"; empty when the log has none.
std::map<std::string, long> strace_count(const std::string& log);
// How the process `pid` ended, as the log's "+++ … +++" line of it says
// ("exited with 1", "killed by SIGPIPE"), or "" when it says nothing.
std::string ending_of(const std::string& log, pid_t pid);
// What the strace log at `path` holds from `offset` on, `offset` moved past
// it: a growing log read a piece at a time, each byte once ("" when
// nothing is new). A piece may end inside a line.
std::string read_log_from(const std::string& path, size_t& offset);

// What the program's futex words are: its condition variables, its mutexes,
// and the thread IDs that pthread_join waits on.
struct Futexes {
    std::map<std::string, std::string> names;  // address: what it stands for

    Futexes(const std::vector<Call>& calls, const People& people, const std::vector<std::string>& known) {
        std::set<std::string> conds, mutexes;
        std::map<std::string, int> joins;
        for (const auto& c : calls) {
            if (c.name != "futex" || c.args.size() < 3) continue;
            const std::string& op = c.args[1];
            const auto value = static_cast<pid_t>(std::atol(c.args[2].c_str()));
            if (op.find("WAIT_BITSET") != std::string::npos && people.actors.count(value) &&
                people.actors.at(value).worker)
                joins[c.args[0]] = people.actors.at(value).worker;
            else if (op.find("WAIT_BITSET") != std::string::npos || c.args[2] == "2147483647")
                conds.insert(c.args[0]);
            else
                mutexes.insert(c.args[0]);
        }
        for (const auto& [address, worker] : joins) {
            names[address] = people.worker_name(worker) + "'s end (pthread_join)";
            mutexes.erase(address);
            conds.erase(address);
        }
        for (const auto& m : conds) mutexes.erase(m);
        // The program's own words are in the data that execve mapped; what
        // lies in memory mapped since is the C library's (stdio's locks) or
        // a thread's.
        std::vector<std::pair<unsigned long, unsigned long>> mapped;
        for (const auto& c : calls)
            if (c.name == "mmap" && c.returned() && c.error.empty()) {
                const unsigned long at = std::strtoul(c.result.c_str(), nullptr, 0);
                mapped.emplace_back(at, at + std::strtoul(arg(c, 1).c_str(), nullptr, 0));
            }
        for (auto* kind : {&conds, &mutexes})
            for (auto w = kind->begin(); w != kind->end();) {
                const unsigned long at = std::strtoul(w->c_str(), nullptr, 0);
                const bool library = std::any_of(mapped.begin(), mapped.end(), [&](const auto& m) {
                    return at >= m.first && at < m.second;
                });
                if (!library) {
                    ++w;
                    continue;
                }
                const std::string stream = stdio_stream(calls, *w);
                names[*w] = stream.empty() ? "a lock inside the C library at " + *w
                                           : stream + "'s lock (the C library's, held by each printf)";
                w = kind->erase(w);
            }
        name_all(conds, "condition variable", known);
        name_all(mutexes, "mutex", known);
        // What each epoll instance's data stands for: a program may keep a
        // pointer there, so the descriptor is known only from epoll_ctl.
        for (const auto& c : calls)
            if (c.name == "epoll_ctl" && c.ok() && arg(c, 1) != "EPOLL_CTL_DEL")
                epoll_fds[arg(c, 0) + " " + field(field(arg(c, 3), "data"), "u64")] = arg(c, 2);
    }

    // The descriptor whose events carry `data` in the instance `epfd`, or "".
    std::string epoll_fd(const std::string& epfd, const std::string& data) const {
        const auto at = epoll_fds.find(epfd + " " + data);
        return at == epoll_fds.end() ? "" : at->second;
    }

    // "stdout" when the word is the lock that a thread lets go just after
    // writing to descriptor 1 (stdio's lock on that stream), "stderr" for 2, else "".
    static std::string stdio_stream(const std::vector<Call>& calls, const std::string& word) {
        std::map<pid_t, const Call*> last;
        for (const auto& c : calls) {
            if (c.kind != Call::syscall) continue;
            if (c.name == "futex" && arg(c, 0) == word && futex_op(c).find("WAKE") != std::string::npos) {
                const auto before = last.find(c.tid);
                if (before != last.end() && before->second->name == "write") {
                    if (arg(*before->second, 0) == "1") return "stdout";
                    if (arg(*before->second, 0) == "2") return "stderr";
                }
            }
            last[c.tid] = &c;
        }
        return "";
    }

    std::map<std::string, std::string> epoll_fds;  // "EPFD DATA": the descriptor

    // Names each word of a kind by the program's own name for it when it has
    // just one of that kind, else by its address.
    void name_all(const std::set<std::string>& words, const std::string& kind,
                  const std::vector<std::string>& known) {
        std::string own;
        for (const auto& k : known)
            if (k.rfind(kind + " ", 0) == 0) own = k.substr(kind.size() + 1);
        for (const auto& w : words)
            names[w] =
                words.size() == 1 && !own.empty() ? own + " (the " + kind + ")" : "the " + kind + " at " + w;
    }
};

}  // namespace tour::trace
