// canyon: a TCP echo server for IPv6 that serves its clients strictly one at
// a time. It listens on the unspecified address, so every local address
// reaches it, IPv4 ones too where the system maps them into IPv6. Every piece
// that one read delivers goes back as a frame of exactly 1024 bytes: the
// piece, then zero bytes up to 1024. While one client is served, the kernel
// completes the handshakes of the next ones and holds them in the backlog.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int backlog = 5;             // connections the kernel holds while one client is served
constexpr size_t frame_size = 1024;    // every reply is exactly this long
constexpr socklen_t peer_size = 128;   // room for an address of any family
constexpr socklen_t bind_length = 28;  // a whole sockaddr_in6
constexpr long accept_pause_ns = 100'000'000;  // out of descriptors, the next accept waits 100 ms
static_assert(sizeof(sockaddr_in6) == bind_length);
static_assert(sizeof(sockaddr_storage) == peer_size);

sockaddr_storage peer_addr;  // what the last successful accept delivered
socklen_t peer_len;          // set to peer_size once, then left to accept
char data_buf[frame_size];   // the frame being echoed, zeroed before each read

// Binds `fd` to `port` on the IPv6 unspecified address; returns -1 on failure.
int bind_any(int fd, int port) {
    sockaddr_in6 addr{};  // flow information and scope stay 0
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), bind_length);
}

// Echoes every piece the client sends as one 1024-byte frame, until the
// client closes, a read fails, or a write sends nothing.
void echo_frames(int client) {
    for (;;) {
        std::memset(data_buf, 0, sizeof data_buf);
        if (read(client, data_buf, sizeof data_buf) <= 0) return;
        // All 1024 bytes, whatever the read delivered. A short write still
        // counts as done; a failed one (the peer has reset) ends this client.
        if (write(client, data_buf, sizeof data_buf) <= 0) return;
    }
}

// Takes the clients one after another, for ever.
[[noreturn]] void serve(int listener) {
    peer_len = peer_size;
    for (;;) {
        int client = accept(listener, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len);
        // A failed accept delivered no address: nothing to report; but for
        // the two failures below, the next accept follows at once.
        // Guard accept-pause: out of descriptors (EMFILE, ENFILE) the
        // connection stays in the backlog and the next accept fails at once,
        // so the server would spin on the processor until a descriptor is
        // free: it waits 100 ms before it tries again.
        if (client == -1) {
            if (errno == EMFILE || errno == ENFILE) {
                timespec pause{0, accept_pause_ns};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        std::printf("IP VERSION %d %d\n", AF_INET6, peer_addr.ss_family);
        echo_frames(client);
        close(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("Usage : %s [portnum]\n", argv[0]);
        return 1;
    }
    int listener = socket(AF_INET6, SOCK_STREAM, 0);
    if (listener == -1) {
        std::perror("socket create error:");
        return 1;
    }
    // atoi's leading number, cut to 16 bits by htons. No number gives port
    // 0, and the kernel then picks a free port that nobody is told. No
    // SO_REUSEADDR: a port held by another socket, or by connections still
    // in TIME_WAIT, makes bind fail, and the server ends without a word.
    if (bind_any(listener, std::atoi(argv[1])) == -1) return -1;
    if (listen(listener, backlog) == -1) return 1;
    // Guard sigpipe: a write to a client that closed its end and then reset
    // raises SIGPIPE, whose default action would end the server: ignored,
    // the write fails with EPIPE and costs only that client.
    std::signal(SIGPIPE, SIG_IGN);
    serve(listener);
}
