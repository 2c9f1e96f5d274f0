// A stand-in program for the fault library's hooks that change a call
// instead of failing it: it makes each call once, as the suite's programs
// make them, and says on standard output what the call did.
//
//   hook_probe send-nosignal   a send with MSG_NOSIGNAL to a peer that has gone
//   hook_probe send-dontwait   sends with MSG_DONTWAIT until the socket is full
//   hook_probe detach          pthread_detach, then the thread's detach state
//   hook_probe child-close FD  FD opened; in a child, close(FD) twice; in the parent, once
//   hook_probe sigprocmask     blocks SIGIO and SIGUSR1 in one call, then says which it blocks
//   hook_probe epoll-del FD    FD (a pipe) added to an epoll set and deleted, then added again
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int pair[2];

void* wait_for_end(void*) {
    char byte;
    while (read(pair[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

const char* state(int fd) {
    return fcntl(fd, F_GETFD) == -1 ? "closed" : "open";
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* what = argc > 1 ? argv[1] : "";
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) return 1;
    if (std::strcmp(what, "send-nosignal") == 0) {
        close(pair[1]);
        ssize_t sent = send(pair[0], "x", 1, MSG_NOSIGNAL);
        dprintf(1, "send: %zd, %s\n", sent, sent < 0 ? std::strerror(errno) : "sent");
        return 0;
    }
    if (std::strcmp(what, "send-dontwait") == 0) {
        alarm(1);  // a send that blocks ends the probe, by SIGALRM's default action
        char block[4096] = {};
        while (send(pair[0], block, sizeof block, MSG_DONTWAIT) > 0) {
        }
        dprintf(1, "send: the socket is full, %s\n", std::strerror(errno));
        return 0;
    }
    if (std::strcmp(what, "detach") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, wait_for_end, nullptr) != 0) return 1;
        const int result = pthread_detach(thread);
        pthread_attr_t attr;
        int detach_state = -1;
        if (pthread_getattr_np(thread, &attr) == 0) {
            pthread_attr_getdetachstate(&attr, &detach_state);
            pthread_attr_destroy(&attr);
        }
        dprintf(1, "pthread_detach: %d, the thread is %s\n", result,
                detach_state == PTHREAD_CREATE_DETACHED ? "detached" : "joinable");
        if (write(pair[1], "x", 1) != 1) return 1;
        if (detach_state == PTHREAD_CREATE_JOINABLE) pthread_join(thread, nullptr);
        return 0;
    }
    if (std::strcmp(what, "child-close") == 0 && argc > 2) {
        const int fd = std::atoi(argv[2]);
        if (dup2(pair[1], fd) != fd) return 1;
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            close(fd);
            const char* first = state(fd);
            close(fd);
            dprintf(1, "child: %d %s after one close, %s after two\n", fd, first, state(fd));
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        close(fd);
        dprintf(1, "parent: %d %s after one close\n", fd, state(fd));
        return 0;
    }
    if (std::strcmp(what, "epoll-del") == 0 && argc > 2) {
        const int fd = std::atoi(argv[2]);
        if (dup2(pair[1], fd) != fd) return 1;
        const int set = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLOUT;
        epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
        const int deleted = epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
        const int again = epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
        dprintf(1, "delete: %d; add again: %s\n", deleted, again == 0 ? "added" : std::strerror(errno));
        return 0;
    }
    if (std::strcmp(what, "sigprocmask") == 0) {
        sigset_t set, now;
        sigemptyset(&set);
        sigaddset(&set, SIGIO);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        sigprocmask(SIG_BLOCK, nullptr, &now);
        dprintf(1, "blocked: SIGIO %s, SIGUSR1 %s\n", sigismember(&now, SIGIO) ? "yes" : "no",
                sigismember(&now, SIGUSR1) ? "yes" : "no");
        return 0;
    }
    dprintf(2, "usage: hook_probe send-nosignal|send-dontwait|detach|child-close FD\n");
    return 2;
}
