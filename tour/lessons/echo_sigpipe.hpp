// The guard that every echo server that ignores SIGPIPE shares, and its
// scene: a client's line and the end of its stream wait while the server
// is stopped, and the client resets; the write that answers the line fails
// with EPIPE and raises SIGPIPE.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stage/without.hpp"

namespace tour {

struct EchoSigpipe {
    // The port the server is given on its command line, the one its own
    // scene uses (each run has a network namespace of its own); 0: it
    // takes none and listens on 3600.
    int port = 0;
    size_t block = 0;  // each line comes back in a block of this many bytes; 0: as it is
    std::string host = "127.0.0.1";
    bool pool = false;  // its workers outlive their clients, and ^C ends it with status 0
    bool activated = false;  // a super-server starts it for each connection, on `port`
    // What the failed write does, as the tour tells it.
    std::string why = "so the write fails with EPIPE, which raises SIGPIPE";
};

// The scene of one server's SIGPIPE guard.
std::function<void(Run&)> echo_sigpipe(EchoSigpipe how);

// The same for a server whose children serve (a process per connection, a
// pool of workers, a super-server's program): the child that serves the
// client is stopped, and how it ends, if it does, strace's log says.
std::function<void(Run&)> echo_child_sigpipe(EchoSigpipe how);

// The guard of a server that also sends with MSG_NOSIGNAL: the harness's
// preload library takes the flag out of every send as well.
Guard without_nosignal(Guard g);

// The descriptor on which the process holds the connection from the client
// at `client_port` to its `port`, found by the socket's inode; -1 for none.
int accepted_on(pid_t server, int port, int client_port);

}  // namespace tour
