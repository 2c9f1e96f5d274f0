// What the lessons of the IPv4 echo servers share.
#pragma once

#include <string>
#include <vector>

#include "files.hpp"
#include "lessons/scenes.hpp"

namespace tour {

inline std::string read_log_line(int port, const std::string& text) {
    return "Read Data 127.0.0.1(" + std::to_string(port) + ") : " + text;
}

// The client sends a line, receives it back and the server logs it with
// the client's address and port.
inline void echo_logged(Transcript& t, Program& server, Client& client, const std::string& line) {
    client.send(line);
    client.expect(line);
    t.check(server.wait_output(read_log_line(client.local_port(), line)),
            server.name() + " logs " + client.name() + "'s address, port and text");
}

inline std::string listing(const std::vector<pid_t>& pids) {
    std::vector<int> numbers(pids.begin(), pids.end());
    return join(numbers, ", ");
}

// The client closes its connection, and the server its descriptor for it.
inline void leaves(Transcript& t, Program& server, Client& client, int fd, const std::string& expected) {
    client.close();
    const bool gone = suite::wait_closed(server.pid(), fd, suite::patience(5s));
    t.sync();
    t.event(server.name() + " has closed descriptor " + std::to_string(fd));
    t.check(gone, expected);
}

}  // namespace tour
