// The processor time a server spends, all its processes and threads
// together, the ones that have ended included, read two ways: the clock
// ticks that /proc shows, and the kernel's task clock, opened on every
// thread of every process of the server (a pool's workers made before the
// measurement too) and inherited by every thread and child started after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

// Clock ticks of user and system time of the server's process tree,
// with the children its processes have waited for. A child the kernel
// reaped by itself (its parent ignores SIGCHLD) is in no process's figure.
std::uint64_t server_ticks(pid_t root);
// Whether a process of the tree leaves its children to the kernel (it
// ignores SIGCHLD): their time then goes into no figure of /proc, and
// server_ticks misses it.
bool children_reaped_by_kernel(pid_t root);

// The kernel's task clock of every thread of every process of the tree of
// `root` now, inherited by every thread and process they start afterwards;
// an ended one gives its time back to its parent's counter, and the counter
// of one that was there at the start keeps its count when it ends.
class TaskClock {
public:
    explicit TaskClock(pid_t root);
    ~TaskClock();
    TaskClock(const TaskClock&) = delete;
    TaskClock& operator=(const TaskClock&) = delete;
    bool works() const { return !fds_.empty(); }
    double seconds() const;  // so far, over all the counters

private:
    // Opens a counter on every thread of `pid`; false on a failure that leaves no clock
    // (`needed`: the process itself may not have ended).
    bool open_threads(pid_t pid, bool needed);
    std::vector<int> fds_;
};

}  // namespace bench
