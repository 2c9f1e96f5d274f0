// A stand-in for parley that relays every message in capitals. What the tour
// shows of it must be what it really sent, not what parley would have sent.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string>

namespace {

constexpr int port = 3600;
// Client descriptors index the table directly, so only 0 to 1023 can be tracked.
constexpr int table_size = 1024;

// With F_SETSIG, the kernel queues SIGRTMIN with siginfo filled in; main reads si_fd from it to
// learn which descriptor is ready.
void arm(int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC);
    fcntl(fd, F_SETSIG, SIGRTMIN);
    fcntl(fd, F_SETOWN, getpid());
}

int listener() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 5) != 0) return -1;
    arm(l);
    return l;
}

}  // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    // Blocked before any descriptor is armed: SIGRTMIN's default action would end the process, and
    // sigwaitinfo takes only pending signals.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int l = listener();
    if (l < 0) return 1;
    std::array<bool, table_size> clients{};
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&set, &info) != SIGRTMIN) continue;
        const int fd = info.si_fd;
        if (fd == l) {
            int c = accept(l, nullptr, nullptr);
            if (c >= 0 && c < table_size) arm(c), clients[c] = true;
            continue;
        }
        // A notification queued before a close can still arrive after it; the cleared entry makes
        // it pass.
        if (fd < 0 || fd >= table_size || !clients[fd]) continue;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        // An earlier read may already have taken the bytes this signal announced.
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
            clients[fd] = false;
            close(fd);
            continue;
        }
        std::string message = "user name (" + std::to_string(fd) + ") ";
        // Only the payload is capitalised: "hello from A\n" on descriptor 4 becomes "user name (4)
        // HELLO FROM A\n", 27 bytes.
        for (ssize_t i = 0; i < n; ++i)
            message += static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
        // The sender is still in the table, so it gets its own message back.
        for (int i = 0; i < table_size; ++i)
            if (clients[i]) send(i, message.data(), message.size(), MSG_NOSIGNAL);
    }
}
