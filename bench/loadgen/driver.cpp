// The load generator's helpers for bench/run: waiting on a port or a
// server, counting its descriptors, and xinetd's configuration for a
// service.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "clients.hpp"
#include "files.hpp"
#include "modes.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "watch.hpp"
#include "xinetd.hpp"

namespace bench {

int run_wait(Options& o) {
    int port = static_cast<int>(o.number("port", 3600));
    bool free = o.number("free", 0) != 0;
    bool unbound = o.number("unbound", 0) != 0;
    bool settled = o.number("settled", 0) != 0;
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    int fds = static_cast<int>(o.number("fds", -1));
    double seconds = o.real("seconds", 10);
    o.check_all_used();
    auto limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // Settled: the kernel holds no open connection on the port, and the server's processes are
    // back to the descriptors they had at start (a reset connection leaves the kernel's tables
    // at once, but the server may not have closed it yet).
    if (settled)
        return suite::eventually(
                   [&] {
                       return server_connections(port) == 0 &&
                              (pid <= 0 || suite::tree_descriptors(pid) <= fds);
                   },
                   limit)
                   ? 0
                   : 1;
    if (unbound) return suite::eventually([&] { return bound_sockets(port) == 0; }, limit) ? 0 : 1;
    return suite::eventually([&] { return suite::is_listening(port) != free; }, limit) ? 0 : 1;
}

int run_descriptors(Options& o) {
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    o.check_all_used();
    std::printf("%d\n", suite::tree_descriptors(pid));
    return 0;
}

int run_processes(Options& o) {
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    o.check_all_used();
    if (pid <= 0) fail("processes needs --pid, the server's process");
    std::string line;
    for (pid_t member : suite::process_tree(pid)) line += (line.empty() ? "" : " ") + std::to_string(member);
    std::printf("%s\n", line.c_str());
    return 0;
}

// workers: the workers of a pool, counted the way its kind makes them: the
// processes beside the first for a pool of processes, the threads beside
// each process's first for a pool of threads. A pool starts its workers
// after it listens, so the count is taken once it has held still for a
// moment; 0 when there are none to count.
int run_workers(Options& o) {
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    std::string kind = o.text("kind", "");
    o.check_all_used();
    if (pid <= 0) fail("workers needs --pid, the server's process");
    auto count = [&] {
        int processes = static_cast<int>(suite::process_tree(pid).size());
        if (kind == "process-pool") return processes - 1;
        if (kind == "thread-pool") return suite::tree_threads(pid) - processes;
        return 0;
    };
    int last = -1, same = 0;
    suite::eventually(
        [&] {
            int now = count();
            same = now == last ? same + 1 : 0;
            last = now;
            return same >= 5;
        },
        std::chrono::milliseconds(2000));
    std::printf("%d\n", std::max(0, last));
    return 0;
}

// machine: every processor's time so far, in clock ticks, as "BUSY TOTAL
// OURS". Busy is all that /proc/stat counts neither idle nor waiting for a
// disk, time stolen by the hypervisor included (guest time is inside user
// time already); total is all of it. Ours is the run's own work: the usage
// of its cgroup (--cgroup DIR, from cpu.stat) or, where it has none, the
// processor time of its process tree (--pid P) with the children they
// waited for.
int run_machine(Options& o) {
    std::string cgroup = o.text("cgroup", "");
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    o.check_all_used();
    std::istringstream stat(suite::read_file("/proc/stat"));
    std::string cpu;
    unsigned long long v[8] = {}, busy = 0, total = 0;
    stat >> cpu;
    for (auto& x : v) stat >> x;  // user nice system idle iowait irq softirq steal
    for (int i = 0; i < 8; ++i) {
        total += v[i];
        if (i != 3 && i != 4) busy += v[i];
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double ours = 0;
    if (!cgroup.empty()) {
        std::istringstream lines(suite::read_file(cgroup + "/cpu.stat"));
        for (std::string key; lines >> key;) {
            double value = 0;
            lines >> value;
            if (key == "usage_usec") ours = value / 1e6 * hz;
        }
    } else if (pid > 0) {
        ours = static_cast<double>(server_ticks(pid));
    }
    std::printf("%llu %llu %.0f\n", busy, total, ours);
    return 0;
}

// xinetd-config: a configuration with one service made from the shipped
// entry, for as many connections at once as the run asks: the stock
// services (--internal ID, xinetd's own) or a program (--server PATH,
// --env NAME=value...).
int run_xinetd_config(Options& o) {
    std::string out = o.text("out", "");
    suite::XinetdConfig config;
    config.log = o.text("log", "/dev/null");
    config.service = o.text("service", "");
    std::string internal = o.text("internal", "");
    std::string env = o.text("env", "");
    config.defaults = {{"instances", "UNLIMITED"},
                       {"per_source", "UNLIMITED"},
                       {"cps", "100000 1"},
                       {"log_on_success", ""},
                       {"log_on_failure", ""}};
    config.settings = {{"port", o.text("port", "7007")},
                       {"user", suite::xinetd_user()},  // root, or the ordinary user the run is
                       {"id", internal.empty() ? config.service : internal}};
    if (!internal.empty())
        config.settings.insert(config.settings.end(), {{"type", "INTERNAL UNLISTED"}, {"server", ""}});
    else
        config.settings.push_back({"server", o.text("server", "")});
    if (!env.empty()) config.settings.push_back({"env", env});
    o.check_all_used();
    if (out.empty() || config.service.empty()) fail("xinetd-config needs --out and --service");
    if (!suite::write_file(out, suite::xinetd_config(config))) fail_errno("write " + out);
    return 0;
}

}  // namespace bench
