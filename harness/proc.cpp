/*
 * Turns what the Linux kernel shows under /proc/PID into counts, lists, states and times, and
 * stops, resumes or limits a process by signal or prlimit. Small private helpers build the path,
 * list a directory and split the stat line; the tree functions walk the children from a root and
 * combine the figures of each process. The waits poll such a reading through eventually until it
 * holds or the limit passes. No reading is cached, so two calls can see different moments, and a
 * process may end between them: a directory listing then comes back empty, short or as -1, while
 * reading a file may throw.
 */
#include "proc.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "calls.hpp"
#include "files.hpp"

namespace suite {

namespace fs = std::filesystem;

namespace {

std::string proc(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

int count_entries(const std::string& dir) {
    std::error_code ec;
    int n = 0;
    // The error code is tested before each step, so a directory that cannot be opened, or that
    // vanishes midway, gives -1 rather than a partial count.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

// The numbers that name the entries of a directory such as /proc/PID/fd, ascending.
std::vector<int> numbered_entries(const std::string& dir) {
    std::vector<int> numbers;
    std::error_code ec;
    // Unlike in count_entries, an error just ends the list, so a process that is gone looks like
    // one with no entries.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        numbers.push_back(std::atoi(it->path().filename().c_str()));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The fields of /proc/PID/stat from the state (field 3) on, or none when the
// process is gone. The name before them may hold spaces and parentheses, so
// it ends at the last ')'.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = read_file(proc(pid, "stat"));
    // For "42 (a) b) S 1 42" the search from the end finds the second ')', so the fields are "S",
    // "1", "42". Field n of the stat line is thus at index n - 3.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

}  // namespace

std::string status_field(pid_t pid, const std::string& name) {
    std::istringstream in(read_file(proc(pid, "status")));
    std::string line;
    // The colon is part of the comparison, so asking for "Sig" does not match the line "SigQ:".
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
    return {};
}

int open_descriptors(pid_t pid) {
    return count_entries(proc(pid, "fd"));
}

std::vector<int> descriptors(pid_t pid) {
    return numbered_entries(proc(pid, "fd"));
}

int thread_count(pid_t pid) {
    return count_entries(proc(pid, "task"));
}

std::string descriptor_kind(pid_t pid, int fd) {
    std::error_code ec;
    const std::string target = fs::read_symlink(proc(pid, "fd") + "/" + std::to_string(fd), ec).string();
    if (ec) return {};
    if (target.rfind("/dev/pts/", 0) == 0) return "terminal";
    if (target.rfind("pipe:", 0) == 0) return "pipe";
    if (target.rfind("socket:", 0) == 0) return "socket";
    if (target == "anon_inode:[eventpoll]") return "epoll";
    return target;
}

std::string descriptor_table(pid_t pid) {
    std::string s;
    // The list and each link are read one after the other, so a descriptor closed in between
    // appears with its number and an empty kind.
    for (int fd : descriptors(pid))
        s += (s.empty() ? "" : ", ") + std::to_string(fd) + " " + descriptor_kind(pid, fd);
    return s;
}

std::map<long, int> socket_descriptors(pid_t pid) {
    std::map<long, int> by_inode;
    for (int fd : descriptors(pid)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(proc(pid, "fd") + "/" + std::to_string(fd), ec).string();
        // The inode starts after the 8 characters of "socket:[", and atol stops at the ']'. When
        // several descriptors share one socket, the highest stays in the map, because they come in
        // ascending order.
        if (!ec && target.rfind("socket:[", 0) == 0) by_inode[std::atol(target.c_str() + 8)] = fd;
    }
    return by_inode;
}

std::vector<pid_t> thread_ids(pid_t pid) {
    return numbered_entries(proc(pid, "task"));
}

char process_state(pid_t pid) {
    auto fields = stat_fields(pid);
    return fields.empty() ? 0 : fields[0][0];
}

// The kernel keeps at most 15 characters of a command name, so a longer program name comes back
// cut.
std::string process_name(pid_t pid) {
    std::istringstream in(read_file(proc(pid, "comm")));
    std::string name;
    std::getline(in, name);
    return name;
}

long cpu_ticks(pid_t pid) {
    constexpr size_t utime = 14 - 3, stime = 15 - 3;  // fields 14 and 15, counted from the state's 3
    auto fields = stat_fields(pid);
    // The later field has the larger index, 12, so this one check covers both reads.
    if (fields.size() <= stime) return -1;
    return std::atol(fields[utime].c_str()) + std::atol(fields[stime].c_str());
}

double cpu_seconds(pid_t pid) {
    return static_cast<double>(std::max(0L, cpu_ticks(pid))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long waited_children_ticks(pid_t pid) {
    constexpr size_t cutime = 16 - 3, cstime = 17 - 3;
    auto fields = stat_fields(pid);
    if (fields.size() <= cstime) return -1;
    return std::atol(fields[cutime].c_str()) + std::atol(fields[cstime].c_str());
}

namespace {

// Whether the signal is in the mask that a status line shows in hex, bit n-1 for signal n.
bool in_mask(pid_t pid, const char* field, int signal) {
    // Signal 15 is bit 14, so a mask of 4000 in hex holds it. A missing line parses as 0 and gives
    // false. The signal must be at least 1, since the shift is by signal - 1.
    unsigned long long mask = std::strtoull(status_field(pid, field).c_str(), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

}  // namespace

bool blocks_signal(pid_t pid, int signal) {
    return in_mask(pid, "SigBlk", signal);
}

bool pending_for_process(pid_t pid, int signal) {
    return in_mask(pid, "ShdPnd", signal);
}

bool ignores_signal(pid_t pid, int signal) {
    return in_mask(pid, "SigIgn", signal);
}

bool catches_signal(pid_t pid, int signal) {
    return in_mask(pid, "SigCgt", signal);
}

std::string signal_status(pid_t pid) {
    std::istringstream in(read_file(proc(pid, "status")));
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            lines += line + "\n";
    return lines;
}

std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    // Each thread's children file lists just the children which that thread created, so every
    // thread has to be read to find those of the process.
    for (fs::directory_iterator it(proc(pid, "task"), ec), end; !ec && it != end; it.increment(ec)) {
        std::istringstream in(read_file(it->path() / "children"));
        for (pid_t kid; in >> kid;) kids.push_back(kid);
    }
    std::sort(kids.begin(), kids.end());
    return kids;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    // The vector grows while it is walked, so it is indexed: push_back may move its storage and
    // would invalidate iterators. If 10 has children 11 and 12, and 11 has 13, the result is 10,
    // 11, 12, 13.
    for (size_t i = 0; i < tree.size(); ++i)
        for (pid_t kid : children(tree[i])) tree.push_back(kid);
    return tree;
}

std::vector<pid_t> group_members(pid_t group) {
    constexpr size_t pgrp = 5 - 3;  // field 5, counted from the state's 3
    std::vector<pid_t> members;
    // Nothing has the group: no need to look through every process.
    if (kill(-group, 0) != 0 && errno == ESRCH) return members;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = std::atoi(it->path().filename().c_str());
        // Entries such as "self" or "meminfo" convert to 0 and are skipped here.
        if (pid <= 0) continue;
        std::vector<std::string> fields;
        try {
            fields = stat_fields(pid);
        } catch (const std::exception&) {
            continue;  // it ended while it was read (the C++ library throws for the read's ESRCH)
        }
        // The size is checked first, because an empty list has no state to look at. Zombies still
        // answer the kill above, so they have to be dropped here.
        const bool alive = fields.size() > pgrp && fields[0] != "Z" && fields[0] != "X";
        if (alive && std::atoi(fields[pgrp].c_str()) == group) members.push_back(pid);
    }
    std::sort(members.begin(), members.end());
    return members;
}

long tree_memory_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : process_tree(root)) {
        std::istringstream in(read_file(proc(pid, "smaps_rollup")));
        long pss = -1;
        // The colon keeps "Pss_Dirty:" and its like from matching, and the loop ends at the first
        // hit.
        for (std::string line; pss < 0 && std::getline(in, line);)
            if (line.rfind("Pss:", 0) == 0) pss = std::atol(line.c_str() + 4);
        // The fallback counts shared pages in full for each process, so a total that uses it can
        // be higher than one made of Pss alone.
        total += pss >= 0 ? pss : std::max(0L, resident_kib(pid));
    }
    return total;
}

std::map<pid_t, std::uint64_t> tree_cpu_ticks(pid_t root) {
    std::map<pid_t, std::uint64_t> ticks;
    // The -1 of a process that has gone becomes 0 before the cast, which would otherwise make it a
    // huge unsigned number.
    for (pid_t pid : process_tree(root)) ticks[pid] = static_cast<std::uint64_t>(std::max(0L, cpu_ticks(pid)));
    return ticks;
}

int tree_threads(pid_t root) {
    int threads = 0;
    for (pid_t pid : process_tree(root)) threads += std::max(0, thread_count(pid));
    return threads;
}

int tree_descriptors(pid_t root) {
    int fds = 0;
    for (pid_t pid : process_tree(root)) fds += std::max(0, open_descriptors(pid));
    return fds;
}

int zombie_children(pid_t pid) {
    auto kids = children(pid);
    return static_cast<int>(
        std::count_if(kids.begin(), kids.end(), [](pid_t k) { return process_state(k) == 'Z'; }));
}

long resident_kib(pid_t pid) {
    std::string v = status_field(pid, "VmRSS");
    // atol skips the leading blanks and stops at the unit: "\t  1234 kB" gives 1234.
    return v.empty() ? -1 : std::atol(v.c_str());
}

long queued_signals(pid_t pid) {
    std::string v = status_field(pid, "SigQ");
    // The line has the form "3/63432"; atol stops at the slash and gives 3.
    return v.empty() ? -1 : std::atol(v.c_str());
}

long current_syscall(pid_t pid) {
    std::istringstream in(read_file(proc(pid, "syscall")));
    long number = -1;
    if (!(in >> number)) return -1;  // "running", or gone
    return number;
}

bool waits_for_event(pid_t pid) {
    // State and system call are two separate reads, so the answer is a snapshot that the process
    // may already have left.
    if (process_state(pid) != 'S') return false;
    const calls::Call* call = calls::find(current_syscall(pid));
    return call && call->next_event;
}

bool wait_waiting_for_event(pid_t pid, Millis limit) {
    return eventually([pid] { return waits_for_event(pid); }, limit);
}

int new_descriptor(pid_t pid, const std::vector<int>& before, Millis limit) {
    int found = -1;
    eventually(
        [&] {
            // With 0, 1, 2 in `before` and 0, 1, 2, 5, 7 open now, this finds 5. A number that was
            // closed and opened again is still in `before` and goes unnoticed, so the list must be
            // taken just before the action under test.
            for (int fd : descriptors(pid))
                if (std::find(before.begin(), before.end(), fd) == before.end()) return (found = fd), true;
            return false;
        },
        limit);
    return found;
}

bool holds(pid_t pid, int fd) {
    auto fds = descriptors(pid);
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

bool wait_holds(pid_t pid, int fd, Millis limit) {
    return eventually([&] { return holds(pid, fd); }, limit);
}

bool wait_closed(pid_t pid, int fd, Millis limit) {
    // A process that has ended lists no descriptors, so this is true for it too.
    return eventually([&] { return !holds(pid, fd); }, limit);
}

bool wait_stopped(pid_t pid, Millis limit) {
    return eventually([pid] { return process_state(pid) == 'T'; }, limit);
}

bool suspend(pid_t pid, Millis limit) {
    // kill returns before the process has necessarily stopped, hence the wait for state T.
    return kill(pid, SIGSTOP) == 0 && wait_stopped(pid, limit);
}

bool resume(pid_t pid, Millis limit) {
    return kill(pid, SIGCONT) == 0 && eventually([pid] { return process_state(pid) != 'T'; }, limit);
}

Suspended::Suspended(pid_t pid) : pid_(pid) {
    if (!suspend(pid_)) throw std::runtime_error("process " + std::to_string(pid_) + " did not stop");
}

Suspended::~Suspended() {
    resume(pid_);
}

void set_descriptor_limit(pid_t pid, rlim_t limit) {
    rlimit old{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        throw std::runtime_error(std::string("prlimit: ") + std::strerror(errno));
    // A soft limit above the old hard one needs the hard one raised with it.
    rlimit r{limit, std::max(limit, old.rlim_max)};
    if (prlimit(pid, RLIMIT_NOFILE, &r, nullptr) != 0)
        throw std::runtime_error("prlimit RLIMIT_NOFILE to " + std::to_string(limit) + ": " +
                                 std::strerror(errno));
}

void allow_descriptors(rlim_t count) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    // A soft limit already at or above `count` is left alone, so repeated calls never lower it.
    if (r.rlim_cur < count) set_descriptor_limit(0, count);
}

}  // namespace suite
