/*
 * Plays the client's side against an echo server and starts the server for a test. Broken setup or
 * I/O throws std::runtime_error, while what a server does wrong is mostly recorded through gtest's
 * macros. The number given to a client goes into both its connection's name and the text it sends,
 * so an error or a mixed-up echo points to one client.
 */
#include "echo_helpers.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "net.hpp"
#include "proc.hpp"

namespace echo_test {

using namespace std::chrono_literals;

std::string round_trip(suite::Connection& client, std::string_view bytes) {
    if (!client.send(bytes)) throw std::runtime_error(client.name() + ": send failed");
    return client.read_exactly(bytes.size());
}

std::string log_prefix(const suite::Connection& client) {
    return "Read Data 127.0.0.1(" + std::to_string(client.local_port()) + ") : ";
}

Reply read_reply(suite::Connection& client, std::size_t n, suite::Millis limit) {
    suite::Received got = client.read_up_to(n, limit);
    // A short read is an error only while the connection is open: with n = 5, "ab" and then the
    // end gives {"ab", true}, but "ab" and then the time limit throws.
    if (got.data.size() < n && !got.eof)
        throw std::runtime_error(client.name() + ": no reply after " + std::to_string(got.data.size()) +
                                 " bytes: \"" + suite::escape(got.data) + "\"");
    return {got.data, got.eof};
}

std::string client_name(int i) {
    return "client " + std::to_string(i + 1);
}

std::string client_text(int i) {
    return client_name(i) + "\n";
}

std::vector<suite::Connection> clients_sending(int count, int port) {
    std::vector<suite::Connection> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(suite::Connection::open(port));
        suite::Connection& client = connections.back().named(client_name(i));
        if (!client.send(client_text(i))) throw std::runtime_error(client.name() + ": send failed");
    }
    return connections;
}

void expect_first_dropped_then_served(suite::Process& server, int port) {
    suite::Connection dropped = suite::Connection::open(port);
    ASSERT_TRUE(dropped.send("lost\n"));
    // 5 is the length of "lost\n", so a full echo would end the read at once and fail the checks
    // below.
    Reply reply = read_reply(dropped, 5);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    suite::Connection served = suite::Connection::open(port);
    EXPECT_EQ(round_trip(served, "kept\n"), "kept\n");
    EXPECT_EQ(server.output().find("lost"), std::string::npos) << suite::escape(server.output());
    EXPECT_TRUE(server.running());
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, a self-move would close the descriptor and leave -1.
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

int reset_with_data_in_flight(pid_t server, int port, std::size_t size) {
    // Declared before the client, so destroyed after it: the server stays stopped through the
    // connect, the send and the reset. The kernel completes the connection from the listen queue
    // meanwhile.
    suite::Suspended stopped(server);
    suite::Connection client = suite::Connection::open(port);
    int client_port = client.local_port();
    if (!client.send(std::string(size, 'r'))) throw std::runtime_error("send failed");
    client.reset();
    return client_port;
}

bool wait_read_by_server(const suite::Connection& client, int server_port) {
    return suite::wait_unread(server_port, client.local_port(), 0);
}

std::string start_on_port(std::optional<suite::Process>& server, const std::string& name, int port,
                          suite::Options options) {
    if (access(suite::program_path(name).c_str(), X_OK) != 0)
        return name + " is not built here: liburing-dev was not installed when the build was configured";
    options.args.insert(options.args.begin(), std::to_string(port));
    server.emplace(name, options);
    // An early exit ends the wait too, so `up` alone does not prove a live server.
    const bool up = suite::eventually([&] { return suite::is_listening(port) || !server->running(); });
    const std::string errors = server->errors();
    // Searching back from position 0 matches only at the very start.
    if (!server->running() && errors.rfind("io_uring not available", 0) == 0)
        return name + " cannot run here: " + errors.substr(0, errors.find('\n'));
    // Any other failed start is a test failure, not a reason to skip, so "" is still returned.
    EXPECT_TRUE(up && server->running()) << suite::escape(errors);
    return "";
}

std::string source_file(const std::string& name) {
    std::ifstream in(std::string(ECHO_SOURCE_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace echo_test
