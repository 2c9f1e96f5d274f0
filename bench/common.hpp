// What the load generator's modes share: options, addresses, sockets, clocks
// and the facts about a server's processes that /proc gives.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from `from` to `to`.
double seconds_between(Clock::time_point from, Clock::time_point to);

// --name value pairs after the mode; every mode takes what it knows and
// complains about the rest.
class Options {
public:
    Options(int argc, char** argv, int first);
    std::string text(const std::string& name, const std::string& fallback);
    long number(const std::string& name, long fallback);
    double real(const std::string& name, double fallback);
    void check_all_used() const;  // exits with status 2 on an unknown option

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> used_;
};

// Prints "loadgen: " and the message on standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);
// The same, with the system's text for errno appended.
[[noreturn]] void fail_errno(const std::string& message);

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // host:port, for messages
};

// A numeric IPv4 or IPv6 address and a port; exits on a bad address.
Endpoint endpoint(const std::string& host, int port);

// Starts a nonblocking connect; returns the descriptor (connected or in
// progress) or -1 with errno set.
int start_connect(const Endpoint& to);
// Connects and waits up to `seconds`; returns a blocking descriptor or -1.
int connect_within(const Endpoint& to, double seconds);
// The pending error of a nonblocking connect (0 once it has succeeded).
int connect_error(int fd);

void set_nodelay(int fd, bool on);
void set_nonblocking(int fd, bool on);
// Raises the soft limit on open descriptors to the hard limit.
void raise_descriptor_limit();

// Connections that wait in the accept queue of whatever listens on the
// endpoint's port in this network namespace (its Recv-Q, from /proc/net/tcp).
int accept_queue(const Endpoint& to);
// The server's side of every connection to the port that is not closed yet.
int server_connections(int port);
// Every socket bound to the port, in any state (TIME_WAIT too, which keeps a
// server that sets no SO_REUSEADDR from binding it again).
int bound_sockets(int port);

// Opens `count` connections with at most `pending` of them not yet accepted
// by the server (connecting, or waiting in its accept queue), each given
// `timeout` seconds to connect, reading and dropping whatever the
// server sends meanwhile; returns the connected descriptors (nonblocking).
// Those that failed are counted in `failures`.
std::vector<int> open_paced(const Endpoint& to, int count, int pending, double timeout, int& failures);

// The server's process and all its descendants, from /proc.
std::vector<pid_t> process_tree(pid_t root);
// Proportional set size of the whole tree in KiB (VmRSS where smaps_rollup is missing).
long tree_memory_kib(pid_t root);
// User and system time of each process of the tree, in clock ticks.
std::map<pid_t, uint64_t> tree_cpu_ticks(pid_t root);
int tree_threads(pid_t root);
int tree_descriptors(pid_t root);

// The bytes of a test message: printable, no zero byte, ending in a newline.
std::string message(size_t size, char fill);

}  // namespace bench
