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
    // The server's port in the run as it is and in the run without the
    // guard, for a server that takes one; none: it listens on 3600.
    std::vector<int> ports;
    size_t block = 0;  // each line comes back in a block of this many bytes; 0: as it is
    std::string host = "127.0.0.1";
};

// The scene of one server's SIGPIPE guard.
std::function<void(Run&)> echo_sigpipe(EchoSigpipe how);

}  // namespace tour
