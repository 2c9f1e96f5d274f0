#include "faults_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "proc.hpp"
#include "registry.hpp"

namespace faults {

namespace chaos = suite::chaos;

Server server(const std::string& name) {
    Server s;
    s.name = name;
    const suite::ProgramEntry* e = suite::registry_entry(name);
    if (e != nullptr && e->start == "port-arg") s.args = {std::to_string(s.port)};
    s.one_at_a_time = e != nullptr && e->clients == "one";
    if (name == "parley") s.wire = chaos::Wire::chat_line;
    if (name == "palaver") s.wire = chaos::Wire::chat_frame;
    if (name == "ricochet" || name == "canyon") s.wire = chaos::Wire::echo_block;
    if (name == "canyon") s.host = "::1";
    return s;
}

int server_descriptor(pid_t pid, const suite::Connection& client) {
    for (const suite::TcpSocket& t : suite::tcp_sockets()) {
        if (t.remote_port != client.local_port() || t.local_port != client.remote_port()) continue;
        const auto held = suite::socket_descriptors(pid);
        auto found = held.find(t.inode);
        return found == held.end() ? -1 : found->second;
    }
    return -1;
}

std::string exchange(const Server& s, pid_t pid, suite::Connection& client, std::string_view text,
                     suite::Millis limit, const std::function<bool()>& hopeless) {
    using namespace std::chrono_literals;
    const auto given_up = [&] { return hopeless && hopeless(); };
    std::string expected(text);
    switch (s.wire) {
        case chaos::Wire::echo_text:
            break;
        case chaos::Wire::echo_block:
            expected = suite::padded(text, 1024);
            break;
        case chaos::Wire::chat_line:
        case chaos::Wire::chat_frame: {
            // Its name holds the descriptor the server accepted it on: once it has.
            int fd = -1;
            suite::eventually([&] { return (fd = server_descriptor(pid, client)) >= 0 || given_up(); },
                              limit);
            if (s.wire == chaos::Wire::chat_line) {
                expected = "user name (" + std::to_string(fd) + ") " + expected;
            } else {
                expected = suite::padded("user(" + std::to_string(fd) + ") " + expected, 1048);
            }
            break;
        }
    }
    if (!client.send(text)) return "the send failed";
    // A chat client gets the other clients' messages too: its own must come whole among them.
    const bool chat = s.wire == chaos::Wire::chat_line || s.wire == chaos::Wire::chat_frame;
    std::string got;
    bool ended = false;
    const auto deadline = suite::Clock::now() + limit;
    // Read in slices, so that a hopeless exchange is seen between them; a
    // chat client takes what has come, since its own line may end it.
    const suite::Millis slice = hopeless ? suite::Millis(100ms) : limit;
    while (got.find(expected) == std::string::npos && !ended && suite::Clock::now() < deadline) {
        const size_t want = chat ? expected.size() : expected.size() - got.size();
        const auto wait =
            std::min(slice, std::chrono::duration_cast<suite::Millis>(deadline - suite::Clock::now()));
        const suite::Received r = chat ? client.read_some(want, wait) : client.read_up_to(want, wait);
        got += r.data;
        ended = r.eof;
        if (!chat && got.size() >= expected.size()) break;
        if (r.data.empty() && !ended && given_up()) break;
    }
    if (chat ? got.find(expected) != std::string::npos : got == expected) return "";
    auto shown = [](const std::string& bytes) { return suite::escape(bytes.substr(0, 80)); };
    return "sent \"" + suite::escape(text) + "\", expected \"" + shown(expected) + "\", got \"" + shown(got) +
           "\"" + (ended ? " and the end" : "");
}

long ticks_while_nothing_comes(pid_t pid, suite::Connection& client, suite::Millis window) {
    const long before = suite::cpu_ticks(pid);
    const suite::Received got = client.read_some(1, window);
    const long after = suite::cpu_ticks(pid);
    return got.data.empty() && !got.eof ? after - before : -1;
}

long idle_ticks_per_second() {
    return sysconf(_SC_CLK_TCK) / 5;
}

}  // namespace faults
