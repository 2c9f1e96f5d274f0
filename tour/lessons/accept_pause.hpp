// A guard that several servers share: out of descriptors, accept fails at
// once with a connection still pending, and a server that asked again at
// once would spin; each of them pauses instead. Its scene lets a client in
// (unless the server serves one at a time), then keeps another waiting
// while the server has no descriptor for it, and measures what the server
// spends meanwhile.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "stage/without.hpp"

namespace tour {

struct AcceptPause {
    // The port the server is given on its command line, the one its own
    // scene uses; 0: it takes none and listens on 3600.
    int port = 0;
    bool one_first = true;  // a client is let in first and stays
    std::string host = "127.0.0.1";
    size_t block = 0;  // each line comes back in a block of this many bytes; 0: as it is
    bool chat = false;  // a chat server: what comes back is the line in a message of `block` bytes
    // A server whose accept keeps the descriptor limit it had when it was
    // submitted (io_uring's multishot accept, submitted once), which a limit
    // lowered later does not stop: it starts with this limit, room for what
    // it holds at rest and A. 0: the limit comes down once A is in.
    rlim_t start_limit = 0;
};

std::function<void(Run&)> accept_pause(AcceptPause how);

}  // namespace tour
