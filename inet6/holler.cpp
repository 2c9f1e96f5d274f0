// holler: the interactive client of the IPv6 echo pair. It connects to the
// IPv6 address and port on its command line, scoped to the interface "eth0",
// and then, turn after turn, sends what one read of standard input delivers
// as a frame of exactly 1024 bytes (the input, then zero bytes) and prints
// the one piece of reply that a read of the socket brings behind "-->". At
// the end of its input it shuts its sending side and prints what still
// comes back, until the server closes.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t frame_size = 1024;         // every frame that goes out is exactly this long
constexpr socklen_t address_length = 28;    // a whole sockaddr_in6
constexpr const char* scope_name = "eth0";  // the interface that scopes a link-local destination
static_assert(sizeof(sockaddr_in6) == address_length);

char buf[frame_size];  // the frame going out, then the reply read over it

// Fills `dest` with `ip` and `port`, scoped to eth0; returns -1 when `ip`
// is not an IPv6 address.
int make_destination(sockaddr_in6* dest, const char* ip, const char* port) {
    std::memset(dest, 0, sizeof *dest);
    dest->sin6_family = AF_INET6;
    dest->sin6_flowinfo = 0;
    dest->sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
    // 0 where there is no eth0. Loopback and global destinations ignore the
    // scope; a link-local one needs it, and connect fails with EINVAL.
    dest->sin6_scope_id = if_nametoindex(scope_name);
    return inet_pton(AF_INET6, ip, &dest->sin6_addr) == 1 ? 0 : -1;
}

// Writes all 1024 bytes of the buffer; returns -1 when the connection fails.
int send_frame(int sock) {
    size_t sent = 0;
    while (sent < sizeof buf) {
        ssize_t n = write(sock, buf + sent, sizeof buf - sent);
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// Prints a reply piece of `n` bytes up to its first zero byte, and never
// past the n bytes: the rest of the buffer still holds the outgoing input,
// and a piece of 1024 bytes may have no zero byte at all.
void print_reply(ssize_t n) {
    std::printf("-->%.*s", static_cast<int>(n), buf);
}

// After the end of input: shuts the sending side, so the server sees the
// end too, and prints every piece that still arrives; returns the status.
int drain_replies(int sock) {
    shutdown(sock, SHUT_WR);
    for (;;) {
        ssize_t n = read(sock, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            std::perror("read error");
            return 1;
        }
        print_reply(n);
    }
}

// Runs the turns: one frame out, one piece of reply back; returns the exit
// status once the input, the connection or a transfer ends them.
int exchange(int sock) {
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        ssize_t got = read(0, buf, sizeof buf);
        if (got == 0) return drain_replies(sock);
        if (got < 0) {
            std::perror("input error");
            return 1;
        }
        if (send_frame(sock) == -1) {
            std::perror("write error");
            return 1;
        }
        // Not cleared first: only the n bytes that this read delivers count.
        ssize_t n = read(sock, buf, sizeof buf);
        if (n == 0) {
            std::fputs("the server closed the connection\n", stderr);
            return 1;
        }
        if (n < 0) {
            std::perror("read error");
            return 1;
        }
        print_reply(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : %s [ip] [portnum]\n", argv[0]);
        return 1;
    }
    int sock = socket(AF_INET6, SOCK_STREAM, 0);
    if (sock < 0) return 1;
    sockaddr_in6 dest;
    // The socket is left for the end of the process to release.
    if (make_destination(&dest, argv[1], argv[2]) == -1) return 1;
    if (connect(sock, reinterpret_cast<sockaddr*>(&dest), address_length) < 0) {
        std::perror("connect error:");
        return 0;
    }
    // Guard sigpipe: a server that has closed answers the next frame with a
    // reset, and a write after that raises SIGPIPE: ignored, the write fails
    // instead.
    std::signal(SIGPIPE, SIG_IGN);
    return exchange(sock);
}
