// resound: an echo server on port 3600 that gives every connection a process
// of its own. The parent only accepts and forks; the child logs what its
// client sends, with the client's address and port, writes the text back and
// ends when the client closes. The parent ignores SIGCHLD, so the system
// reaps the children that end and none waits as a zombie.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t server_port = 3600;
constexpr int backlog = 5;
constexpr std::size_t buffer_size = 1024;

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind and accept is 16 bytes");

// Returns a socket listening on port 3600, or -1 after reporting why not.
int make_listener() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(server_port);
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

// The child's work: echoes and logs until the client closes or a read fails,
// then closes the connection. `client` is the address accept reported.
void serve_client(int fd, const sockaddr_in& client) {
    char buffer[buffer_size];
    std::memset(buffer, 0, sizeof buffer);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        // The received text ends at the first zero byte, and never beyond n.
        std::size_t length = strnlen(buffer, static_cast<std::size_t>(n));
        printf("Read Data %s(%d) : %.*s", inet_ntoa(client.sin_addr), ntohs(client.sin_port),
               static_cast<int>(length), buffer);
        // A short or failed write loses the rest; the next read goes on.
        [[maybe_unused]] ssize_t sent = write(fd, buffer, length);
        std::memset(buffer, 0, sizeof buffer);
    }
    close(fd);
}

}  // namespace

int main() {
    int listener = make_listener();
    if (listener < 0) return 1;
    // Both settings pass to every child through fork.
    // Guard sigchld: with SIGCHLD ignored, the system reaps the children
    // that end, and none waits as a zombie.
    signal(SIGCHLD, SIG_IGN);
    // Guard sigpipe: a client that has gone makes a write fail instead of
    // ending its child.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        sockaddr_in client;
        socklen_t client_len = sizeof client;
        int fd = accept(listener, reinterpret_cast<sockaddr*>(&client), &client_len);
        if (fd == -1) {
            if (accept_may_retry(errno)) continue;
            puts("accept error");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Guard child-close-listener: the child never accepts. Without its
            // copy of the listener, the port stops listening as soon as the
            // parent ends, and a new client is refused instead of waiting in
            // a queue nobody reads.
            close(listener);
            serve_client(fd, client);
            exit(0);  // through exit, so the log lines still in the buffer are written
        }
        // Guard parent-close: the connection belongs to the child now, and
        // the client sees its end when the child closes it; after a failed
        // fork, it sees its connection closed without an echo.
        close(fd);
    }
}
