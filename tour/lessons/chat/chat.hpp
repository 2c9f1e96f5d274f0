// What the lessons of the chat servers share.
#pragma once

#include "lessons/scenes.hpp"

namespace tour {

// Waits until the server has closed the descriptor, and says so.
inline void wait_closed(Transcript& t, Program& server, int fd) {
    bool closed = suite::wait_closed(server.pid(), fd, suite::patience(5s));
    t.sync();
    if (t.check(closed, server.name() + " closes descriptor " + std::to_string(fd), "it stays open"))
        t.event(server.name() + " has closed descriptor " + std::to_string(fd));
}

}  // namespace tour
