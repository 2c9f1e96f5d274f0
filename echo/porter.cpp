// porter: an echo service that neither listens nor accepts. A super-server
// (xinetd, or systemd with Accept=yes) listens on the service's port, accepts
// each connection and starts one porter for it with the connected socket as
// descriptor 0. porter checks that descriptor 0 has a peer, then echoes
// through it until the client closes. Every way out ends with status 1.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int connection_fd = 0;  // where the super-server puts the connection
constexpr std::size_t buffer_size = 1024;
// One byte less than the buffer: the last byte stays zero, so the received
// text always ends inside the buffer.
constexpr std::size_t read_size = buffer_size - 1;

static_assert(sizeof(sockaddr_in) == 16, "the peer address area is 16 bytes");

// Whether descriptor 0 is a socket with a peer. The kernel truncates a longer
// address (IPv6, a local socket's path) to the area's 16 bytes; only the
// answer is used.
bool connected_on_input() {
    sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    return getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) >= 0;
}

}  // namespace

int main() {
    // Guard sigpipe: a client that has gone makes the write fail, which ends
    // porter with status 1 instead of a broken-pipe signal.
    signal(SIGPIPE, SIG_IGN);
    if (!connected_on_input()) {
        puts("Socket Open Failure!!!");
        return 1;
    }
    // Guard nodelay: a 1024-byte line takes two reads of at most 1023
    // bytes. Without TCP_NODELAY the second, short write waits until the
    // client acknowledges the first, which it delays by up to 40 ms. Where
    // descriptor 0 is not a TCP socket the call fails, harmlessly.
    int one = 1;
    setsockopt(connection_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[buffer_size];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        ssize_t n = read(connection_fd, buffer, read_size);
        if (n <= 0) return 1;
        // Text that begins with a zero byte asks the write for nothing; it
        // returns 0, which ends the service too.
        if (write(connection_fd, buffer, std::strlen(buffer)) <= 0) return 1;
    }
}
