// The IPv6 echo pair over ::1, and the prober against an open and a closed port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "isolation.hpp"
#include "lessons/scenes.hpp"

namespace tour {

namespace {

constexpr size_t frame = 1024;

// Sits between a client and a server on ::1, passes every byte on, and shows
// each block on its way, so that the frames themselves can be seen.
class Relay {
public:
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
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listener_, 1) == 0 && pipe2(wake_, O_CLOEXEC) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        if (thread_.joinable()) {
            if (write(wake_[1], "x", 1) < 0) std::perror("relay wake-up");
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }
    std::string from_client() const {
        std::lock_guard g(lock_);
        return from_client_;
    }

private:
    bool wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !p[1].revents;
    }
    void run() {
        if (!wait_readable(listener_)) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const auto at = Clock::now();
        suite::Connection server = suite::Connection::try_open(server_port_, "::1");
        t_.event("the tour takes " + client_ + "'s connection and passes it on to " + server_ + " port " +
                 std::to_string(server_port_));
        sockaddr_in6 peer{};
        socklen_t size = sizeof peer;
        if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
            streams_[0] = stream_name(port_, ntohs(peer.sin6_port));
        record(Fact::accepted, 0, at, "takes " + client_ + "'s connection");
        if (server.fd() >= 0) {
            streams_[1] = stream_name(server_port_, server.local_port());
            record(Fact::connected, 1, at,
                   "connects to " + server_ + " from port " + std::to_string(server.local_port()));
            pass(client, server.fd());
        }
        ::close(client);
    }
    // Moves bytes both ways; the end of one side's stream is passed on as
    // the end of the tour's sending side to the other, and the relay ends
    // when the server's stream ends.
    void pass(int client, int server) {
        char buf[65536];
        bool client_open = true;
        for (;;) {
            pollfd p[3] = {
                {client_open ? client : -1, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                const int from = i == 0 ? client : server, to = i == 0 ? server : client;
                const auto at = Clock::now();
                ssize_t n = recv(from, buf, sizeof buf, 0);
                t_.sync();
                if (n >= 0) record(Fact::received, i, at, "", std::string(buf, static_cast<size_t>(n)));
                if (n <= 0 && i == 0) {
                    t_.event("the tour sees the end of " + client_ + "'s stream and passes it on to " +
                             server_);
                    shutdown(server, SHUT_WR);
                    client_open = false;
                    continue;
                }
                if (n <= 0) {
                    t_.event(server_ + " closes; the tour closes " + client_ + "'s connection too");
                    return;
                }
                std::string bytes(buf, static_cast<size_t>(n));
                if (i == 0) {
                    std::lock_guard g(lock_);
                    from_client_ += bytes;
                }
                t_.event((i == 0 ? client_ + " -> " + server_ : server_ + " -> " + client_) + "  " +
                         block(bytes));
                record(Fact::sent, 1 - i, Clock::now(), "", bytes);
                if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    // What the relay did on its side of a connection, 0 the client's, 1 the server's, for the pictures.
    void record(Fact::Kind kind, int side, Clock::time_point at, const std::string& text,
                const std::string& bytes = "") {
        Fact f{kind, at, Clock::now()};
        f.client = f.who = "the tour";
        f.stream = streams_[side];
        f.upstream = (side == 1) == (kind == Fact::sent);
        const bool end = text.empty() && bytes.empty() && kind == Fact::received;
        f.text = end ? "sees the end of the stream" : text;
        f.bytes = bytes;
        t_.record(std::move(f));
    }

    Transcript& t_;
    int port_;
    std::string streams_[2];  // the client's connection to the relay, the relay's to the server
    int server_port_;
    std::string client_, server_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    mutable std::mutex lock_;
    std::string from_client_;
    std::thread thread_;
};

// Runs knocker once to its end and checks what it printed; its exit status
// tells whether it connected.
void knock(Stage& stage, const std::string& host, int port, const std::string& out, const std::string& err) {
    Transcript& t = stage["knocker"];
    Program knocker(t, stage.settings, "knocker", arguments({host, std::to_string(port)}));
    const bool connects = out.find("ok IPv") != std::string::npos;
    if (!check_exit(t, knocker, suite::exited(connects ? 0 : 1))) return;
    t.check(knocker.process().output() == out, "standard output " + block(out),
            block(knocker.process().output()));
    t.check(knocker.process().errors() == err, "standard error " + block(err),
            block(knocker.process().errors()));
}

// IPv6 is tried once per interface other than lo, so the namespace gets two.
void knock_over_ipv6(Stage& stage) {
    Transcript& t = stage["knocker"];
    std::vector<unsigned> interfaces;
    try {
        suite::add_veth("tour0", "tour1", "", false);
        interfaces = suite::interfaces_but_lo();
    } catch (const std::exception&) {
        interfaces.clear();
    }
    t.sync();
    if (interfaces.empty()) {
        t.event("no interface besides lo here: knocker makes no IPv6 attempt");
        knock(stage, "::1", knocker_open_port, "Connection Failed\n", "");
        return;
    }
    std::string indices;
    for (unsigned i : interfaces) indices += " " + std::to_string(i);
    t.event("the tour adds a pair of interfaces, tour0 and tour1, to its namespace: indices" + indices);
    knock(stage, "::1", knocker_open_port,
          "Connection ID==>" + std::to_string(interfaces[0]) + "\nok IPv6 connect\n", "");
    std::string ids, refusals;
    for (unsigned i : interfaces) {
        ids += "Connection ID==>" + std::to_string(i) + "\n";
        refusals += "Connection failed\n: " + std::string(std::strerror(ECONNREFUSED)) + "\n";
    }
    knock(stage, "::1", knocker_closed_port, ids + "Connection Failed\n", refusals);
    suite::remove_link("tour0");  // before the aside, at which a paced tour may end the scene
    t.aside("one attempt per interface but lo, each with that interface's index as the scope");
}

bool accepts_ipv4_mapped() {
    std::ifstream in("/proc/sys/net/ipv6/bindv6only");
    int only = 1;
    return (in >> only) && only == 0;
}

void canyon_scene(Stage& stage) {
    Transcript& t = stage["canyon"];
    if (!ports_free(stage, t, {canyon_port})) return;
    Program canyon(t, stage.settings, "canyon", arguments({std::to_string(canyon_port)}));
    if (!wait_until_listening(t, canyon, canyon_port)) return;
    Client a(t, "A", canyon_port, "::1");
    t.check(canyon.wait_output("IP VERSION 10 10\n"), "canyon prints \"IP VERSION 10 10\" for A");
    t.aside("10 is AF_INET6: the family of the listener and of the address accept delivered");
    a.send("hello\n");
    a.expect(padded("hello\n", frame));
    t.aside("each piece canyon reads goes back as one frame: the bytes read, then zero bytes up to 1024");

    Client b(t, "B", canyon_port, "::1");
    b.send("me too\n");
    b.expect_nothing(600ms, "canyon serves A; B's connection waits in the backlog");
    a.close();
    t.check(canyon.wait_output("IP VERSION 10 10\n", suite::patience(5s), 2),
            "canyon takes B once A has gone");
    b.expect(padded("me too\n", frame));
    b.close();
    if (accepts_ipv4_mapped()) {
        Client c(t, "C", canyon_port, "127.0.0.1");
        t.check(canyon.wait_output("IP VERSION 10 10\n", suite::patience(5s), 3),
                "canyon takes the IPv4 client C");
        t.aside(
            "an IPv4 client reaches the IPv6 listener as an IPv4-mapped address (::ffff:127.0.0.1), family "
            "10");
        c.send("v4\n");
        c.expect(padded("v4\n", frame));
        c.close();
    }
    end_by_interrupt(t, canyon);
}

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
        t.check(holler.wait_output("-->" + line), "holler prints \"-->" + suite::escape(line) + "\"");
        sent += padded(line, frame);
    }
    t.check(relay.from_client() == sent, "holler sends each line as one frame of 1024 bytes",
            block(relay.from_client()));
    t.sync();
    t.event("holler's standard input ends");
    holler.process().close_input();
    check_exit(t, holler, suite::exited(0));
    t.aside("at the end of its input holler shuts down its sending side and ends once canyon has closed");

    Program nobody(t, stage.settings, "holler", arguments({"::1", std::to_string(holler_closed_port)}));
    t.aside("nothing listens on port " + std::to_string(holler_closed_port));
    check_exit(t, nobody, suite::exited(0));
    t.check(nobody.process().errors() == "connect error:: " + std::string(std::strerror(ECONNREFUSED)) + "\n",
            "\"connect error:\" and the system's text on standard error", block(nobody.process().errors()));
    end_by_interrupt(t, canyon);
}

void knocker_scene(Stage& stage) {
    Transcript& t = stage["knocker"];
    if (!ports_free(stage, t, {knocker_open_port, knocker_closed_port})) return;
    Program canyon(t, stage.settings, "canyon", arguments({std::to_string(knocker_open_port)}));
    if (!wait_until_listening(t, canyon, knocker_open_port)) return;
    t.aside("canyon listens on every address of either family; nothing listens on port " +
            std::to_string(knocker_closed_port));

    knock(stage, "127.0.0.1", knocker_open_port, "ok IPv4connect\n", "");
    t.check(canyon.wait_output("IP VERSION 10 10\n"), "canyon sees knocker's connection");
    t.aside("knocker connects, sends nothing and ends: canyon sees a client that comes and goes");
    knock(stage, "127.0.0.1", knocker_closed_port, "Connection Failed\n", "");
    if (stage.settings.isolated)
        knock_over_ipv6(stage);
    else
        t.aside("(IPv6 needs interfaces besides lo; the tour shows it in a private namespace only)");
    end_by_interrupt(t, canyon);
}

}  // namespace

const std::vector<Scene> inet6_scenes = {
    {{"canyon"}, canyon_scene, 2.0, {{"canyon", {{round_unit("one frame", 0, 0, "read")}, {}}}}},
    {{"holler"}, holler_scene, 2.0, {{"holler", {{round_unit("one turn", 0, 0, "read 0")}, {}}}}},
    {{"knocker"}, knocker_scene, 1.0, {{"knocker", {{other_unit("one probe", Unit::whole)}, {}}}}},
};

}  // namespace tour
