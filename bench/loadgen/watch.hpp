// The processor time a server spends, all its processes and threads
// together, the ones that have ended included, read two ways: the clock
// ticks that /proc shows, and the kernel's task clock, which every thread
// and child started after it is opened inherits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

// Clock ticks of user and system time of the server's process tree,
// with the children its processes have waited for. A child the kernel
// reaped by itself (its parent ignores SIGCHLD) is in no process's figure.
std::uint64_t server_ticks(pid_t root);

// The kernel's task clock of every thread of `root` now, inherited by every
// thread and process they start afterwards; an ended one gives its time back
// to its parent's counter.
class TaskClock {
public:
    explicit TaskClock(pid_t root);
    ~TaskClock();
    TaskClock(const TaskClock&) = delete;
    TaskClock& operator=(const TaskClock&) = delete;
    bool works() const { return !fds_.empty(); }
    double seconds() const;  // so far, over all the counters

private:
    std::vector<int> fds_;
};

}  // namespace bench
