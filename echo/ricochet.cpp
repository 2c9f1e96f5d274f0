// ricochet: an echo server that serves any number of clients from one thread
// without ever blocking. Every socket is nonblocking, and one endless loop
// alternates between trying to accept a connection and trying to read each
// connected client; no select, poll or epoll tells it who is ready, a read
// that does not fail with EAGAIN does. Whatever a client sends is printed and
// sent back to it as one block of 1024 bytes.
//
// The price of never sleeping: an idle server keeps one processor busy.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int backlog = 5;
constexpr int table_size = 1024;  // descriptors 0 to 1023 have an entry
constexpr int free_entry = -1;
constexpr int connected_entry = 1;
constexpr std::size_t buffer_size = 1024;  // one read, and one reply block

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind and accept is 16 bytes");

std::array<int, table_size> client_table;  // indexed by descriptor; main loop only
int max_fd = -1;                           // highest descriptor the scan covers; never lowered
std::array<char, buffer_size> buffer;      // receive buffer shared by all clients
int spare_fd = -1;                         // held open so that EMFILE can be shed, or -1

// Adds O_NONBLOCK to the descriptor's status flags.
void set_nonblock_socket(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        perror("fnctl error");
        flags = 0;
    }
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns a nonblocking socket listening on the port, or -1 when no socket
// can be made. A failed bind is reported and ignored: listen then binds the
// socket to a free port that the system chooses.
int make_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket error : ");
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) perror("Error");
    listen(fd, backlog);
    set_nonblock_socket(fd);
    return fd;
}

// Guard spare-descriptor: takes the spare descriptor, if one is free.
void take_spare() {
    spare_fd = open("/dev/null", O_RDONLY);
}

// Out of descriptors, accept fails at once, whether or not a connection is
// pending, and a pending one would make it fail again on every pass. Gives
// back the spare, accepts the pending connection and closes it at once, so
// that its client sees the end instead of a hang, then takes the spare again.
// Returns false when nothing was pending.
bool shed_pending(int listener) {
    if (spare_fd >= 0) close(spare_fd);
    int fd = accept(listener, nullptr, nullptr);
    bool pending = fd >= 0 || errno != EAGAIN;
    if (fd >= 0) close(fd);
    take_spare();
    return pending;
}

// Records an accepted connection; one whose descriptor the table cannot hold
// is closed at once.
void add_client(int fd) {
    if (fd >= table_size) {
        close(fd);
        return;
    }
    set_nonblock_socket(fd);
    client_table[fd] = connected_entry;
    if (fd > max_fd) max_fd = fd;
}

// Closes a client's connection and frees its entry.
void drop_client(int fd) {
    close(fd);
    client_table[fd] = free_entry;
}

// The received text: the bytes up to the first zero byte, never beyond n.
int text_length(ssize_t n) {
    return static_cast<int>(strnlen(buffer.data(), static_cast<std::size_t>(n)));
}

// Reads every connected client once, in ascending order, and answers what
// arrived with a whole block. A client that leaves or fails ends the scan:
// the clients above it wait for the next one.
void scan_clients() {
    for (int fd = 0; fd <= max_fd && fd < table_size; ++fd) {
        if (client_table[fd] != connected_entry) continue;
        buffer.fill(0);
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n == -1 && errno == EAGAIN) continue;
        if (n == -1) {
            printf("read Error %d\n", errno);
            drop_client(fd);
            return;
        }
        if (n == 0) {
            // No call failed here: errno is what the last failing call left.
            printf("close %d\n", errno);
            drop_client(fd);
            return;
        }
        printf("Read Data %.*s", text_length(n), buffer.data());
        // The whole buffer, zeros included. A client that does not take it
        // loses it: the socket is nonblocking and nothing is retried.
        [[maybe_unused]] ssize_t sent = write(fd, buffer.data(), buffer.size());
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        printf("Usage : %s [portnum]\n", argv[0]);
        return 1;
    }
    // Guard sigpipe: a client that has gone makes the write fail with EPIPE
    // instead of ending the server.
    signal(SIGPIPE, SIG_IGN);
    client_table.fill(free_entry);
    // As atoi reads it, without atoi's undefined overflow; the low 16 bits are the port.
    int listener = make_listener(static_cast<int>(std::strtol(argv[1], nullptr, 10) & 0xffff));
    if (listener < 0) return 0;
    max_fd = listener;
    take_spare();

    sockaddr_in peer;
    socklen_t peer_len = sizeof peer;  // accept never writes more than 16 bytes of IPv4 address
    for (;;) {
        buffer.fill(0);
        int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (fd >= 0) {
            add_client(fd);
            continue;
        }
        int error = errno;
        if (error == EMFILE || error == ENFILE) {
            // The clients it has are still served in this pass; only a
            // connection that was really turned away is reported.
            if (shed_pending(listener)) printf("Accept Error %d\n", error);
        } else if (error != EAGAIN) {
            printf("Accept Error %d\n", error);
            continue;  // this pass runs no scan
        }
        scan_clients();
    }
}
