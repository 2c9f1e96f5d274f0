// holler: an IPv6 client; each piece of input goes out as one 1024-byte frame.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>

#include "lessons/inet6/inet6.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// The canyon that holler talks to, through the tour; and where the tour
// plays holler's server in its SIGPIPE guard's runs, each in a network
// namespace of its own.
constexpr int holler_canyon_port = 3604;
constexpr int holler_relay_port = 3605;   // where the tour shows holler's frames on their way
// Has to stay without a listener: the scene's last run of holler relies on its connect being
// refused here.
constexpr int holler_closed_port = 3608;

// Sits between a client and a server on ::1, passes every byte on, and shows
// each block on its way, so that the frames themselves can be seen.
class Relay {
public:
    // Returns with the port already listening, so a client may connect at once, even before the
    // thread reaches accept. The thread starts last, when the members it uses are set, and only if
    // each step worked; otherwise ok() is false and there is nothing to join.
    Relay(Transcript& t, int port, int server_port, std::string client, std::string server)
        : t_(t),
          port_(port),
          server_port_(server_port),
          client_(std::move(client)),
          server_(std::move(server)) {
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The chain stops at the first failure, which leaves later descriptors at -1 for the
        // destructor to pass over.
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listener_, 1) == 0 && pipe2(wake_, O_CLOEXEC) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    // Stops the thread wherever it waits in poll, then joins it before closing anything: a
    // descriptor closed earlier could be reused by another thread while the relay still polls it.
    ~Relay() {
        if (thread_.joinable()) {
            if (write(wake_[1], "x", 1) < 0) std::perror("relay wake-up");
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }
    // Returns a copy taken under the lock, as the relay's thread may be appending at the same
    // moment.
    std::string from_client() const {
        std::lock_guard g(lock_);
        return from_client_;
    }

private:
    // False means stop: either poll failed or the destructor wrote to the pipe, which wins even
    // when fd is ready too. The byte is never read, so the pipe stays readable and a later poll
    // sees the request as well.
    bool wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !p[1].revents;
    }
    void run() {
        // Takes a single client in the relay's lifetime. The connection to the server is opened
        // only after that client has arrived, and when it fails the client is simply closed.
        if (!wait_readable(listener_)) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const auto at = Clock::now();
        suite::Connection server = suite::Connection::try_open(server_port_, "::1");
        t_.event("the tour takes " + client_ + "'s connection and passes it on to " + server_ + " port " +
                 std::to_string(server_port_));
        sockaddr_in6 peer{};
        socklen_t size = sizeof peer;
        // The client's own port, turned to host byte order, tells its connection from others to
        // the same relay port. If the call fails the name stays empty.
        if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
            streams_[0] = stream_name(port_, ntohs(peer.sin6_port));
        record(at, Accepted{streams_[0], "takes " + client_ + "'s connection", ""});
        if (server.fd() >= 0) {
            streams_[1] = stream_name(server_port_, server.local_port());
            record(at,
                   Connected{streams_[1], "", 0,
                             "connects to " + server_ + " from port " + std::to_string(server.local_port())});
            pass(client, server.fd());
        }
        ::close(client);
    }
    // Moves bytes both ways; the end of one side's stream is passed on as
    // the end of the tour's sending side to the other, and the relay ends
    // when the server's stream ends.
    void pass(int client, int server) {
        // A recv may return part of a frame or several at once. The relay counts no frames, it
        // forwards whatever arrived, and from_client_ joins the pieces again.
        char buf[65536];
        bool client_open = true;
        for (;;) {
            // poll skips a negative descriptor. Once the client's stream has ended its entry
            // becomes -1, since an ended stream is readable at every poll and the loop would spin
            // until the server closes.
            pollfd p[3] = {
                {client_open ? client : -1, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[2].revents) return;
            // Index 0 is the client and 1 the server, both here and in streams_, so 1 - i is the
            // side the bytes leave by.
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                const int from = i == 0 ? client : server, to = i == 0 ? server : client;
                const auto at = Clock::now();
                ssize_t n = recv(from, buf, sizeof buf, 0);
                t_.sync();
                if (n >= 0)
                    record(at, Received{streams_[i],
                                        i == 0,
                                        {{at, Clock::now(), std::string(buf, static_cast<size_t>(n))}},
                                        n == 0 ? "sees the end of the stream" : "",
                                        ""});
                // An error on the client's side is treated like the end of its stream. Only the
                // sending half towards the server is shut, so answers still on their way are
                // passed back until the server closes too.
                if (n <= 0 && i == 0) {
                    t_.event("the tour sees the end of " + client_ + "'s stream and passes it on to " +
                             server_);
                    shutdown(server, SHUT_WR);
                    client_open = false;
                    continue;
                }
                // Returning lets run() close the client's connection, and that is how the client
                // learns that the server has finished.
                if (n <= 0) {
                    t_.event(server_ + " closes; the tour closes " + client_ + "'s connection too");
                    return;
                }
                std::string bytes(buf, static_cast<size_t>(n));
                if (i == 0) {
                    // Stored before the bytes are sent on, so once holler has printed an answer,
                    // the frame that caused it is already in from_client_. The scene's comparison
                    // depends on this order.
                    std::lock_guard g(lock_);
                    from_client_ += bytes;
                }
                t_.event((i == 0 ? client_ + " -> " + server_ : server_ + " -> " + client_) + "  " +
                         block(bytes));
                record(Clock::now(), Sent{streams_[1 - i], i == 0, bytes, "", ""});
                // Without MSG_NOSIGNAL a send to a side that has gone would raise SIGPIPE in the
                // tour itself. A short or failed send ends the relay, as the rest of the block
                // would be lost.
                if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    // What the relay did on either side, for the pictures: its lesson's lines tell it.
    void record(Clock::time_point at, What what) {
        Whose tour{"the tour", 0, 0, "the tour"};
        tour.relay = true;
        t_.add(event_of(tour, at, Clock::now(), std::move(what)));
    }

    Transcript& t_;
    int port_;
    std::string streams_[2];  // the client's connection to the relay, the relay's to the server
    int server_port_;
    std::string client_, server_;
    int listener_ = -1;
    // The read end, then the write end, of the pipe that stops the thread.
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    // Guards from_client_ alone; mutable because the const reader has to lock it.
    mutable std::mutex lock_;
    std::string from_client_;
    std::thread thread_;
};

// Start order matters: canyon listens before the relay can connect to it, and the relay listens
// before holler starts.
void holler_scene(Stage& stage) {
    Transcript& t = stage["holler"];
    if (!ports_free(stage, t, {holler_canyon_port, holler_relay_port, holler_closed_port})) return;
    Program canyon(t, stage.settings, "canyon", arguments({std::to_string(holler_canyon_port)}));
    if (!wait_until_listening(t, canyon, holler_canyon_port)) return;
    Relay relay(t, holler_relay_port, holler_canyon_port, "holler", "canyon");
    if (!t.check(relay.ok(), "the tour listens on ::1 port " + std::to_string(holler_relay_port))) return;
    t.aside("holler talks to canyon through the tour's port " + std::to_string(holler_relay_port) +
            ", so that every frame shows on its way");

    suite::Options o = arguments({"::1", std::to_string(holler_relay_port)});
    // A pipe lets the scene hand over one line at a time and choose when the input ends.
    o.input = suite::Options::Input::pipe;
    Program holler(t, stage.settings, "holler", o);
    if (!holler.started()) return;
    canyon.wait_output("IP VERSION 10 10\n");
    const std::vector<std::string> lines = {"hello\n", "how are you?\n"};
    std::string sent;
    for (const auto& line : lines) {
        t.sync();
        t.event("holler's standard input gets " + block(line));
        holler.process().write_input(line);
        // Waiting for each answer keeps the lines apart. Written together, "hello\n" and "how are
        // you?\n" could reach holler in one read and leave as one frame instead of two.
        t.check(holler.wait_output("-->" + line), "holler prints \"-->" + suite::escape(line) + "\"");
        sent += padded(line, frame);
    }
    // Compares the exact bytes, padding included: two lines make 2 * 1024 = 2048 bytes.
    t.check(relay.from_client() == sent, "holler sends each line as one frame of 1024 bytes",
            block(relay.from_client()));
    t.sync();
    t.event("holler's standard input ends");
    // This starts the whole ending: holler shuts its sending side, the relay passes that on,
    // canyon closes, and the relay closes holler's connection.
    holler.process().close_input();
    check_exit(t, holler, suite::exited(0));
    t.aside("at the end of its input holler shuts down its sending side and ends once canyon has closed");

    Program nobody(t, stage.settings, "holler", arguments({"::1", std::to_string(holler_closed_port)}));
    t.aside("nothing listens on port " + std::to_string(holler_closed_port));
    check_exit(t, nobody, suite::exited(0));
    t.check(nobody.process().errors() == "connect error:: " + std::string(std::strerror(ECONNREFUSED)) + "\n",
            "\"connect error:\" and the system's text on standard error", block(nobody.process().errors()));
    t.aside(
        "two colons and status 0, as holler's page has it: its message \"connect error:\" ends in a colon "
        "before perror's \": \", and a failed connect is reported, not counted as a failure of the run");
    end_by_interrupt(t, canyon);
}

// The tour plays holler's server: it answers the first frame, then ends its
// stream and resets while holler waits for input. holler's next frame is a
// write to a connection reset after its end, which fails with EPIPE and
// raises SIGPIPE.
void holler_sigpipe(Run& r) {
    Transcript& t = r.t;
    const int port = holler_canyon_port;
    std::optional<suite::Listener> listener;
    // The listener's constructor reports failure by throwing. The optional lets it be built inside
    // the try block and still be used after it.
    try {
        listener.emplace(AF_INET6, port);
    } catch (const std::exception& e) {
        return (void)t.check(false, "the tour listens on ::1 port " + std::to_string(port), e.what());
    }
    t.event("the tour listens on ::1 port " + std::to_string(port) + ", as holler's server");
    suite::Options o = arguments({"::1", std::to_string(port)});
    o.input = suite::Options::Input::pipe;
    Program holler(t, r.settings, "holler", o);
    if (!holler.started()) return;
    suite::Connection server = listener->accept(suite::patience(5s));
    t.sync();
    t.event("the tour takes holler's connection");
    t.event("holler's standard input gets one\\n");
    holler.process().write_input("one\n");
    // Takes the whole frame off the connection before answering. This local string hides the
    // constant of the same name for the rest of the function.
    const std::string frame = server.read_exactly(1024, suite::patience(5s));
    server.send("one\n");
    t.sync();
    t.event("the tour gets holler's frame of 1024 bytes and answers one\\n");
    waited(t, holler.wait_output("one"), "holler prints the answer");
    expect_ignored(r, holler, SIGPIPE, "SIGPIPE");
    // Read while the connection is up, because the two waits below find holler's socket by this
    // pair of ports.
    const int holler_port = server.remote_port();
    // The order decides which error holler meets. On Linux a reset that arrives in CLOSE_WAIT,
    // after the peer's end, makes the next write fail with EPIPE; without that end it would be
    // ECONNRESET, which raises no signal. Hence the wait for the state before the reset.
    server.shutdown_write();
    waited(t, suite::wait_state(holler_port, port, TCP_CLOSE_WAIT), "holler's socket has the tour's end");
    server.reset();
    t.sync();
    t.event("the tour ends its stream, then resets the connection");
    // Input given before the reset has arrived could still be written without an error, and the
    // run would show nothing.
    waited(t, suite::wait_gone(holler_port, port), "holler's socket takes the reset");
    t.event("holler's standard input gets two\\n");
    holler.process().write_input("two\n");
    t.aside(
        "holler writes the frame for two\\n to a connection reset after its end: the write fails with "
        "EPIPE, which raises SIGPIPE");
    // Stays empty if holler has not ended in time, so it is tested before each use. Only death by
    // SIGPIPE counts as the fault; status 1 with the error line is the guarded ending.
    std::optional<suite::Exit> exit;
    r.seen = ending(holler, suite::patience(5s), exit);
    r.fault = exit && *exit == suite::killed_by(SIGPIPE);
    if (exit && *exit == suite::exited(1) && holler.wait_errors("write error: Broken pipe\n", 0ms))
        r.seen += ", after \"write error: Broken pipe\"";
}

// Its SIGPIPE guard's first run: the tour listens on ::1 as holler's server
// while holler starts, connects and makes the call.
void holler_probe(Probing& p) {
    // Listens before holler starts, so that its connect succeeds, and stays open until made() has
    // returned.
    suite::Listener server(AF_INET6, holler_canyon_port);
    p.start(arguments({"::1", std::to_string(holler_canyon_port)}));
    p.made();
}

}  // namespace

// Registers the scene and the guard during start-up, with holler_probe for the guard's first run
// and holler_sigpipe for the runs that show the outcome. The texts under survives and fails
// describe the two endings that holler_sigpipe tells apart.
const bool declared = declare({
    .scenes =
        {
            {{"holler"}, holler_scene, 2.0, {{"holler", {{round_unit("one turn", 0, 0, "read 0")}, {}}}}},
        },
    .guards =
        {
            skipping_sig_ign(
                SIGPIPE,
                {.program = "holler",
                 .name = "sigpipe",
                 .prevents = "a frame written after the server has closed and reset ends holler with SIGPIPE",
                 .probe = holler_probe,
                 .scene = holler_sigpipe,
                 .survives = "holler says \"write error: Broken pipe\" and ends with status 1",
                 .fails = "holler is killed by signal 13 (SIGPIPE)",
                 .source = "inet6/holler.cpp"}),
        },
    .notes = {
        {"holler:sigpipe",
         {.fault = "the server has closed and reset before holler's next frame",
          .tests = "`HollerEnding.LostConnectionOrFailedTransferEndsWithOneLineAndStatus1`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
