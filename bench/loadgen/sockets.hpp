// The load generator's sockets: addresses, connecting, opening many
// connections at the pace of a small backlog, and what the kernel's tables
// say about a port.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "net.hpp"

namespace bench {

using Endpoint = suite::Address;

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

// Writes all of `bytes` on a blocking socket; false on a failure.
bool write_all(int fd, const char* bytes, size_t size);
void set_receive_timeout(int fd, double seconds);

}  // namespace bench
