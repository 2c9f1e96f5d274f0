// canvass: an echo server on its port from one thread and one poll call.
// The listener and every client are nonblocking and each has an entry in one
// array of pollfd records, which poll hands to the kernel whole on every
// call: a ready listener is accepted until nothing waits, a ready client is
// read once and what came is written back. poll has no FD_SETSIZE, so the
// array takes any descriptor the process may open, past 1024 too.
//
// A client that does not take its echo: what the kernel would not take stays
// in that client's 1024-byte buffer, the client's entry asks for POLLOUT
// instead of POLLIN, and nothing more is read from it until the buffer is
// empty. So nothing is lost, one client costs at most one buffer, and TCP's
// flow control holds back whatever else it sends.
//
// The price of poll: every call copies and scans the whole array, so its
// cost grows with every connection, idle ones included.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int backlog = SOMAXCONN;  // the queue where clients wait while accept is paused; the kernel caps it
constexpr int max_fds = 65536;      // descriptors 0 to 65535 have a place; a higher one is closed
constexpr std::size_t buffer_size = 1024;  // one read, and the most that waits unsent for a client
constexpr int accept_pause_ms = 1000;      // a paused accept waits this long, or for a client to leave

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind is 16 bytes");

// What the kernel did not take of a client's last read, waiting for POLLOUT.
struct unsent_bytes {
    std::uint16_t from;  // the first byte not yet sent
    std::uint16_t to;    // one past the last; from == to: nothing waits
    std::array<char, buffer_size> bytes;
};

std::array<pollfd, max_fds> entries;       // [0] the listener, [1, entry_count) the clients; main loop only
int entry_count = 0;                       // entries in use
std::array<unsent_bytes, max_fds> unsent;  // by descriptor; zero but while its entry asks for POLLOUT
std::array<char, buffer_size> buffer;      // one read, shared by all clients
bool accept_paused = false;                // the listener's entry asks for nothing until accept_resume_at
timespec accept_resume_at;                 // when a paused accept is tried again
bool starved = false;  // out of descriptors, said once; until accept finds nothing waiting

// Reads a decimal number from 1 to 65535, all of the text; -1 when it is not one.
long parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > 65535) return -1;
    return n;
}

// Returns a nonblocking socket listening on the port of every IPv4 address,
// or -1 after reporting why not. Nonblocking: a connection that poll showed
// may be reset and gone before accept takes it, and accept must not wait.
int make_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        perror("socket error");
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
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

// Milliseconds from now until `at`, at least 0.
int ms_until(const timespec& at) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (at.tv_sec - now.tv_sec) * 1000 + (at.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Guard accept-pause: stops asking poll about the listener: out of
// descriptors, accept fails at once with a connection pending (that
// connection is not lost: it waits in the queue), and a listener that stays
// ready would make every poll return at once. Accept is tried again when a client
// leaves or a second has passed.
void pause_accept() {
    accept_paused = true;
    entries[0].events = 0;
    clock_gettime(CLOCK_MONOTONIC, &accept_resume_at);
    accept_resume_at.tv_sec += accept_pause_ms / 1000;
}

void resume_accept() {
    accept_paused = false;
    entries[0].events = POLLIN;
}

// Adds a client at the end of the array; one whose descriptor has no place
// is closed at once.
void add_client(int fd) {
    if (fd >= max_fds) {
        close(fd);
        return;
    }
    entries[entry_count++] = pollfd{fd, POLLIN, 0};
}

// Accepts every waiting connection, nonblocking from the start.
void accept_clients(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd >= 0) {
            add_client(fd);
            continue;
        }
        // Out of descriptors, accept fails whether or not a connection
        // waits: only a run that ends with nothing waiting ends the shortage.
        if (errno == EAGAIN) {
            starved = false;
            return;
        }
        if (accept_may_retry(errno)) continue;
        // Out of descriptors or memory: said once, and tried again later.
        if (!starved) perror("accept error");
        starved = true;
        pause_accept();
        return;
    }
}

// Closes the client of entry i and moves the last entry into its place. The
// array is walked from its end, so the entry moved has had its turn.
void drop_client(int i) {
    close(entries[i].fd);
    if (entries[i].events & POLLOUT) unsent[entries[i].fd].from = unsent[entries[i].fd].to = 0;
    entries[i] = entries[--entry_count];
    if (accept_paused) resume_accept();  // a descriptor is free again
}

// Sends as much of the bytes as the socket takes now; returns how many
// went. A failed send (not a full socket) sets `failed`: the client has gone.
std::size_t send_some(int fd, const char* bytes, std::size_t n, bool& failed) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t sent = send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
            failed = errno != EAGAIN;
            break;
        }
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

// Reads a ready client once and echoes what came. What the socket would not
// take waits in the client's buffer, and the entry then asks for POLLOUT
// alone: nothing more is read from this client until it has taken all of
// it. Returns false when the client ended, reset or failed.
bool read_client(pollfd& entry) {
    ssize_t n = read(entry.fd, buffer.data(), buffer.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    bool failed = false;
    std::size_t sent = send_some(entry.fd, buffer.data(), static_cast<std::size_t>(n), failed);
    if (failed) return false;
    if (sent < static_cast<std::size_t>(n)) {
        // Only now is the client's buffer touched: an idle client costs no page of it.
        unsent_bytes& u = unsent[entry.fd];
        std::memcpy(u.bytes.data(), buffer.data() + sent, static_cast<std::size_t>(n) - sent);
        u.from = 0;
        u.to = static_cast<std::uint16_t>(static_cast<std::size_t>(n) - sent);
        entry.events = POLLOUT;
    }
    return true;
}

// Sends more of what waits for a client that can take it; back to reading
// once all has gone.
bool write_client(pollfd& entry) {
    unsent_bytes& u = unsent[entry.fd];
    bool failed = false;
    u.from = static_cast<std::uint16_t>(u.from +
                                        send_some(entry.fd, u.bytes.data() + u.from, u.to - u.from, failed));
    if (u.from == u.to) {
        u.from = u.to = 0;
        entry.events = POLLIN;
    }
    return !failed;
}

// Serves the clients that the last poll found ready, from the end of the array.
void serve_clients() {
    for (int i = entry_count - 1; i >= 1; --i) {
        pollfd& entry = entries[i];
        if (entry.revents == 0) continue;
        bool alive;
        if (entry.events & POLLOUT)
            alive = write_client(entry);  // POLLHUP or POLLERR too: the send says what happened
        else
            alive = read_client(entry);  // the read finds the end or the error behind POLLHUP, POLLERR
        if (!alive) drop_client(i);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    long port = argc == 2 ? parse_port(argv[1]) : -1;
    if (port < 0) {
        printf("Usage : %s port\n", argv[0]);
        return 1;
    }
    // Guard sigpipe: a client that has gone makes a write fail with EPIPE;
    // MSG_NOSIGNAL on every send already says so, and this keeps any other
    // write as safe.
    signal(SIGPIPE, SIG_IGN);
    int listener = make_listener(static_cast<int>(port));
    if (listener < 0) return 1;
    entries[0] = pollfd{listener, POLLIN, 0};
    entry_count = 1;

    for (;;) {
        int timeout = accept_paused ? ms_until(accept_resume_at) : -1;
        int ready = poll(entries.data(), static_cast<nfds_t>(entry_count), timeout);
        if (ready < 0) {
            // A stop and continue interrupts the wait; any other failure is the server's own.
            if (errno == EINTR) continue;
            perror("poll error");
            return 1;
        }
        if (accept_paused && ms_until(accept_resume_at) == 0) resume_accept();
        serve_clients();
        if (entries[0].revents & POLLIN) accept_clients(listener);
        entries[0].revents = 0;
    }
}
