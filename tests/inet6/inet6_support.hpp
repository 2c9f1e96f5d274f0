// What the tests of the IPv6 endpoints need beyond the suite's library:
// interfaces in the test's private network namespace and a private hosts file.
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

// The peer's port of a connected socket.
int peer_port(int fd);

// The lowest descriptor number that the process does not have open.
int lowest_free_descriptor(pid_t pid);

}  // namespace inet6
