// chorus: an echo server on its port from a pool of worker processes made
// once, at start-up. Every worker blocks in accept on the one listening
// socket it inherited and serves one connection at a time, writing back
// exactly the bytes it reads until the client ends; the kernel hands each
// new connection to one waiting worker. The parent serves nobody: it keeps
// SIGCHLD, SIGINT and SIGTERM blocked and takes them with sigwaitinfo, makes
// a new worker when one dies, and on SIGINT or SIGTERM ends them all.
//
// What a pool saves against a fork per connection: the fork. What it costs:
// as many clients at once as it has workers; the others wait in the
// listener's queue.

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int backlog = SOMAXCONN;  // the queue where clients wait for a free worker
constexpr int default_workers = 4;
constexpr int max_workers = 64;
constexpr std::size_t buffer_size = 1024;
constexpr unsigned accept_pause_s = 1;  // a worker's wait before it tries a failed accept again
constexpr time_t fork_retry_s = 1;      // the parent's wait before it tries a failed fork again

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind is 16 bytes");

std::array<pid_t, max_workers> workers;  // each worker's process ID, 0 for a free place; the parent only
int worker_count = default_workers;      // places in use; set once from the command line
sigset_t wait_set;          // SIGCHLD, SIGINT, SIGTERM: blocked in the parent, taken by sigwaitinfo
bool fork_failing = false;  // the parent's last fork failed; its message is out

// Reads a decimal number from `min` to `max`, all of the text; -1 when it is not one.
long parse_number(const char* text, long min, long max) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < min || n > max) return -1;
    return n;
}

// Returns a socket listening on the port of every IPv4 address, or -1 after
// reporting why not.
int make_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket error");
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        perror("bind error");
        return -1;
    }
    if (listen(fd, backlog) == -1) {
        perror("listen error");
        return -1;
    }
    return fd;
}

// Whether a failed accept concerns only the connection it was about to
// return (or a signal): TCP reports a pending connection's network errors
// through accept itself, and the right answer is to accept the next one.
bool accept_may_retry(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Writes all n bytes, however many writes it takes; false when one fails
// (the client has gone: SIGPIPE is ignored, so the write says EPIPE).
bool write_all(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        ssize_t sent = write(fd, bytes, n);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Echoes what the client sends until it ends its stream, resets or stops
// taking the echo, then closes the connection.
void serve_client(int fd) {
    char buffer[buffer_size];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_all(fd, buffer, static_cast<std::size_t>(n))) break;
    }
    close(fd);
}

// A worker's life: accept, serve, accept again, until a signal ends it.
// Out of descriptors (or the system out of files), accept fails at once
// whatever is pending; the worker says so once and tries again every
// second, so it neither spins nor gives up while the shortage lasts.
[[noreturn]] void run_worker(int listener) {
    bool starved = false;  // the last accept failed; its message is out
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            starved = false;
            serve_client(fd);
            continue;
        }
        if (accept_may_retry(errno)) continue;
        if (!starved) perror("accept error");
        starved = true;
        sleep(accept_pause_s);
    }
}

// Forks a worker into place `slot`. The worker takes the default actions of
// SIGINT and SIGTERM back, so that either ends it, and asks the kernel for
// SIGTERM when the parent dies: a pool whose parent is gone would never be
// replaced or ended. Returns false when the fork failed; the first of a
// run of failures is reported.
bool start_worker(int slot, int listener, pid_t parent) {
    pid_t pid = fork();
    if (pid < 0) {
        if (!fork_failing) perror("fork error");
        fork_failing = true;
        return false;
    }
    if (pid > 0) {
        fork_failing = false;
        workers[slot] = pid;
        return true;
    }
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    // Guard parent-death: a worker asks for SIGTERM when its parent dies,
    // so that no worker outlives the pool; the parent may have died before
    // the request was made.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == -1 || getppid() != parent) _exit(1);
    run_worker(listener);
}

// Fills every free place with a new worker; false when a fork failed.
bool fill_pool(int listener, pid_t parent) {
    for (int i = 0; i < worker_count; ++i)
        if (workers[i] == 0 && !start_worker(i, listener, parent)) return false;
    return true;
}

// Reaps every worker that has ended and frees its place. SIGCHLD does not
// queue: one signal may stand for several ends.
void reap_workers() {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        for (int i = 0; i < worker_count; ++i)
            if (workers[i] == pid) workers[i] = 0;
}

// Ends every worker with SIGTERM and waits for each; a client being served
// sees its connection closed.
void end_workers() {
    for (int i = 0; i < worker_count; ++i)
        if (workers[i] > 0) kill(workers[i], SIGTERM);
    for (int i = 0; i < worker_count; ++i)
        if (workers[i] > 0) {
            while (waitpid(workers[i], nullptr, 0) == -1 && errno == EINTR) {
            }
            workers[i] = 0;
        }
}

}  // namespace

int main(int argc, char* argv[]) {
    long port = argc > 1 ? parse_number(argv[1], 1, 65535) : -1;
    long count = argc > 2 ? parse_number(argv[2], 1, max_workers) : default_workers;
    if (port < 0 || count < 0 || argc > 3) {
        printf("Usage : %s port [workers]\n", argv[0]);
        return 1;
    }
    worker_count = static_cast<int>(count);
    // Guard sigpipe: a client that has gone makes a worker's write fail
    // with EPIPE instead of ending the worker; every worker inherits it.
    signal(SIGPIPE, SIG_IGN);
    // Blocked before the first fork, so that no end of a worker and no
    // interrupt comes before the parent waits for it.
    sigemptyset(&wait_set);
    sigaddset(&wait_set, SIGCHLD);
    sigaddset(&wait_set, SIGINT);
    sigaddset(&wait_set, SIGTERM);
    sigprocmask(SIG_BLOCK, &wait_set, nullptr);

    int listener = make_listener(static_cast<int>(port));
    if (listener < 0) return 1;
    const pid_t parent = getpid();
    for (;;) {
        // While a place stays empty, the wait ends after a second to try again.
        bool full = fill_pool(listener, parent);
        timespec retry{fork_retry_s, 0};
        siginfo_t info;
        int sig = full ? sigwaitinfo(&wait_set, &info) : sigtimedwait(&wait_set, &info, &retry);
        if (sig == SIGCHLD) {
            reap_workers();
        } else if (sig == SIGINT || sig == SIGTERM) {
            end_workers();
            return 0;
        }
        // -1: a stop and continue interrupted the wait, or the second passed.
    }
}
