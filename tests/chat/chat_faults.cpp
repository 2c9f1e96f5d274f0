// A fault shim preloaded into a chat server by the tests, to make the rare
// failures happen on demand. CHAT_FAULT names the fault, CHAT_FAULT_FD the
// descriptor it strikes, once:
//   stop-before-arming  SIGSTOP to itself on the first F_SETFL of the descriptor,
//                       so connections can arrive before it is armed;
//   fail-arming         the first F_SETOWN or EPOLL_CTL_ADD of it fails (EPERM, ENOMEM);
//   fail-alloc          the first malloc after accept returned it fails (ENOMEM).
// Without CHAT_FAULT every call goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// No local statics with guards here: the shim runs before a sanitizer's
// runtime is ready, and the guards call into it.
enum class Fault { none, stop_before_arming, fail_arming, fail_alloc };

Fault planned = Fault::none;
int planned_fd = -1;
bool read_plan = false;
bool struck = false;       // the fault has happened
bool alloc_armed = false;  // accept returned the descriptor of a fail-alloc plan

// True once: for the first call that matches the plan.
bool strike(Fault fault, int fd) {
    if (!read_plan) {
        read_plan = true;
        const char* name = std::getenv("CHAT_FAULT");
        const char* number = std::getenv("CHAT_FAULT_FD");
        if (name != nullptr && number != nullptr) {
            planned_fd = std::atoi(number);
            if (std::strcmp(name, "stop-before-arming") == 0) planned = Fault::stop_before_arming;
            if (std::strcmp(name, "fail-arming") == 0) planned = Fault::fail_arming;
            if (std::strcmp(name, "fail-alloc") == 0) planned = Fault::fail_alloc;
        }
    }
    if (struck || planned != fault || planned_fd != fd) return false;
    struck = true;
    return true;
}

// The next definition of a function after this shim's.
template <typename F>
F next(F& cached, const char* name) {
    if (cached == nullptr) cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return cached;
}

int (*real_fcntl)(int, int, ...);
int (*real_epoll_ctl)(int, int, int, epoll_event*);
int (*real_accept)(int, sockaddr*, socklen_t*);
void* (*real_malloc)(size_t);

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);  // every command the servers use takes an int or nothing
    va_end(ap);
    if (cmd == F_SETFL && strike(Fault::stop_before_arming, fd)) raise(SIGSTOP);
    if (cmd == F_SETOWN && strike(Fault::fail_arming, fd)) {
        errno = EPERM;
        return -1;
    }
    return next(real_fcntl, "fcntl")(fd, cmd, arg);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    if (op == EPOLL_CTL_ADD && strike(Fault::fail_arming, fd)) {
        errno = ENOMEM;
        return -1;
    }
    return next(real_epoll_ctl, "epoll_ctl")(epfd, op, fd, event);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
    int client = next(real_accept, "accept")(fd, addr, len);
    if (client >= 0 && strike(Fault::fail_alloc, client)) alloc_armed = true;
    return client;
}

void* malloc(size_t size) {
    if (alloc_armed) {
        alloc_armed = false;
        errno = ENOMEM;
        return nullptr;
    }
    return next(real_malloc, "malloc")(size);
}

}  // extern "C"
