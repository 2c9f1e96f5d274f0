#include "echo_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "proc.hpp"

namespace echo_test {

using namespace std::chrono_literals;

std::string block_of(std::string_view bytes) {
    std::string block(bytes);
    block.resize(block_size, '\0');
    return block;
}

std::string round_trip(suite::Connection& client, std::string_view bytes) {
    if (!client.send(bytes)) throw std::runtime_error("send failed");
    return client.read_exactly(bytes.size());
}

std::string log_prefix(const suite::Connection& client) {
    return "Read Data 127.0.0.1(" + std::to_string(client.local_port()) + ") : ";
}

Reply read_reply(suite::Connection& client, std::size_t n, suite::Millis limit) {
    const auto deadline = suite::Clock::now() + limit;
    Reply reply;
    char buf[65536];
    while (reply.data.size() < n) {
        auto left = std::chrono::duration_cast<suite::Millis>(deadline - suite::Clock::now()).count();
        pollfd p{client.fd(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0)
            throw std::runtime_error("no reply after " + std::to_string(reply.data.size()) + " bytes: \"" +
                                     suite::escape(reply.data) + "\"");
        ssize_t got = recv(client.fd(), buf, std::min(sizeof buf, n - reply.data.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reply.closed = true;
            break;
        }
        reply.data.append(buf, static_cast<std::size_t>(got));
    }
    return reply;
}

void expect_first_dropped_then_served(suite::Process& server, int port) {
    suite::Connection dropped = suite::Connection::open(port);
    ASSERT_TRUE(dropped.send("lost\n"));
    Reply reply = read_reply(dropped, 5);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    suite::Connection served = suite::Connection::open(port);
    EXPECT_EQ(round_trip(served, "kept\n"), "kept\n");
    EXPECT_EQ(server.output().find("lost"), std::string::npos) << suite::escape(server.output());
    EXPECT_TRUE(server.running());
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

Fd listen_loopback(int family, int port) {
    Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(fd.get(), 16) != 0)
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    return fd;
}

int bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Stopped::Stopped(pid_t pid) : pid_(pid) {
    kill(pid_, SIGSTOP);
    if (!suite::eventually([this] { return suite::process_state(pid_) == 'T'; }))
        throw std::runtime_error("process " + std::to_string(pid_) + " did not stop");
}

Stopped::~Stopped() {
    kill(pid_, SIGCONT);
}

int reset_with_data_in_flight(pid_t server, int port, std::size_t size) {
    Stopped stopped(server);
    suite::Connection client = suite::Connection::open(port);
    int client_port = client.local_port();
    if (!client.send(std::string(size, 'r'))) throw std::runtime_error("send failed");
    client.reset();
    return client_port;
}

bool wait_read_by_server(const suite::Connection& client, int server_port) {
    // "sl local rem st tx_queue:rx_queue ...", addresses and ports in hex.
    auto queued = [&]() -> long {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            auto port_of = [](const std::string& a) {
                return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16);
            };
            if (port_of(local) == server_port && port_of(remote) == client.local_port())
                return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
        return -1;
    };
    return suite::eventually([&] { return queued() == 0; });
}

std::vector<int> listening_ports() {
    std::vector<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A")
                ports.push_back(
                    static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

std::string source_file(const std::string& name) {
    std::ifstream in(std::string(ECHO_SOURCE_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "echo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
    return file;
}

}  // namespace echo_test
