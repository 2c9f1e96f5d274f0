// carillon: an echo server on its port from one thread on io_uring, which
// reports completions instead of readiness. The program asks the kernel for
// whole operations through a submission queue shared with it, and the
// kernel posts each result to a completion queue: one io_uring_enter
// submits every operation prepared since the last and waits for the next
// results. One multishot accept posts every new connection; each client has
// one operation in flight at a time, a receive or a send. A receive names
// no buffer: the kernel picks one from a ring of 1024-byte buffers that the
// program provided, so an idle client holds none. What came goes back with
// a send from that same buffer; a short send is sent on from where it
// stopped, and only then is the buffer handed back and the next receive
// made. A client that does not take its echo holds one buffer, and nothing
// more is read from it.
//
// Handling a completion only asks for the operations it calls for; main's
// loop alone puts them into the submission queue, submits and reaps, so
// that no handler ever waits for room in the queue.
//
// It uses liburing, the library that maps the queues and fills their
// entries, and nothing else beyond the C library.

#include <liburing.h>
#include <netinet/in.h>
#include <sys/mman.h>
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
constexpr unsigned queue_entries = 4096;        // submission queue entries
constexpr unsigned completion_entries = 65536;  // a result for every client fits
constexpr int max_fds = 65536;                  // descriptors 0 to 65535 have a place; a higher one is closed
constexpr unsigned buffer_count = 1024;         // the provided ring; a power of two, as the kernel wants
constexpr unsigned buffer_size = 1024;          // one receive
constexpr int buffer_group = 0;                 // the ring's number, named by every receive
constexpr long accept_pause_s = 1;              // a paused accept waits this long, or for a client to leave
constexpr long busy_pause_ns = 10'000'000;      // a refused submission with nothing to reap waits 10 ms
// Operations asked for and not yet submitted: one for each client at most,
// and the listener's accept, its cancel and a pause.
constexpr unsigned due_capacity = max_fds + 4;

static_assert(sizeof(sockaddr_in) == 16, "the address handed to bind is 16 bytes");
static_assert((buffer_count & (buffer_count - 1)) == 0, "the buffer ring's size is a power of two");

// What an operation is for, and so what its completion is about: the kind
// in the high half of its user data, the descriptor in the low half.
enum kind : std::uint64_t { accepted = 1, received = 2, sent = 3, pause_over = 4, accept_cancelled = 5 };

// One client: the buffer whose bytes are being sent back, and which of them.
struct client_state {
    std::uint16_t buffer;  // the provided buffer's number
    std::uint16_t from;    // the first byte not yet sent
    std::uint16_t to;      // one past the last byte received
};

io_uring ring;                    // the queues, shared with the kernel
io_uring_buf_ring* buffers_ring;  // the provided buffers' ring, shared with the kernel
std::array<std::array<char, buffer_size>, buffer_count> buffers;  // the buffers it points to
std::array<client_state, max_fds> clients;                        // by descriptor; main loop only
std::array<int, max_fds> waiting;             // clients whose receive found no free buffer
int waiting_count = 0;                        // entries of waiting in use
std::array<std::uint64_t, due_capacity> due;  // operations asked for, not yet in the submission queue
unsigned due_first = 0;                       // the oldest of them; the handlers add, main's loop takes
unsigned due_count = 0;                       // entries of due in use
bool accept_armed = false;                    // the multishot accept will post more
bool accept_paused = false;                   // out of descriptors: accept waits
bool starved = false;                         // the last accept ran out of descriptors; its message is out
__kernel_timespec accept_pause{accept_pause_s, 0};  // read by the kernel when the pause is submitted

// Reads a decimal number from 1 to 65535, all of the text; -1 when it is not one.
long parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > 65535) return -1;
    return n;
}

// Returns a socket listening on the port of every IPv4 address, or -1 after
// reporting why not.
int make_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// Makes the queues. Returns 0, or the negative error number of the kernel's
// refusal. The completion queue is made big enough that results seldom wait
// in the kernel's overflow list; a kernel that does not know the flags
// tried first gets the plain setup.
int make_ring() {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    // One thread submits, and the kernel runs completion work only when
    // that thread waits: fewer interruptions while it works.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = completion_entries;
    int r = io_uring_queue_init_params(queue_entries, &ring, &params);
    if (r != -EINVAL) return r;
    std::memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = completion_entries;
    return io_uring_queue_init_params(queue_entries, &ring, &params);
}

// Maps the ring of provided buffers, registers it and puts every buffer in
// it. Returns 0, or a negative error number.
int provide_buffers() {
    void* mapped = mmap(nullptr, buffer_count * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) return -errno;
    buffers_ring = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_reg reg;
    std::memset(&reg, 0, sizeof reg);
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(mapped);
    reg.ring_entries = buffer_count;
    reg.bgid = buffer_group;
    int r = io_uring_register_buf_ring(&ring, &reg, 0);
    if (r < 0) return r;
    io_uring_buf_ring_init(buffers_ring);
    for (unsigned i = 0; i < buffer_count; ++i)
        io_uring_buf_ring_add(buffers_ring, buffers[i].data(), buffer_size, static_cast<std::uint16_t>(i),
                              io_uring_buf_ring_mask(buffer_count), static_cast<int>(i));
    io_uring_buf_ring_advance(buffers_ring, buffer_count);
    return 0;
}

std::uint64_t tag(kind k, int fd) {
    return (static_cast<std::uint64_t>(k) << 32) | static_cast<std::uint32_t>(fd);
}

// Asks for an operation, which main's loop prepares and submits.
void ask(kind k, int fd) {
    due[(due_first + due_count) % due_capacity] = tag(k, fd);
    ++due_count;
}

// One accept that posts a completion for every connection, until it fails.
void arm_accept(int listener) {
    ask(accepted, listener);
    accept_armed = true;
}

// A receive into whichever provided buffer is free when bytes come.
void arm_receive(int fd) {
    ask(received, fd);
}

// A send of what is left of the client's buffer.
void arm_send(int fd) {
    ask(sent, fd);
}

// Hands a buffer back to the ring, and lets a client that found none try again.
void give_back(std::uint16_t buffer) {
    io_uring_buf_ring_add(buffers_ring, buffers[buffer].data(), buffer_size, buffer,
                          io_uring_buf_ring_mask(buffer_count), 0);
    io_uring_buf_ring_advance(buffers_ring, 1);
    if (waiting_count > 0) arm_receive(waiting[--waiting_count]);
}

// Guard accept-pause: out of descriptors, every accept fails at once; the
// pending connection waits in the queue until a client leaves or a second
// has passed.
void pause_accept(int listener) {
    accept_paused = true;
    if (accept_armed) {
        ask(accept_cancelled, listener);
        accept_armed = false;
    }
    ask(pause_over, listener);
}

void resume_accept(int listener) {
    if (!accept_paused) return;
    accept_paused = false;
    arm_accept(listener);
}

void drop_client(int fd, int listener) {
    close(fd);
    resume_accept(listener);  // a descriptor is free again
}

void on_accepted(const io_uring_cqe& cqe, int listener) {
    if (!(cqe.flags & IORING_CQE_F_MORE)) accept_armed = false;
    if (cqe.res >= 0) {
        starved = false;
        int fd = cqe.res;
        if (fd >= max_fds) {
            close(fd);
        } else {
            clients[fd] = client_state{0, 0, 0};
            arm_receive(fd);
        }
    } else if (!accept_may_retry(-cqe.res)) {
        // Out of descriptors or memory: said once, and tried again later.
        errno = -cqe.res;
        if (!starved) perror("accept error");
        starved = true;
        if (!accept_paused) pause_accept(listener);
        return;
    }
    if (!accept_armed && !accept_paused) arm_accept(listener);
}

void on_received(const io_uring_cqe& cqe, int fd, int listener) {
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (cqe.res > 0 && has_buffer) {
        clients[fd].buffer = buffer;
        clients[fd].from = 0;
        clients[fd].to = static_cast<std::uint16_t>(cqe.res);
        arm_send(fd);
        return;
    }
    if (has_buffer) give_back(buffer);
    if (cqe.res == -ENOBUFS) {
        // Every buffer is out, held by clients that are slow to take their
        // echo: this one tries again when one comes back.
        waiting[waiting_count++] = fd;
    } else if (cqe.res == -EINTR || cqe.res == -EAGAIN) {
        arm_receive(fd);
    } else {
        drop_client(fd, listener);  // the end of its stream, or a reset
    }
}

void on_sent(const io_uring_cqe& cqe, int fd, int listener) {
    client_state& c = clients[fd];
    if (cqe.res == -EINTR || cqe.res == -EAGAIN) {
        arm_send(fd);
        return;
    }
    if (cqe.res <= 0) {
        give_back(c.buffer);
        drop_client(fd, listener);  // the client has gone
        return;
    }
    c.from = static_cast<std::uint16_t>(c.from + cqe.res);
    if (c.from < c.to) {
        arm_send(fd);  // a short send: the rest, from where it stopped
        return;
    }
    give_back(c.buffer);
    arm_receive(fd);
}

void on_completion(const io_uring_cqe& cqe, int listener) {
    const auto k = static_cast<kind>(cqe.user_data >> 32);
    const auto fd = static_cast<int>(static_cast<std::uint32_t>(cqe.user_data));
    switch (k) {
        case accepted:
            on_accepted(cqe, listener);
            break;
        case received:
            on_received(cqe, fd, listener);
            break;
        case sent:
            on_sent(cqe, fd, listener);
            break;
        case pause_over:
            resume_accept(listener);
            break;
        case accept_cancelled:
            break;  // the accept's own completion says it has ended
    }
}

// Handles every completion that has been posted. Returns how many there were.
int reap(int listener) {
    int seen = 0;
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
        on_completion(*cqe, listener);
        ++seen;
    }
    io_uring_cq_advance(&ring, static_cast<unsigned>(seen));
    return seen;
}

// Whether io_uring_enter refused for now: the completion queue is full and
// its overflow could not be flushed (EBUSY), or the kernel lacked memory
// for the requests (EAGAIN).
bool ring_busy(int r) {
    return r == -EBUSY || r == -EAGAIN;
}

// Guard ring-busy: the kernel takes no more submissions until some
// completions are reaped (EBUSY), or until it has memory again (EAGAIN);
// by io_uring_enter(2) the answer is to reap what is there and submit again.
// Without it, the server would end, every client with it. When there was
// nothing to reap, a short wait before the next try: no spin.
void after_refusal(int listener) {
    if (reap(listener) == 0) {
        timespec pause{0, busy_pause_ns};
        nanosleep(&pause, nullptr);
    }
}

// Fills a submission entry with an operation that was asked for.
void prepare(io_uring_sqe* sqe, std::uint64_t op) {
    const auto k = static_cast<kind>(op >> 32);
    const auto fd = static_cast<int>(static_cast<std::uint32_t>(op));
    switch (k) {
        case accepted:
            io_uring_prep_multishot_accept(sqe, fd, nullptr, nullptr, 0);
            break;
        case received:
            io_uring_prep_recv(sqe, fd, nullptr, buffer_size, 0);
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = buffer_group;
            break;
        case sent:
            // MSG_NOSIGNAL: a client that has gone fails the send instead
            // of raising SIGPIPE.
            io_uring_prep_send(sqe, fd, buffers[clients[fd].buffer].data() + clients[fd].from,
                               clients[fd].to - clients[fd].from, MSG_NOSIGNAL);
            break;
        case pause_over:
            io_uring_prep_timeout(sqe, &accept_pause, 0, 0);
            break;
        case accept_cancelled:
            io_uring_prep_cancel64(sqe, tag(accepted, fd), 0);
            break;
    }
    io_uring_sqe_set_data64(sqe, op);
}

// Moves what was asked for into the submission queue, oldest first, as far
// as there is room; the rest stays for the next turn.
void prepare_asked() {
    io_uring_sqe* sqe;
    while (due_count > 0 && (sqe = io_uring_get_sqe(&ring)) != nullptr) {
        prepare(sqe, due[due_first]);
        due_first = (due_first + 1) % due_capacity;
        --due_count;
    }
    if (due_count == 0) due_first = 0;  // the next turn's start: the same few entries stay in use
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
    // A kernel built without io_uring, or one that turns it off
    // (kernel.io_uring_disabled), or a seccomp filter refuses the setup.
    int r = make_ring();
    if (r < 0) {
        errno = -r;
        perror("io_uring not available");
        return 1;
    }
    r = provide_buffers();
    if (r < 0) {
        errno = -r;
        perror("buffer ring error");
        return 1;
    }
    int listener = make_listener(static_cast<int>(port));
    if (listener < 0) return 1;
    arm_accept(listener);

    for (;;) {
        prepare_asked();
        // One call submits everything prepared and waits for a result; when
        // more was asked for than the queue holds, it only submits, and the
        // next turn prepares the rest.
        r = due_count == 0 ? io_uring_submit_and_wait(&ring, 1) : io_uring_submit(&ring);
        if (ring_busy(r)) {
            after_refusal(listener);
            continue;
        }
        if (r < 0) {
            if (r == -EINTR) continue;  // a stop and continue interrupts the wait
            errno = -r;
            perror("io_uring_enter error");
            return 1;
        }
        reap(listener);
    }
}
