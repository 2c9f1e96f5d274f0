// A library the tests preload into a program (LD_PRELOAD, see faults.hpp) to
// make chosen C library calls fail on demand, for the failure paths that no
// resource limit reaches: root ignores RLIMIT_NPROC, glibc's default mutexes
// never fail to initialise, and accept reports a pending connection's network
// errors only when the network has them. Every call it does not fail goes to
// the next definition: the C library's or, in a sanitizer build, the
// sanitizer's. It is built without sanitizers for that reason.
//
// The environment, read once as the library is loaded:
//
//   FAULT_<CALL>=WHICH[,WHICH...]   chosen calls fail; WHICH is N or N:E,
//                                   the Nth call (counting from 1) fails with
//                                   errno E, or with the call's usual error
//                                   when E is left out; N is * for every call
//       FAULT_ACCEPT                usual error ECONNABORTED
//       FAULT_SOCKET                usual error EMFILE
//       FAULT_FORK                  usual error EAGAIN
//       FAULT_PTHREAD_CREATE        usual error EAGAIN (returned, as pthreads do)
//       FAULT_PTHREAD_MUTEX_INIT    usual error ENOMEM
//       FAULT_PTHREAD_COND_INIT     usual error ENOMEM
//       FAULT_IO_URING_SETUP        liburing's io_uring_queue_init_params; usual
//                                   error ENOSYS (returned negated, as liburing does)
//
//   The first call of a kind on a given descriptor, once:
//   FAULT_F_SETOWN_FD=FD            fcntl(FD, F_SETOWN) fails with EPERM
//   FAULT_EPOLL_CTL_ADD_FD=FD       epoll_ctl(EPOLL_CTL_ADD, FD) fails with ENOMEM
//   FAULT_STOP_AT_F_SETFL_FD=FD     fcntl(FD, F_SETFL) first stops the process (SIGSTOP)
//   FAULT_MALLOC_AFTER_ACCEPT_FD=FD the first malloc after accept returned FD fails
//
//   FAULT_MALLOC_SIZE=N             every malloc(N) fails with ENOMEM
//   FAULT_PTHREAD_CREATE_DELAY_MS=N every new thread sleeps N ms before its start routine
//
//   Calls made, but not as the program asked:
//   FAULT_SEND_WITHOUT=FLAG[,FLAG]  every send and sendto goes out without these
//                                   flags: MSG_NOSIGNAL, MSG_DONTWAIT
//   FAULT_PTHREAD_DETACH_NOOP=1     pthread_detach returns 0 and detaches nothing
//   FAULT_CHILD_CLOSE_SKIP_FD=FD    in a child just forked, the first close(FD)
//                                   returns 0 and closes nothing
//   FAULT_SIGPROCMASK_UNBLOCKED=N   sigprocmask never blocks signal N: it is
//                                   taken out of every set that it is given
//   FAULT_EPOLL_CTL_DEL_SKIP_FD=FD  every epoll_ctl(EPOLL_CTL_DEL, FD) returns 0
//                                   and leaves FD in the set
//
// Without these variables every call goes straight through.
//
// No function-local statics with guards: the library runs before a
// sanitizer's runtime is ready for them, and ThreadSanitizer intercepts the
// guards. Everything is a namespace-scope constant-initialised atomic.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

struct io_uring;         // liburing's, only ever passed through
struct io_uring_params;

namespace {

constexpr int max_entries = 16;

// Which calls of one kind fail, and how; counts the calls.
struct Plan {
    int call[max_entries];   // call number from 1, or 0 for every call
    int error[max_entries];  // errno, or 0 for the call's usual one
    int entries;
    std::atomic<int> calls;
};

Plan accept_plan{}, socket_plan{}, fork_plan{}, create_plan{}, mutex_plan{}, cond_plan{}, uring_plan{};

// A descriptor for a once-only fault, -1 for none; exchanged for -1 when it strikes.
std::atomic<int> setown_fd{-1}, epoll_add_fd{-1}, stop_setfl_fd{-1}, alloc_after_accept_fd{-1};
std::atomic<bool> alloc_armed{false};  // accept returned alloc_after_accept_fd
std::atomic<long> malloc_size_fault{-1};
std::atomic<long> thread_delay_ms{0};
std::atomic<int> send_cleared_flags{0};     // MSG_ flags taken out of every send
std::atomic<bool> detach_noop{false};
std::atomic<int> child_close_skip_fd{-1};   // the plan, from the environment
std::atomic<int> child_close_armed_fd{-1};  // in a child just forked: the close to skip
std::atomic<int> never_blocked{0};          // a signal taken out of every sigprocmask set, or 0
std::atomic<int> epoll_kept_fd{-1};         // a descriptor that EPOLL_CTL_DEL leaves in, or -1

// Parses "N[:E],..." (N may be *) into the plan.
void read_plan(Plan& plan, const char* name) {
    const char* text = std::getenv(name);
    while (text != nullptr && *text != '\0' && plan.entries < max_entries) {
        char* end = nullptr;
        int call = 0;
        if (*text == '*') {
            end = const_cast<char*>(text + 1);
        } else {
            call = static_cast<int>(std::strtol(text, &end, 10));
            if (end == text || call <= 0) return;
        }
        int error = 0;
        if (*end == ':') error = static_cast<int>(std::strtol(end + 1, &end, 10));
        plan.call[plan.entries] = call;
        plan.error[plan.entries] = error;
        ++plan.entries;
        if (*end != ',') return;
        text = end + 1;
    }
}

// Counts this call; the errno it should fail with, or 0 when it goes through.
int take(Plan& plan, int usual) {
    const int call = ++plan.calls;
    for (int i = 0; i < plan.entries; ++i)
        if (plan.call[i] == 0 || plan.call[i] == call) return plan.error[i] != 0 ? plan.error[i] : usual;
    return 0;
}

long number(const char* name, long otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

// "MSG_NOSIGNAL,MSG_DONTWAIT" as the flags it names; unknown names count for nothing.
int send_flags(const char* name) {
    const char* text = std::getenv(name);
    int flags = 0;
    while (text != nullptr && *text != '\0') {
        const char* end = std::strchr(text, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text);
        if (length == 12 && std::strncmp(text, "MSG_NOSIGNAL", length) == 0) flags |= MSG_NOSIGNAL;
        if (length == 12 && std::strncmp(text, "MSG_DONTWAIT", length) == 0) flags |= MSG_DONTWAIT;
        text = end != nullptr ? end + 1 : nullptr;
    }
    return flags;
}

// True once, for the first call on the descriptor that the fault names.
bool strike(std::atomic<int>& planned, int fd) {
    int expected = fd;
    return fd >= 0 && planned.compare_exchange_strong(expected, -1);
}

__attribute__((constructor)) void read_settings() {
    read_plan(accept_plan, "FAULT_ACCEPT");
    read_plan(socket_plan, "FAULT_SOCKET");
    read_plan(fork_plan, "FAULT_FORK");
    read_plan(create_plan, "FAULT_PTHREAD_CREATE");
    read_plan(mutex_plan, "FAULT_PTHREAD_MUTEX_INIT");
    read_plan(cond_plan, "FAULT_PTHREAD_COND_INIT");
    read_plan(uring_plan, "FAULT_IO_URING_SETUP");
    setown_fd = static_cast<int>(number("FAULT_F_SETOWN_FD", -1));
    epoll_add_fd = static_cast<int>(number("FAULT_EPOLL_CTL_ADD_FD", -1));
    stop_setfl_fd = static_cast<int>(number("FAULT_STOP_AT_F_SETFL_FD", -1));
    alloc_after_accept_fd = static_cast<int>(number("FAULT_MALLOC_AFTER_ACCEPT_FD", -1));
    malloc_size_fault = number("FAULT_MALLOC_SIZE", -1);
    thread_delay_ms = number("FAULT_PTHREAD_CREATE_DELAY_MS", 0);
    send_cleared_flags = send_flags("FAULT_SEND_WITHOUT");
    detach_noop = number("FAULT_PTHREAD_DETACH_NOOP", 0) != 0;
    child_close_skip_fd = static_cast<int>(number("FAULT_CHILD_CLOSE_SKIP_FD", -1));
    never_blocked = static_cast<int>(number("FAULT_SIGPROCMASK_UNBLOCKED", 0));
    epoll_kept_fd = static_cast<int>(number("FAULT_EPOLL_CTL_DEL_SKIP_FD", -1));
}

// The definition that this one hides, looked up on first use.
template <typename F>
F next_definition(std::atomic<F>& slot, const char* name) {
    F next = slot.load();
    if (next == nullptr) {
        next = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(next);
    }
    return next;
}

using accept_fn = int (*)(int, sockaddr*, socklen_t*);
using socket_fn = int (*)(int, int, int);
using fork_fn = pid_t (*)();
using fcntl_fn = int (*)(int, int, ...);
using epoll_ctl_fn = int (*)(int, int, int, epoll_event*);
using malloc_fn = void* (*)(std::size_t);
using free_fn = void (*)(void*);
using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using mutex_init_fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
using cond_init_fn = int (*)(pthread_cond_t*, const pthread_condattr_t*);
using uring_init_fn = int (*)(unsigned, struct io_uring*, struct io_uring_params*);
using send_fn = ssize_t (*)(int, const void*, std::size_t, int);
using sendto_fn = ssize_t (*)(int, const void*, std::size_t, int, const sockaddr*, socklen_t);
using detach_fn = int (*)(pthread_t);
using close_fn = int (*)(int);
using sigprocmask_fn = int (*)(int, const sigset_t*, sigset_t*);

std::atomic<accept_fn> real_accept{nullptr};
std::atomic<socket_fn> real_socket{nullptr};
std::atomic<fork_fn> real_fork{nullptr};
std::atomic<fcntl_fn> real_fcntl{nullptr};
std::atomic<epoll_ctl_fn> real_epoll_ctl{nullptr};
std::atomic<malloc_fn> real_malloc{nullptr};
std::atomic<free_fn> real_free{nullptr};
std::atomic<create_fn> real_pthread_create{nullptr};
std::atomic<mutex_init_fn> real_mutex_init{nullptr};
std::atomic<cond_init_fn> real_cond_init{nullptr};
std::atomic<uring_init_fn> real_uring_init{nullptr};
std::atomic<send_fn> real_send{nullptr};
std::atomic<sendto_fn> real_sendto{nullptr};
std::atomic<detach_fn> real_pthread_detach{nullptr};
std::atomic<close_fn> real_close{nullptr};
std::atomic<sigprocmask_fn> real_sigprocmask{nullptr};

// dlsym may allocate while malloc is being looked up; those few bytes come
// from here and are never given back.
alignas(std::max_align_t) char bootstrap[4096];
std::atomic<std::size_t> bootstrap_used{0};
std::atomic<bool> resolving_malloc{false};
std::atomic<bool> resolving_free{false};

bool from_bootstrap(const void* p) {
    auto* c = static_cast<const char*>(p);
    return c >= bootstrap && c < bootstrap + sizeof bootstrap;
}

void* bootstrap_alloc(std::size_t size) {
    std::size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    std::size_t at = bootstrap_used.fetch_add(rounded);
    if (at + rounded > sizeof bootstrap) return nullptr;
    return bootstrap + at;
}

struct delayed_start {
    void* (*routine)(void*);
    void* arg;
    long delay_ms;
};

void* delayed_trampoline(void* p) {
    delayed_start start = *static_cast<delayed_start*>(p);
    std::free(p);
    usleep(static_cast<useconds_t>(start.delay_ms * 1000));
    return start.routine(start.arg);
}

}  // namespace

extern "C" {

int accept(int fd, sockaddr* addr, socklen_t* len) {
    if (int error = take(accept_plan, ECONNABORTED)) {
        errno = error;
        return -1;
    }
    int client = next_definition(real_accept, "accept")(fd, addr, len);
    if (strike(alloc_after_accept_fd, client)) alloc_armed = true;
    return client;
}

int socket(int domain, int type, int protocol) {
    if (int error = take(socket_plan, EMFILE)) {
        errno = error;
        return -1;
    }
    return next_definition(real_socket, "socket")(domain, type, protocol);
}

// Only a program linked with liburing calls it; the library needs none of its headers.
int io_uring_queue_init_params(unsigned entries, struct io_uring* ring, struct io_uring_params* params) {
    if (int error = take(uring_plan, ENOSYS)) return -error;
    return next_definition(real_uring_init, "io_uring_queue_init_params")(entries, ring, params);
}

pid_t fork() {
    if (int error = take(fork_plan, EAGAIN)) {
        errno = error;
        return -1;
    }
    const pid_t pid = next_definition(real_fork, "fork")();
    if (pid == 0) child_close_armed_fd = child_close_skip_fd.load();
    return pid;
}

int close(int fd) {
    if (strike(child_close_armed_fd, fd)) return 0;
    return next_definition(real_close, "close")(fd);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    const sigprocmask_fn next = next_definition(real_sigprocmask, "sigprocmask");
    const int signal = never_blocked.load();
    if (signal <= 0 || set == nullptr || how == SIG_UNBLOCK) return next(how, set, old);
    sigset_t changed = *set;
    sigdelset(&changed, signal);
    return next(how, &changed, old);
}

ssize_t send(int fd, const void* bytes, std::size_t n, int flags) {
    return next_definition(real_send, "send")(fd, bytes, n, flags & ~send_cleared_flags.load());
}

ssize_t sendto(int fd, const void* bytes, std::size_t n, int flags, const sockaddr* to, socklen_t length) {
    return next_definition(real_sendto, "sendto")(fd, bytes, n, flags & ~send_cleared_flags.load(), to, length);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);  // every command the programs use takes an int, a pointer or nothing
    va_end(ap);
    if (cmd == F_SETFL && strike(stop_setfl_fd, fd)) raise(SIGSTOP);
    if (cmd == F_SETOWN && strike(setown_fd, fd)) {
        errno = EPERM;
        return -1;
    }
    return next_definition(real_fcntl, "fcntl")(fd, cmd, arg);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    if (op == EPOLL_CTL_ADD && strike(epoll_add_fd, fd)) {
        errno = ENOMEM;
        return -1;
    }
    if (op == EPOLL_CTL_DEL && fd >= 0 && fd == epoll_kept_fd.load()) return 0;
    return next_definition(real_epoll_ctl, "epoll_ctl")(epfd, op, fd, event);
}

void* malloc(std::size_t size) {
    if ((alloc_armed.load() && alloc_armed.exchange(false)) ||
        malloc_size_fault.load() == static_cast<long>(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (real_malloc.load() == nullptr && resolving_malloc.exchange(true)) return bootstrap_alloc(size);
    return next_definition(real_malloc, "malloc")(size);
}

void free(void* p) {
    if (p == nullptr || from_bootstrap(p)) return;
    // dlsym frees its last error message: while free itself is being looked
    // up, that message is left alone.
    if (real_free.load() == nullptr && resolving_free.exchange(true)) return;
    next_definition(real_free, "free")(p);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    const create_fn next = next_definition(real_pthread_create, "pthread_create");
    if (int error = take(create_plan, EAGAIN)) return error;
    const long delay_ms = thread_delay_ms.load();
    if (delay_ms <= 0) return next(thread, attr, routine, arg);
    auto* start = static_cast<delayed_start*>(std::malloc(sizeof(delayed_start)));
    if (start == nullptr) return EAGAIN;
    *start = delayed_start{routine, arg, delay_ms};
    int result = next(thread, attr, delayed_trampoline, start);
    if (result != 0) std::free(start);
    return result;
}

int pthread_detach(pthread_t thread) {
    const detach_fn next = next_definition(real_pthread_detach, "pthread_detach");
    if (detach_noop.load()) return 0;
    return next(thread);
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    const mutex_init_fn next = next_definition(real_mutex_init, "pthread_mutex_init");
    if (int error = take(mutex_plan, ENOMEM)) return error;
    return next(mutex, attr);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    const cond_init_fn next = next_definition(real_cond_init, "pthread_cond_init");
    if (int error = take(cond_plan, ENOMEM)) return error;
    return next(cond, attr);
}

}  // extern "C"
