// What the tests of the echo servers share beyond the suite's support library.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"
#include "process.hpp"

namespace echo_test {

constexpr std::size_t block_size = 1024;  // one read of a server, one reply block of ricochet

// A string of exactly the literal's bytes, zero bytes included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// The bytes followed by zero bytes up to a whole 1024-byte block.
inline std::string block_of(std::string_view bytes) {
    return suite::padded(bytes, block_size);
}

// Sends the bytes and reads exactly as many back.
std::string round_trip(suite::Connection& client, std::string_view bytes);

// "Read Data 127.0.0.1(PORT) : ", how a logging server starts the lines for this client.
std::string log_prefix(const suite::Connection& client);

// What a client read: the bytes, and whether the server closed (or reset) the connection.
struct Reply {
    std::string data;
    bool closed = false;
};
// Reads until n bytes have come or the connection ends; throws when `limit` passes first.
Reply read_reply(suite::Connection& client, std::size_t n, suite::Millis limit = suite::patience());

// A descriptor, closed at scope end.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_;
};

// "client N", the name of the I-th of clients_sending's clients (N = I + 1),
// and "client N\n", what it sends.
std::string client_name(int i);
std::string client_text(int i);
// Connects `count` clients one after the other, each sending its text at
// once, so that all of them wait for the server together.
std::vector<suite::Connection> clients_sending(int count, int port);

// For a server that cannot serve its first connection: the first client is
// closed without an echo or a log line, the next one is served, and the
// server goes on.
void expect_first_dropped_then_served(suite::Process& server, int port);

// While the server `pid` is stopped, connects to the port, sends `size` bytes
// and resets the connection. When the server goes on, it accepts a connection
// that has already been reset but still holds the data: every write it
// answers with fails, the first with ECONNRESET and the next with EPIPE.
// Returns the client's port.
int reset_with_data_in_flight(pid_t server, int port, std::size_t size);

// Waits until the server has read all that the client sent: the receive
// queue of the server's end of the connection, in /proc/net/tcp, is empty.
// For text that a server answers with nothing.
bool wait_read_by_server(const suite::Connection& client, int server_port);

// Starts a server that takes its port as its first argument (then
// `options.args`) and waits until it listens. Returns why it cannot be
// tried here instead, or "" once it runs: it was not built (carillon,
// without liburing when the build was configured), or io_uring is not
// available to it.
std::string start_on_port(std::optional<suite::Process>& server, const std::string& name, int port,
                          suite::Options options = {});

// The text of a file beside the programs' sources (a service file).
std::string source_file(const std::string& name);

}  // namespace echo_test
