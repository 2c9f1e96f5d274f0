// Facts about running processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace suite {

int open_descriptors(pid_t pid);       // entries of /proc/PID/fd, or -1
std::vector<int> descriptors(pid_t pid);  // their numbers, ascending
int thread_count(pid_t pid);            // entries of /proc/PID/task, or -1
char process_state(pid_t pid);          // R, S, Z, T ...; 0 when it is gone
std::vector<pid_t> children(pid_t pid);  // direct children, any state
int zombie_children(pid_t pid);
long resident_kib(pid_t pid);           // VmRSS, or -1
// Real-time signals queued to `pid` but not taken yet (SigQ's first number, for its user).
long queued_signals(pid_t pid);

}  // namespace suite
