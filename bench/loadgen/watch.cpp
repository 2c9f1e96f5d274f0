/*
 * Sums the processor time of a process tree in two ways: server_ticks adds up tick counts per
 * process on each call, while TaskClock opens a perf counter per thread when it is built and adds
 * up their readings whenever seconds() is asked.
 */
#include "watch.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "proc.hpp"

namespace bench {

std::uint64_t server_ticks(pid_t root) {
    // A negative figure for waited children counts as 0; cast to unsigned it would become a huge
    // number.
    std::uint64_t total = 0;
    for (const auto& [pid, ticks] : suite::tree_cpu_ticks(root))
        total += ticks + static_cast<std::uint64_t>(std::max(0L, suite::waited_children_ticks(pid)));
    return total;
}

bool children_reaped_by_kernel(pid_t root) {
    for (pid_t pid : suite::process_tree(root)) {
        if (suite::ignores_signal(pid, SIGCHLD)) return true;
    }
    return false;
}

TaskClock::TaskClock(pid_t root) {
    // One failure gives up every counter, so works() turns false rather than seconds() reporting
    // part of the tree.
    for (pid_t pid : suite::process_tree(root))
        if (!open_threads(pid, pid == root)) {
            for (int f : fds_) close(f);
            fds_.clear();
            return;
        }
}

bool TaskClock::open_threads(pid_t pid, bool needed) {
    for (pid_t tid : suite::thread_ids(pid)) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_TASK_CLOCK;
        attr.inherit = 1;
        int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd >= 0) {
            fds_.push_back(fd);
        } else if (errno != ESRCH || (needed && tid == pid)) {
            // A thread or process that ended meanwhile has nothing to count; any other failure leaves no
            // clock.
            return false;
        }
    }
    return true;
}

TaskClock::~TaskClock() {
    for (int fd : fds_) close(fd);
}

double TaskClock::seconds() const {
    std::uint64_t total = 0;
    for (int fd : fds_) {
        std::uint64_t ns = 0;
        // A counter that does not give its full 8 bytes adds nothing to the sum.
        if (read(fd, &ns, sizeof ns) == static_cast<ssize_t>(sizeof ns)) total += ns;
    }
    return static_cast<double>(total) / 1e9;
}

}  // namespace bench
