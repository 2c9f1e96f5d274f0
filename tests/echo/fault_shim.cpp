// A preload library that makes chosen calls of a server fail, for the failure
// paths that no resource limit reaches (root ignores RLIMIT_NPROC, and accept
// reports a pending connection's network errors only when the network has them).
//
//   ECHO_FAULT_ACCEPT=0,103,24  accept calls in turn: 0 is the real call, any
//                               other number fails that call with that errno
//                               without touching the queue; later calls are real
//   ECHO_FAULT_THREADS=N        the first N pthread_create calls fail with EAGAIN
//   ECHO_FAULT_FORKS=N          the first N fork calls fail with EAGAIN
//   ECHO_FAULT_SOCKET=E         the first socket call fails with errno E
//
// Built without sanitizers: it only forwards to the next definition.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr int max_accept_faults = 32;

int accept_faults[max_accept_faults];  // errno per accept call, 0 for a real call
int accept_fault_count = 0;
std::atomic<int> accept_calls{0};
std::atomic<int> thread_faults{0};
std::atomic<int> fork_faults{0};
std::atomic<int> socket_fault{0};  // errno for the first socket call, 0 for none

// The definitions these calls forward to, found once before main: no
// function-local statics, whose guards the sanitizers intercept.
using accept_function = int (*)(int, sockaddr*, socklen_t*);
using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using fork_function = pid_t (*)();
using socket_function = int (*)(int, int, int);
accept_function real_accept = nullptr;
create_function real_pthread_create = nullptr;
fork_function real_fork = nullptr;
socket_function real_socket = nullptr;

int number_from(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void read_settings() {
    real_accept = next<accept_function>("accept");
    real_pthread_create = next<create_function>("pthread_create");
    real_fork = next<fork_function>("fork");
    real_socket = next<socket_function>("socket");
    socket_fault = number_from("ECHO_FAULT_SOCKET");
    thread_faults = number_from("ECHO_FAULT_THREADS");
    fork_faults = number_from("ECHO_FAULT_FORKS");
    const char* list = std::getenv("ECHO_FAULT_ACCEPT");
    while (list && *list && accept_fault_count < max_accept_faults) {
        char* end = nullptr;
        accept_faults[accept_fault_count++] = static_cast<int>(std::strtol(list, &end, 10));
        list = *end == ',' ? end + 1 : end;
    }
}

// Whether this call is one that should fail; counts it down.
bool take_fault(std::atomic<int>& faults) {
    int left = faults.load();
    while (left > 0 && !faults.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    int call = accept_calls++;
    if (call < accept_fault_count && accept_faults[call] != 0) {
        errno = accept_faults[call];
        return -1;
    }
    return real_accept(fd, addr, len);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    if (take_fault(thread_faults)) return EAGAIN;
    return real_pthread_create(thread, attr, start, arg);
}

extern "C" pid_t fork() {
    if (take_fault(fork_faults)) {
        errno = EAGAIN;
        return -1;
    }
    return real_fork();
}

extern "C" int socket(int domain, int type, int protocol) {
    if (int error = socket_fault.exchange(0)) {
        errno = error;
        return -1;
    }
    return real_socket(domain, type, protocol);
}
