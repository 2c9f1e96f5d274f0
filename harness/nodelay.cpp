// A preload library for the benchmark: with BENCH_NODELAY=1 every TCP
// connection the program accepts gets TCP_NODELAY, and so does descriptor 0
// when the program starts with a TCP connection there (a super-server's
// hand-over); with BENCH_NODELAY=0 they keep Nagle's algorithm. In both cases
// the program's own attempts to change TCP_NODELAY are passed over. So one
// build of a server can be measured with and without the option, whatever
// its source does.
//
//   LD_PRELOAD=bench_nodelay.so BENCH_NODELAY=1 SERVER
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

int forced() {
    const char* v = std::getenv("BENCH_NODELAY");
    return v == nullptr ? -1 : std::atoi(v) != 0;
}

int with_choice(int fd) {
    int v = forced();
    if (fd >= 0 && v >= 0) {
        using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
        static auto real = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
        real(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);  // fails harmlessly on a socket that is not TCP
    }
    return fd;
}

// Descriptor 0 handed over by a super-server, before main runs.
__attribute__((constructor)) void standard_input() {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) with_choice(0);
}

}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static auto real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    return with_choice(real(fd, address, length));
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return with_choice(real(fd, address, length, flags));
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
    using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
    static auto real = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == IPPROTO_TCP && name == TCP_NODELAY && forced() >= 0) return 0;
    return real(fd, level, name, value, length);
}
