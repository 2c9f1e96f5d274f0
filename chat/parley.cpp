// parley: a chat relay on TCP port 3600 in one thread, driven by queued
// real-time signals instead of a readiness call. Every socket is made
// nonblocking and signal-driven (O_ASYNC with F_SETSIG), so the kernel queues
// one SIGRTMIN per I/O event on it, with the descriptor in si_fd; main keeps
// the signal blocked and takes the notifications one at a time with
// sigwaitinfo. Whatever a client sends is relayed to every client, the
// sender included, as "user name (FD) TEXT".
//
// The model comes first: arm a socket, wait for a notification, accept or
// read, relay, and main. After main come the guards, each a corner that the
// model alone gets wrong, named where the model calls it ("Guard NAME:").
//
// Try it: start parley, then in two terminals `nc 127.0.0.1 3600`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int chat_port = 3600;
constexpr int backlog = 5;
constexpr int table_size = 1024;    // user_fds covers descriptors 0 to 1023
constexpr int buffer_size = 1024;   // one read, at most this many bytes, is one message
constexpr int message_size = 1048;  // "user name (FD) " and the text, with its terminator
constexpr int async_flags = O_RDWR | O_NONBLOCK | O_ASYNC;
constexpr int burst_reads = 16;     // reads of one client in a row before the others get their turn

static_assert(async_flags == 0x2802, "F_SETFL replaces every status flag with these");
static_assert(sizeof "user name (1023) " - 1 + buffer_size < message_size, "the longest message fits");
static_assert(EAGAIN == EWOULDBLOCK, "one test covers both");

// What make_connected_fd made of one pending connection.
enum class accept_result {
    client,       // a new client, armed and entered in user_fds
    turned_away,  // its descriptor has no entry in user_fds, so it was closed
    nothing,      // no connection was waiting (EAGAIN)
    failed,       // accept or arming failed; errno tells why
};

// What one read of a client came to.
enum class read_result {
    filled,   // all 1024 bytes came and were relayed: more may be waiting
    relayed,  // fewer came and were relayed
    nothing,  // nothing was waiting (EAGAIN): the client stays
    dropped,  // its stream ended or failed, and it was closed
};

std::array<std::int32_t, table_size> user_fds;  // 1: a connected, armed client; 0: anything else
bool accept_starved = false;                    // an accept found no free descriptor; main alone touches it
bool client_left = false;                       // a client was dropped since accept_starved was set
sigset_t wait_set;                              // SIGRTMIN and SIGIO: blocked for good, taken by sigwaitinfo

// The guards, defined after main.
void read_notified(int fd);
accept_result accept_one(int listener);
void accept_pending(int listener);
void sweep(int listener);
void admit_waiting(int listener);

// Arms a descriptor for signal-driven I/O: each event on it queues SIGRTMIN
// for this process. Returns 1, or -1 when an fcntl fails (the steps done stay).
int setup_sigio(int fd) {
    if (fcntl(fd, F_SETFL, async_flags) < 0) return -1;
    // With F_SETSIG the kernel queues a real-time signal carrying si_fd,
    // instead of raising a bare SIGIO that names no descriptor.
    if (fcntl(fd, F_SETSIG, SIGRTMIN) < 0) return -1;
    if (fcntl(fd, F_SETOWN, getpid()) < 0) return -1;
    return 1;
}

// Returns an armed socket listening on port 3600 of every IPv4 address, or -1.
int make_listener() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(chat_port);
    static_assert(sizeof addr == 16);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) return -1;
    if (listen(fd, backlog) == -1) return -1;
    if (setup_sigio(fd) == -1) return -1;
    return fd;
}

// Accepts one connection and arms it; the new client's descriptor goes to
// `fd`. A connection that cannot be armed is closed, so no descriptor
// leaks; errno survives for perror.
accept_result make_connected_fd(int listener, int& fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    fd = accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) return errno == EAGAIN ? accept_result::nothing : accept_result::failed;
    if (fd >= table_size) {
        close(fd);
        return accept_result::turned_away;
    }
    // Guard nodelay: Nagle's algorithm would hold a message for a client
    // that is not sending until that client acknowledges the one before,
    // which it delays by up to 40 ms: chat lines go out as they are written
    // instead.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (setup_sigio(fd) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return accept_result::failed;
    }
    user_fds[fd] = 1;
    return accept_result::client;
}

// Writes "user name (FD) TEXT" to every client, the sender included.
void send_chat_msg(int fd, const char* text) {
    std::array<char, message_size> message{};
    int length = std::snprintf(message.data(), message.size(), "user name (%d) %s", fd, text);
    for (int i = 0; i < table_size; ++i) {
        if (user_fds[i] != 1) continue;
        // Nonblocking: a client whose buffer is full gets what fits and loses
        // the rest. SIGPIPE is ignored, so a broken connection just fails.
        [[maybe_unused]] ssize_t written = write(i, message.data(), static_cast<size_t>(length));
    }
}

// Reads a client once and relays what came; drops the client at the end of
// its stream or on a failure.
read_result read_client(int fd) {
    std::array<char, buffer_size + 1> buffer{};  // the extra byte stays 0: the text ends inside
    ssize_t n = read(fd, buffer.data(), buffer_size);
    if (n > 0) {
        send_chat_msg(fd, buffer.data());
        return n == buffer_size ? read_result::filled : read_result::relayed;
    }
    // Nothing waiting: the kernel queues one notification per arriving
    // segment, so a read that took two segments leaves one behind that finds
    // nothing, and room to write notifies too. The client is still there.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return read_result::nothing;
    user_fds[fd] = 0;
    close(fd);
    client_left = true;
    return read_result::dropped;
}

// Acts on one SIGRTMIN: an accept for the listener, a read for a client.
void handle_notification(int listener, const siginfo_t& info) {
    // A turn queued by queue_turn. Only a connected client is read for it,
    // so one that another process forges can at most read a client early.
    if (info.si_code == SI_QUEUE && info.si_pid == getpid()) {
        int fd = info.si_value.sival_int;
        if (fd >= 0 && fd < table_size && user_fds[fd] == 1) read_notified(fd);
        return;
    }
    // Only the kernel's notifications carry a positive si_code (POLL_IN and
    // the rest). One sent by kill or sigqueue has si_fd 0 or the sender's
    // value, and must not make us read standard input or a chosen client.
    if (info.si_code <= 0) return;
    int fd = info.si_fd;
    if (fd == listener) {
        accept_one(listener);
        return;
    }
    // The end of a client's stream raises two notifications, and the first
    // has closed it: one for a descriptor that is no longer a connected
    // client is stale. A read or close of it would fail, or, had the number
    // been taken again by anything but a client, act on what is not ours.
    if (fd < 0 || fd >= table_size || user_fds[fd] != 1) return;
    read_notified(fd);
}

}  // namespace

int main() {
    user_fds.fill(0);
    // Guard sigpipe: a write to a client that has gone must fail, not end
    // the relay.
    signal(SIGPIPE, SIG_IGN);
    // Guard sigio-sweep: when the queue of pending real-time signals is
    // full, the kernel raises SIGIO instead; its default action would end
    // the process. Both stay blocked for good, before anything is armed,
    // and are taken by sigwaitinfo; a SIGIO makes a sweep.
    sigemptyset(&wait_set);
    sigaddset(&wait_set, SIGRTMIN);
    sigaddset(&wait_set, SIGIO);
    sigprocmask(SIG_BLOCK, &wait_set, nullptr);

    int listener = make_listener();
    if (listener == -1) {
        std::perror("listener make error ");
        return -1;
    }
    // A connection that came before the listener was armed raised no notification.
    accept_pending(listener);

    for (;;) {
        siginfo_t info{};
        int sig = sigwaitinfo(&wait_set, &info);  // -1 when a stop and continue interrupt it
        if (sig == SIGIO) {
            sweep(listener);
        } else if (sig == SIGRTMIN) {
            handle_notification(listener, info);
        }
        admit_waiting(listener);
    }
}

// ---------------------------------------------------------------------------
// The model ends here. What follows are its guards: the corners where
// notifications come late, come merged, come too many or never come.

namespace {

// Puts another turn for a client at the back of the queue of notifications,
// behind those of the others: a notification that names it in si_value.
void queue_turn(int fd) {
    sigval value{};
    value.sival_int = fd;
    // With the queue full the turn is lost like any notification; SIGIO,
    // which is never lost, makes a sweep take the client instead.
    if (sigqueue(getpid(), SIGRTMIN, value) != 0) kill(getpid(), SIGIO);
}

// Guard reads-in-a-row: reads a client after a notification for it. A write
// of more than 1024 bytes (a long line pasted at once) raises one
// notification, so a read that fills the buffer is followed by another at
// once, each one message, until a read takes less, finds nothing or ends the
// client. A client that keeps the buffer full gets burst_reads reads, then
// waits for its next turn.
void read_notified(int fd) {
    for (int i = 0; i < burst_reads; ++i)
        if (read_client(fd) != read_result::filled) return;
    queue_turn(fd);
}

// Reads a client until nothing is waiting, each read relayed as one message;
// after burst_reads reads the rest waits for the client's next turn.
void drain_client(int fd) {
    for (int i = 0; i < burst_reads; ++i) {
        read_result r = read_client(fd);
        if (r == read_result::nothing || r == read_result::dropped) return;
    }
    queue_turn(fd);
}

// Takes one pending connection. Guard read-after-accept: a new client is
// read at once, since what reached it before it was armed (data, even its
// end) raised no notification.
accept_result accept_one(int listener) {
    int fd = -1;
    accept_result a = make_connected_fd(listener, fd);
    if (a == accept_result::client) drain_client(fd);
    if (a == accept_result::failed) {
        // The connection stays in the listener's queue, and a full queue
        // takes no more connections that could announce it.
        if (errno == EMFILE || errno == ENFILE) {
            accept_starved = true;
            client_left = false;
        }
        std::perror("accept error ");
    }
    return a;
}

// Accepts connections until none is waiting or an accept fails.
void accept_pending(int listener) {
    accept_result a;
    do {
        a = accept_one(listener);
    } while (a == accept_result::client || a == accept_result::turned_away);
}

// Accepts every pending connection and reads every client until nothing is
// waiting: the recovery when notifications were lost to a full signal queue.
void sweep(int listener) {
    accept_pending(listener);
    for (int fd = 0; fd < table_size; ++fd)
        if (user_fds[fd] == 1) drain_client(fd);
}

// Guard admit-waiting: once an accept has run out of descriptors, the first
// client to leave, whether a notification, a turn or a sweep found it gone,
// lets in every connection that waits in the listener's queue: none of them
// will notify again.
void admit_waiting(int listener) {
    if (!accept_starved || !client_left) return;
    accept_starved = false;
    accept_pending(listener);
}

}  // namespace
