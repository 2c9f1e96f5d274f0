// loadgen: the benchmark's load generator, its floor servers, and the two
// small helpers that bench/run needs around them.
//
//   loadgen MODE [--name value]...
//
// Client modes, each printing one line of name=value results:
//   rtt       --host --port --size --reply --count
//   stream    --host --port --size --megabytes --window
//   connrate  --host --port --workers --seconds --size --reply --threads
//   fanout    --host --port --clients --messages --size --self --senders --turns --threads
//   hold      --host --port --clients --pid --size --reply --relay --self
//   idle      --host --port --clients --seconds --pid --pending --timeout
// Servers, which run until they are killed:
//   floor        --port --reply echo|block --buffer --backlog --nodelay --hosts
//   floor-relay  --port --buffer --backlog --nodelay --hosts
// Helpers for the driver:
//   isolate COMMAND...   runs COMMAND in private network, process and mount
//                        namespaces with only lo, up; everything it starts
//                        ends with it
//   wait --port P [--free 1 | --unbound 1 | --settled 1 --pid P --fds N] [--seconds S]
//                        waits until something listens on P; or nothing
//                        does; or no socket at all is bound to P (TIME_WAIT
//                        included); or the server has closed every connection
//                        and its processes hold no more than N descriptors
//   descriptors --pid P  prints the descriptors the server's processes hold
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.hpp"
#include "isolation.hpp"
#include "modes.hpp"
#include "net.hpp"

namespace {

using namespace bench;

// The first process of the new process namespace: starts the command,
// reaps every orphan, and ends with the command's status. When it ends, the
// kernel ends every process left in the namespace.
[[noreturn]] void be_init(char** command) {
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail_errno("mount /proc");
    if (!suite::bring_loopback_up()) fail_errno("bring lo up");
    pid_t child = fork();
    if (child < 0) fail_errno("fork");
    if (child == 0) {
        // Only the standard streams go in: a descriptor inherited from whatever started us
        // would take a slot in the servers' tables of 1024.
        close_range(3, ~0u, 0);
        execvp(command[0], command);
        fail_errno(std::string("exec ") + command[0]);
    }
    for (;;) {
        int status = 0;
        pid_t done = wait(&status);
        if (done == child) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (done < 0 && errno != EINTR) _exit(1);
    }
}

[[noreturn]] void run_isolated(char** command) {
    if (command[0] == nullptr) fail("isolate needs a command");
    if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) {
        // Without privilege: a network namespace alone, through a user namespace where allowed.
        if (!suite::isolate_network()) fail("no private network namespace on this system");
        execvp(command[0], command);
        fail_errno(std::string("exec ") + command[0]);
    }
    pid_t init = fork();
    if (init < 0) fail_errno("fork");
    if (init == 0) be_init(command);
    // The terminal's ^C reaches the command itself; this process only waits for the namespace to end.
    std::signal(SIGINT, SIG_IGN);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    // _exit: nothing is left to flush, and a leak checker's exit-time scan could not start a
    // thread in a process namespace whose first process has ended.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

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
                       return server_connections(port) == 0 && (pid <= 0 || tree_descriptors(pid) <= fds);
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
    std::printf("%d\n", tree_descriptors(pid));
    return 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: loadgen rtt|stream|connrate|fanout|hold|idle|floor|floor-relay|wait [--name value]...\n"
        "       loadgen isolate COMMAND...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    if (mode == "isolate") run_isolated(argv + 2);
    std::signal(SIGPIPE, SIG_IGN);
    Options o(argc, argv, 2);
    if (mode == "rtt") return run_rtt(o);
    if (mode == "stream") return run_stream(o);
    if (mode == "connrate") return run_connrate(o);
    if (mode == "fanout") return run_fanout(o);
    if (mode == "hold") return run_hold(o);
    if (mode == "idle") return run_idle(o);
    if (mode == "floor") return run_floor(o);
    if (mode == "floor-relay") return run_floor_relay(o);
    if (mode == "wait") return run_wait(o);
    if (mode == "descriptors") return run_descriptors(o);
    return usage();
}
