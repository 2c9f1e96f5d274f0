// rebound: an echo server on port 3600 that gives every connection a thread
// of its own. The main thread does nothing but accept; each connection is
// served to its end by a detached worker, thread_func, which logs what it
// reads together with the client's address and port and writes the text back.
// Nothing is shared between workers but standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint16_t server_port = 3600;
constexpr int backlog = 5;
constexpr std::size_t buffer_size = 1024;
constexpr long accept_pause_ns = 100'000'000;  // out of descriptors, the next accept waits 100 ms

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind, accept and getpeername is 16 bytes");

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

// Formats the peer's address into the worker's own `text`, and returns its
// port; a peer that cannot be named (the client reset the connection before
// it was served) shows as 0.0.0.0 port 0.
int describe_peer(int fd, char (&text)[INET_ADDRSTRLEN]) {
    sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == -1)
        std::memset(&peer, 0, sizeof peer);
    // inet_ntoa would return the same static buffer to every thread.
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return ntohs(peer.sin_port);
}

// The worker: serves the connection whose descriptor the argument carries,
// until the client closes or a read fails, then closes it.
void* thread_func(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buffer[buffer_size];
    std::memset(buffer, 0, sizeof buffer);
    char address[INET_ADDRSTRLEN];
    int port = describe_peer(fd, address);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        // The received text ends at the first zero byte, and never beyond n.
        std::size_t length = strnlen(buffer, static_cast<std::size_t>(n));
        printf("Read Data %s(%d) : %.*s", address, port, static_cast<int>(length), buffer);
        // A short or failed write loses the rest; the next read goes on.
        [[maybe_unused]] ssize_t sent = write(fd, buffer, length);
        std::memset(buffer, 0, sizeof buffer);
    }
    close(fd);
    puts("worker thread end");
    return nullptr;
}

// Starts a detached worker for the connection. The descriptor travels in the
// start argument itself, so the worker owns a copy that no later accept can
// change. A connection that gets no worker is closed at once.
void start_worker(int fd) {
    pthread_t thread;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));  // NOLINT(performance-no-int-to-ptr)
    if (pthread_create(&thread, nullptr, thread_func, arg) != 0) {
        close(fd);
        return;
    }
    // Guard detached: nobody joins a worker, so the system frees its stack
    // and its entry as soon as it ends.
    pthread_detach(thread);
}

}  // namespace

int main() {
    // Guard sigpipe: a client that has gone makes a write fail with EPIPE
    // instead of ending the whole server; every worker thread shares this
    // setting.
    signal(SIGPIPE, SIG_IGN);
    int listener = make_listener();
    if (listener < 0) return 1;
    for (;;) {
        sockaddr_in peer;  // not used: the worker asks the socket itself
        socklen_t peer_len = sizeof peer;
        int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (fd == -1) {
            const int error = errno;
            puts("accept error");
            // Guard accept-pause: out of descriptors (EMFILE, ENFILE) the
            // connection stays in the backlog and the next accept fails at
            // once: without a pause the server would spin and print its line
            // as fast as the terminal takes it. It waits 100 ms instead.
            if (error == EMFILE || error == ENFILE) {
                timespec pause{0, accept_pause_ns};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        start_worker(fd);
    }
}
