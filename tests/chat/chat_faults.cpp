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

enum class Fault { none, stop_before_arming, fail_arming, fail_alloc };

struct Plan {
    Fault fault = Fault::none;
    int fd = -1;
};

Plan plan() {
    const char* name = std::getenv("CHAT_FAULT");
    const char* fd = std::getenv("CHAT_FAULT_FD");
    if (name == nullptr || fd == nullptr) return {};
    Plan p{Fault::none, std::atoi(fd)};
    if (std::strcmp(name, "stop-before-arming") == 0) p.fault = Fault::stop_before_arming;
    if (std::strcmp(name, "fail-arming") == 0) p.fault = Fault::fail_arming;
    if (std::strcmp(name, "fail-alloc") == 0) p.fault = Fault::fail_alloc;
    return p;
}

// True once: for the first call that matches the plan.
bool strike(Fault fault, int fd) {
    static const Plan p = plan();
    static bool struck = false;
    if (struck || p.fault != fault || p.fd != fd) return false;
    struck = true;
    return true;
}

bool alloc_armed = false;  // set when accept returned the descriptor of a fail-alloc plan

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...) {
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);  // every command the servers use takes an int or nothing
    va_end(ap);
    if (cmd == F_SETFL && strike(Fault::stop_before_arming, fd)) raise(SIGSTOP);
    if (cmd == F_SETOWN && strike(Fault::fail_arming, fd)) {
        errno = EPERM;
        return -1;
    }
    return real(fd, cmd, arg);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    static auto real = next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
    if (op == EPOLL_CTL_ADD && strike(Fault::fail_arming, fd)) {
        errno = ENOMEM;
        return -1;
    }
    return real(epfd, op, fd, event);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
    static auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    int client = real(fd, addr, len);
    if (client >= 0 && strike(Fault::fail_alloc, client)) alloc_armed = true;
    return client;
}

void* malloc(size_t size) {
    static auto real = next<void* (*)(size_t)>("malloc");
    if (alloc_armed) {
        alloc_armed = false;
        errno = ENOMEM;
        return nullptr;
    }
    return real(size);
}

}  // extern "C"
