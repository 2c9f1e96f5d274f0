// loadgen isolate: the private network, process and mount namespaces that
// the whole benchmark runs in, with only lo, up; everything started inside
// ends with the command. And the limits that a crowd of ten thousand
// connections meets first, raised for every mode and all it starts.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "isolation.hpp"
#include "modes.hpp"

namespace bench {

namespace {

constexpr rlim_t descriptors = 1 << 16;  // ten thousand connections on each side, and room to spare

// Raises a limit, soft and hard, to at least `wanted`; without the privilege
// to raise the hard limit, the soft one goes up to it.
void lift(int resource, rlim_t wanted) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0) return;
    rlimit up{wanted, wanted};
    if (r.rlim_max < wanted && setrlimit(resource, &up) == 0) return;
    r.rlim_cur = r.rlim_max;
    setrlimit(resource, &r);
}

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

}  // namespace

// Descriptors, for the load generator and for a server that holds one per
// connection, and processes and threads, for a server that starts one per
// connection.
void raise_limits() {
    lift(RLIMIT_NOFILE, descriptors);
    lift(RLIMIT_NPROC, RLIM_INFINITY);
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

}  // namespace bench
