#include "watch.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "files.hpp"
#include "proc.hpp"

namespace bench {

namespace {

// Fields 16 and 17 of /proc/PID/stat: the time of the children it has waited for.
std::uint64_t waited_children_ticks(pid_t pid) {
    std::string text = suite::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::uint64_t ticks = 0;
    for (int field = 3; field <= 17 && fields >> f; ++field)
        if (field >= 16) ticks += std::strtoull(f.c_str(), nullptr, 10);
    return ticks;
}

}  // namespace

std::uint64_t server_ticks(pid_t root) {
    std::uint64_t total = 0;
    for (const auto& [pid, ticks] : suite::tree_cpu_ticks(root)) total += ticks + waited_children_ticks(pid);
    return total;
}

TaskClock::TaskClock(pid_t root) {
    for (pid_t tid : suite::thread_ids(root)) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_TASK_CLOCK;
        attr.inherit = 1;
        int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd >= 0) {
            fds_.push_back(fd);
        } else if (errno != ESRCH || tid == root) {
            // A thread that ended meanwhile has nothing to count; any other failure leaves no clock.
            for (int f : fds_) close(f);
            fds_.clear();
            return;
        }
    }
}

TaskClock::~TaskClock() {
    for (int fd : fds_) close(fd);
}

double TaskClock::seconds() const {
    std::uint64_t total = 0;
    for (int fd : fds_) {
        std::uint64_t ns = 0;
        if (read(fd, &ns, sizeof ns) == static_cast<ssize_t>(sizeof ns)) total += ns;
    }
    return static_cast<double>(total) / 1e9;
}

}  // namespace bench
