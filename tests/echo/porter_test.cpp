// porter: the echo service a super-server starts for each connection, with
// the connection as descriptor 0. The tests hand it a connection the way a
// super-server does (on descriptors 0, 1 and 2), and then run it under real
// super-servers: xinetd, and systemd's socket activation.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "echo_helpers.hpp"
#include "files.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "xinetd.hpp"

namespace {

using echo_test::bytes;
using echo_test::Fd;
using echo_test::round_trip;
using suite::Connection;
using suite::Options;
using suite::Process;

// Starts porter with `fd` as descriptor 0 and its standard output on the terminal.
Options started_on(int fd) {
    Options options;
    options.input = Options::Input::descriptor;
    options.input_fd = fd;
    return options;
}

// Starts porter as a super-server starts a service: the connection on
// descriptors 0, 1 and 2.
Options handed(int connection) {
    Options options = started_on(connection);
    options.input_on_stdio = true;
    return options;
}

struct Kind {
    const char* name;
    int family;  // AF_UNIX: a socket pair; AF_INET, AF_INET6: a TCP connection on loopback
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

const Kind kinds[] = {{"tcp_ipv4", AF_INET}, {"tcp_ipv6", AF_INET6}, {"local_socket_pair", AF_UNIX}};

// A connection: the service's end, for porter, and the client's end.
struct Pair {
    Fd service;
    Connection client;
};

Pair connected(int family) {
    if (family == AF_UNIX) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        return {Fd(ends[0]), Connection(ends[1])};
    }
    suite::Listener listener(family);
    Connection client = Connection::open(listener.port(), family == AF_INET6 ? "::1" : "127.0.0.1");
    Fd service(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (service.get() < 0) throw std::runtime_error("accept");
    return {std::move(service), std::move(client)};
}

class PorterOn : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        Pair pair = connected(GetParam().family);
        porter_.emplace("porter", handed(pair.service.get()));
        client = std::move(pair.client);
        // Only porter holds the service's end now: its end is the connection's end.
    }
    Process& porter() { return *porter_; }

    Connection client;

private:
    std::optional<Process> porter_;
};

TEST_P(PorterOn, EchoesEachTextWithItsOwnLength) {
    EXPECT_EQ(round_trip(client, "hello\n"), "hello\n");
    ASSERT_TRUE(client.send(bytes("ab\0cd\n")));
    EXPECT_EQ(client.read_exactly(2), "ab");
    // Nothing after the zero byte comes back: the next text follows at once.
    EXPECT_EQ(round_trip(client, "next\n"), "next\n");
    EXPECT_TRUE(porter().running());
}

TEST_P(PorterOn, ABurstLongerThanOneReadComesBackWhole) {
    // 1023 bytes a read: this takes three reads and three writes.
    const std::string burst(3000, 'y');
    EXPECT_EQ(round_trip(client, burst), burst);
    EXPECT_TRUE(porter().running());
}

TEST_P(PorterOn, TextThatBeginsWithAZeroByteEndsItWithStatus1) {
    ASSERT_TRUE(client.send(bytes("\0abc\n")));
    EXPECT_EQ(porter().wait_exit(), suite::exited(1));
    suite::Received rest = client.read_to_end();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.data, "");
}

TEST_P(PorterOn, TheClientsCloseEndsItWithStatus1) {
    EXPECT_EQ(round_trip(client, "bye\n"), "bye\n");
    client.shutdown_write();
    EXPECT_EQ(porter().wait_exit(), suite::exited(1));
    suite::Received rest = client.read_to_end();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.data, "") << "porter prints nothing to its client";
}

TEST_P(PorterOn, AClientThatGoesAwayWithDataInFlightEndsItWithStatus1) {
    ASSERT_TRUE(client.send(std::string(8000, 'z')));
    client.reset();
    EXPECT_EQ(porter().wait_exit(), suite::exited(1));
}

INSTANTIATE_TEST_SUITE_P(Porter, PorterOn, testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Porter, AWriteToAClientThatHasGoneEndsItWithStatus1NotWithASignal) {
    Pair pair = connected(AF_UNIX);
    ASSERT_TRUE(pair.client.send(std::string(3000, 'w')));
    pair.client.close();
    // The data is still there to read; the first write fails with EPIPE.
    Process porter("porter", handed(pair.service.get()));
    EXPECT_EQ(porter.wait_exit(), suite::exited(1));
}

// Descriptor 0 that is not a connected socket; `unread` is where the test
// can see that porter read nothing (or -1).
struct NotConnected {
    Fd given;
    Fd unread;
    Fd other;  // the far end of a pipe or terminal, kept open
};

struct StartCase {
    const char* name;
    NotConnected (*make)();
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

NotConnected regular_file() {
    // The file goes with the directory; the descriptor keeps it.
    suite::TempDir dir("porter-input");
    int fd = open(dir.write("input", "untouched").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("file");
    // porter's descriptor 0 shares this file offset.
    return {Fd(fd), Fd(dup(fd)), Fd()};
}

NotConnected pipe_with_data() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || write(ends[1], "untouched", 9) != 9) throw std::runtime_error("pipe");
    return {Fd(ends[0]), Fd(dup(ends[0])), Fd(ends[1])};
}

NotConnected terminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return {Fd(slave), Fd(), Fd(master)};
}

NotConnected socket_of(bool listening) {
    Fd fd(listening ? suite::Listener(AF_INET).release() : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return {std::move(fd), Fd(), Fd()};
}

const StartCase start_cases[] = {
    {"dev_null",
     [] {
         return NotConnected{Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)), Fd(), Fd()};
     }},
    {"regular_file", regular_file},
    {"pipe", pipe_with_data},
    {"terminal", terminal},
    {"unconnected_socket", [] { return socket_of(false); }},
    {"listening_socket", [] { return socket_of(true); }},
};

class PorterStartedOn : public testing::TestWithParam<StartCase> {};

TEST_P(PorterStartedOn, ADescriptor0WithoutAPeerIsASocketOpenFailure) {
    NotConnected input = GetParam().make();
    ASSERT_GE(input.given.get(), 0);
    Process porter("porter", started_on(input.given.get()));
    EXPECT_EQ(porter.wait_exit(), suite::exited(1));
    EXPECT_EQ(porter.output(), "Socket Open Failure!!!\n");
    EXPECT_EQ(porter.errors(), "");
    if (input.unread.get() >= 0) {
        char got[16] = {};
        EXPECT_EQ(read(input.unread.get(), got, sizeof got), 9);
        EXPECT_STREQ(got, "untouched") << "porter read from it";
    }
}

INSTANTIATE_TEST_SUITE_P(Porter, PorterStartedOn, testing::ValuesIn(start_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The real user of a process.
uid_t uid_of(pid_t pid) {
    const std::string uids = suite::status_field(pid, "Uid");
    return uids.empty() ? static_cast<uid_t>(-1) : static_cast<uid_t>(std::stoul(uids));
}

// Whether the user can reach and run the program: a build tree under /root,
// for one, is closed to nobody.
bool can_run(const passwd& user, const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(2);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The user xinetd runs porter as: nobody, as the shipped entry says, where
// the test is root and nobody can run the built program; otherwise the
// test's own user. With the user ID the test sees porter run as.
std::pair<std::string, uid_t> service_user() {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody && can_run(*nobody, suite::program_path("porter")))
        return {"nobody", nobody->pw_uid};
    return {suite::xinetd_user(), geteuid()};
}

// Several clients at once, each with a porter of its own under the
// super-server, then more one after the other.
void expect_clients_served(pid_t super_server, int port, uid_t user) {
    std::vector<Connection> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connection::open(port));
        std::string text = "client " + std::to_string(i) + "\n";
        EXPECT_EQ(round_trip(clients.back(), text), text);
    }
    std::vector<pid_t> services = suite::children(super_server);
    EXPECT_EQ(services.size(), 3U);
    for (pid_t service : services) EXPECT_EQ(uid_of(service), user);
    for (Connection& c : clients) EXPECT_EQ(round_trip(c, "again\n"), "again\n");
    for (Connection& c : clients) {
        c.shutdown_write();
        EXPECT_TRUE(c.read_to_end().eof);
    }
    for (char c = 'a'; c < 'f'; ++c) {
        Connection one = Connection::open(port);
        const std::string text(2000, c);
        EXPECT_EQ(round_trip(one, text), text);
    }
    EXPECT_TRUE(suite::eventually([&] { return suite::children(super_server).empty(); }));
}

TEST(Porter, ServesItsClientsUnderXinetdWithTheShippedServiceEntry) {
    const std::string xinetd = suite::find_tool("xinetd");
    ASSERT_NE(xinetd, "") << "xinetd is not installed: apt-get install xinetd";
    suite::TempDir dir;
    const auto [user, uid] = service_user();
    const std::string entry = suite::shipped_xinetd_entry();
    ASSERT_EQ(suite::setting(entry, "user"), "nobody");
    const int port = std::stoi(suite::setting(entry, "port"));
    // The shipped entry, with the built program and a user who can run it.
    suite::XinetdConfig shipped;
    shipped.log = dir.path() + "/xinetd.log";
    shipped.settings = {{"server", suite::program_path("porter")}, {"user", user}};
    const std::string config = dir.write("xinetd.conf", suite::xinetd_config(shipped));

    // In the foreground; what it says goes to the log.
    const std::string& log = shipped.log;
    Options options;
    options.args = {"-dontfork", "-stayalive", "-f", config, "-pidfile", dir.path() + "/xinetd.pid",
                    "-filelog",  log};
    Process super_server = Process::start_path(xinetd, suite::xinetd_options(options));
    ASSERT_TRUE(suite::wait_listening(port)) << suite::read_file(log) << super_server.errors();
    expect_clients_served(super_server.pid(), port, uid);
}

TEST(Porter, ServesItsClientsUnderSystemdSocketActivationAsTheShippedUnitsSay) {
    const std::string activate = suite::find_tool("systemd-socket-activate");
    ASSERT_NE(activate, "") << "systemd-socket-activate is not installed: apt-get install systemd";
    suite::TempDir dir;
    const std::string socket_unit = echo_test::source_file("porter.socket");
    const std::string service_unit = suite::with_setting(echo_test::source_file("porter@.service"), "ExecStart",
                                                  suite::program_path("porter"), "=");
    std::string report;
    EXPECT_EQ(suite::run_command({"systemd-analyze", "verify", dir.write("porter.socket", socket_unit),
                                  dir.write("porter@.service", service_unit)},
                                 &report),
              0)
        << report;
    // What the units ask of systemd is what systemd-socket-activate does
    // with --inetd (the connection as standard input and output) and -a (one
    // instance per connection).
    EXPECT_EQ(suite::setting(socket_unit, "Accept"), "yes");
    EXPECT_EQ(suite::setting(service_unit, "StandardInput"), "socket");
    EXPECT_EQ(suite::setting(service_unit, "DynamicUser"), "yes");
    const std::string listen = suite::setting(socket_unit, "ListenStream");
    ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0U) << listen;
    const int port = std::stoi(listen.substr(listen.find(':') + 1));

    Options options;
    options.args = {"--inetd", "-a", "-l", listen, suite::program_path("porter")};
    Process super_server = Process::start_path(activate, options);
    ASSERT_TRUE(suite::wait_listening(port)) << super_server.errors();
    expect_clients_served(super_server.pid(), port, geteuid());
}

}  // namespace
