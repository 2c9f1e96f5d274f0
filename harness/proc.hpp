// Facts about running processes, read from /proc, and the few things a test
// does to a running process: stopping it, limiting its descriptors.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"

namespace suite {

// What follows "Name:" on that line of /proc/PID/status (leading blanks
// included), or "" when there is none.
std::string status_field(pid_t pid, const std::string& name);
int open_descriptors(pid_t pid);            // entries of /proc/PID/fd, or -1
std::vector<int> descriptors(pid_t pid);    // their numbers, ascending
// What descriptor `fd` of the process is: "terminal", "pipe", "socket",
// "epoll", "/dev/null" or another path; "" when it is not open.
std::string descriptor_kind(pid_t pid, int fd);
// The process's descriptors with what each one is: "0 /dev/null, 1 terminal, 3 socket".
std::string descriptor_table(pid_t pid);
// The descriptor that holds each socket of the process, by the socket's inode
// (as /proc/PID/fd names it, "socket:[INODE]", and TcpSocket::inode has it).
std::map<long, int> socket_descriptors(pid_t pid);
int thread_count(pid_t pid);                // entries of /proc/PID/task, or -1
std::vector<pid_t> thread_ids(pid_t pid);   // their numbers, ascending
char process_state(pid_t pid);              // R, S, Z, T ...; 0 when it is gone
std::string process_name(pid_t pid);        // its command name (/proc/PID/comm), "" when gone
long cpu_ticks(pid_t pid);                  // user and system time so far, in clock ticks; -1 when gone
double cpu_seconds(pid_t pid);              // the same in seconds; 0 when gone
long waited_children_ticks(pid_t pid);      // the same of the children it has waited for; -1 when gone
bool blocks_signal(pid_t pid, int signal);  // whether the main thread blocks it (SigBlk)
bool pending_for_process(pid_t pid, int signal);  // whether it waits for the whole process (ShdPnd)
bool ignores_signal(pid_t pid, int signal);  // whether its action is SIG_IGN (SigIgn)
bool catches_signal(pid_t pid, int signal);  // whether a handler of its own takes it (SigCgt)
// The state and signal lines of /proc/PID/status, for failure messages.
std::string signal_status(pid_t pid);
std::vector<pid_t> children(pid_t pid);     // direct children, any state
// The process and all its descendants, parents before their children.
std::vector<pid_t> process_tree(pid_t root);
// The processes of process group `group` that have not ended (zombies left
// out), ascending: a server and whatever it started that stayed in its
// group, its children's parent gone or not.
std::vector<pid_t> group_members(pid_t group);
// Proportional set size of the whole tree in KiB (VmRSS where smaps_rollup is missing).
long tree_memory_kib(pid_t root);
// User and system time of each process of the tree, in clock ticks.
std::map<pid_t, std::uint64_t> tree_cpu_ticks(pid_t root);
int tree_threads(pid_t root);      // threads of the whole tree
int tree_descriptors(pid_t root);  // open descriptors of the whole tree
int zombie_children(pid_t pid);
long resident_kib(pid_t pid);  // VmRSS, or -1
// Real-time signals queued to `pid` but not taken yet (SigQ's first number, for its user).
long queued_signals(pid_t pid);
// The number of the system call the process's main thread is blocked in (SYS_*),
// or -1 while it runs in user space or is gone.
long current_syscall(pid_t pid);
// Whether the process's main thread sleeps in one of the calls in which the
// suite's programs wait for their next event (calls.hpp's `next_event`):
// sigwaitinfo (rt_sigtimedwait), epoll_wait (or the epoll_pwait calls the C
// library may make of it), poll (or ppoll), select (or pselect6) or io_uring_enter.
bool waits_for_event(pid_t pid);
// Waits until it does; false when it does not by `limit`.
bool wait_waiting_for_event(pid_t pid, Millis limit = patience());

// Waits until the process has a descriptor that is not in `before`; returns
// the lowest such, or -1 when none comes by `limit`.
int new_descriptor(pid_t pid, const std::vector<int>& before, Millis limit = patience());
// Waits until the process holds descriptor `fd`, or no longer holds it.
bool wait_holds(pid_t pid, int fd, Millis limit = patience());
bool wait_closed(pid_t pid, int fd, Millis limit = patience());
bool holds(pid_t pid, int fd);

// SIGSTOP, and waits until the process is stopped; false when it is not by `limit`.
bool suspend(pid_t pid, Millis limit = patience());
// SIGCONT, and waits until the process runs (or sleeps) again.
bool resume(pid_t pid, Millis limit = patience());
// Waits until the process is stopped, by whatever stopped it.
bool wait_stopped(pid_t pid, Millis limit = patience());

// Keeps the process stopped until the end of the scope; throws when it does not stop.
class Suspended {
public:
    explicit Suspended(pid_t pid);
    ~Suspended();
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;

private:
    pid_t pid_;
};

// Sets the soft limit of open descriptors of a running process (0: this
// one), raising the hard limit where it is lower; throws when it cannot.
void set_descriptor_limit(pid_t pid, rlim_t limit);
// Raises this process's soft limit of open descriptors to at least `count`.
void allow_descriptors(rlim_t count);

}  // namespace suite
