// palaver: a chat relay on TCP port 3600 in one thread around one epoll
// instance, level-triggered. Each client's registration carries the address
// of its record, so a ready event leads straight to the client. Whatever a
// client sends goes to every client, the sender included, in a frame of
// exactly 1048 bytes: "user(FD) TEXT", then zero bytes to the end.
//
// Try it: start palaver, then in two terminals `nc 127.0.0.1 3600`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int chat_port = 3600;
constexpr int backlog = 5;
constexpr int size_hint = 100;     // epoll_create ignores it but for being positive
constexpr int max_events = 20;     // ready descriptors taken by one epoll_wait
constexpr int table_size = 1024;   // user_fds covers descriptors 0 to 1023
constexpr int buffer_size = 1024;  // one read, at most this many bytes, is one message
constexpr int frame_size = 1048;   // every frame, whatever its text
constexpr int name_size = 11;      // "user(1023)" and its terminator
constexpr time_t accept_pause_s = 1;  // a paused listener waits this long, or for a client to leave

static_assert(sizeof "user(1023)" == name_size, "the longest name fits");
static_assert(name_size - 1 + 1 + buffer_size + 13 == frame_size, "a frame ends in at least 13 zero bytes");

// One connected client. Its epoll registration holds the record's address.
struct chat_user {
    std::int32_t fd;                   // the connected descriptor
    std::array<char, name_size> name;  // "user(FD)"
};

std::array<std::int32_t, table_size> user_fds;  // 1: a connected client; -1: anything else
std::array<chat_user*, table_size> chat_users;  // each client's record, so a broadcast can drop it
std::array<epoll_event, max_events> events;     // filled by epoll_wait, handled in order
int ready_count;                                // entries of events filled by the last wait
int epoll_fd;                                   // the instance, made once and never closed
int listen_fd;                                  // the listener, made once and never closed
bool accept_paused = false;                     // out of descriptors: the listener is out of the instance
timespec resume_at;                             // when a paused listener goes back in

// Registers the listener with the instance, its data its own number.
int watch_listener() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(listen_fd);
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event);
}

// Returns a socket listening on port 3600 of every IPv4 address and
// registered with the instance (its data: its own number), or -1.
int make_listener() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(chat_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    static_assert(sizeof addr == 16);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) return -1;
    if (listen(fd, backlog) == -1) return -1;
    listen_fd = fd;
    if (watch_listener() == -1) return -1;
    return fd;
}

// Guard accept-pause: out of descriptors (EMFILE, ENFILE) the connection
// stays in the backlog and the level-triggered listener is ready again at
// once, so every wait would return to an accept that fails: the relay would
// spin on the processor. The listener leaves the instance until a client
// leaves or a second has passed.
void pause_accept() {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    accept_paused = true;
    clock_gettime(CLOCK_MONOTONIC, &resume_at);
    resume_at.tv_sec += accept_pause_s;
}

// Puts a paused listener back; when that fails it stays out for another second.
void resume_accept() {
    if (!accept_paused) return;
    if (watch_listener() == -1) {
        pause_accept();
        return;
    }
    accept_paused = false;
}

// How long the next wait may last: for ever, or until a paused listener goes back.
int wait_timeout() {
    if (!accept_paused) return -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (resume_at.tv_sec - now.tv_sec) * 1000 + (resume_at.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Unregisters, closes and releases a client. Guard batch: its events later
// in the current batch are cleared, so that none of them touches the
// released record.
void drop_client(chat_user* user) {
    int fd = user->fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    user_fds[fd] = -1;
    chat_users[fd] = nullptr;
    for (int i = 0; i < ready_count; ++i)
        if (events[i].data.ptr == user) events[i].data.ptr = nullptr;
    std::free(user);
    resume_accept();  // a descriptor is free again
}

// Accepts one connection and records it. A connection that cannot be
// recorded (its number is past the table, or its record or its registration
// fails) is closed at once and its entry stays -1.
void accept_client(int listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
        // Out of descriptors the listener pauses; any other failure is passed over.
        if (errno == EMFILE || errno == ENFILE) pause_accept();
        return;
    }
    if (fd >= table_size) {
        close(fd);
        return;
    }
    // Guard nodelay: Nagle's algorithm would hold a frame for a client that
    // is not sending until that client acknowledges the one before, which it
    // delays by up to 40 ms: frames go out as they are written instead.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* user = static_cast<chat_user*>(std::malloc(sizeof(chat_user)));
    if (user == nullptr) {
        close(fd);
        return;
    }
    user->fd = fd;
    std::snprintf(user->name.data(), user->name.size(), "user(%d)", fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = user;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == -1) {
        std::free(user);
        close(fd);
        return;
    }
    user_fds[fd] = 1;
    chat_users[fd] = user;
}

// Sends one frame, "NAME TEXT" and zero bytes, to every client, the sender
// included. Guard slow-reader: a client whose socket cannot take the whole
// frame at once is dropped as if it had left: a client that stops reading
// never stalls the relay, and never gets anything after a cut frame.
void send_msg(epoll_event event, const char* text) {
    const auto* sender = static_cast<const chat_user*>(event.data.ptr);
    std::array<char, frame_size> frame{};
    std::snprintf(frame.data(), frame.size(), "%s %s", sender->name.data(), text);
    for (int i = 0; i < table_size; ++i) {
        if (user_fds[i] != 1) continue;
        // Guard sigpipe: with MSG_NOSIGNAL a broken connection fails the send
        // instead of raising SIGPIPE.
        ssize_t sent = send(i, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != frame_size) drop_client(chat_users[i]);
    }
}

// Reads a ready client once and relays what came; drops it at the end of its
// stream or on a failure.
void serve_client(epoll_event event) {
    auto* user = static_cast<chat_user*>(event.data.ptr);
    std::array<char, buffer_size + 1> buffer{};  // the extra byte stays 0: the text ends inside
    ssize_t n = read(user->fd, buffer.data(), buffer_size);
    if (n <= 0) {
        drop_client(user);
        return;
    }
    send_msg(event, buffer.data());
}

}  // namespace

int main() {
    epoll_fd = epoll_create(size_hint);
    if (epoll_fd == -1) return 1;
    int listener = make_listener();
    if (listener == -1) return 1;
    user_fds.fill(-1);

    for (;;) {
        ready_count = epoll_wait(epoll_fd, events.data(), max_events, wait_timeout());
        if (ready_count == -1) {
            // A stop and continue interrupts the wait; only another failure ends the relay.
            if (errno == EINTR) continue;
            return 1;
        }
        if (accept_paused && wait_timeout() == 0) resume_accept();
        for (int i = 0; i < ready_count; ++i) {
            epoll_event event = events[i];
            // A cleared event's data is 0, never the listener: the instance
            // was made first and holds a lower number.
            if (event.data.u64 == static_cast<std::uint64_t>(listener)) {
                accept_client(listener);
            } else if (event.data.ptr != nullptr) {
                serve_client(event);
            }
        }
    }
}
