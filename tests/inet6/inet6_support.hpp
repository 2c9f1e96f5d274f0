// What the tests of the IPv6 endpoints need beyond the suite's library: a
// server of their own to watch the wire, interfaces in the test's private
// network namespace and a private hosts file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net.hpp"

namespace inet6 {

using namespace std::chrono_literals;

constexpr int port = 3600;  // free in every test's private namespace

// Options with these command-line arguments and nothing else.
suite::Options arguments(std::vector<std::string> args);

// `bytes` as one frame of the echo pair: the bytes, then zeros up to 1024.
std::string frame(const std::string& bytes);

// A TCP socket listening on the loopback address of `family` (127.0.0.1 or
// ::1) at `port`, or on every address when `any` is set.
class Listener {
public:
    Listener(int family, int listen_port, bool any = false);
    Listener(Listener&&) = delete;
    ~Listener();
    // The next connection, within `limit`; throws when none comes.
    suite::Connection accept(suite::Millis limit = suite::patience());
    // Whether a connection waits to be accepted, right now.
    bool pending() const;

private:
    int fd_ = -1;
};

// Runs `ip` with the arguments; throws with its output when it fails.
void ip(const std::vector<std::string>& args);
// Creates the veth pair `name` and `peer` (up, unless `up` is false). The
// only IPv6 address is the link-local `address` on `name`, if given, added
// without duplicate detection.
void add_veth(const std::string& name, const std::string& peer, const std::string& address = "",
              bool up = true);
// The indexes of the interfaces other than lo, in if_nameindex order.
std::vector<unsigned> interfaces_but_lo();

// Gives this process (and what it starts) a mount namespace of its own in
// which /etc/hosts holds `text`; the machine's file is untouched.
void use_hosts_file(const std::string& text);

// The state of the TCP connection between these ports (local first) in
// /proc/net/tcp6, as the table writes it ("01" established, "08" close
// wait), or "" when there is none: a reset socket leaves the table.
std::string tcp6_state(int local_port, int remote_port);
constexpr const char* close_wait = "08";

// The peer's port of a connected socket.
int peer_port(int fd);

// Sets the descriptor limit of a running process.
void set_descriptor_limit(pid_t pid, int limit);
// The lowest descriptor number that the process does not have open.
int lowest_free_descriptor(pid_t pid);

}  // namespace inet6
