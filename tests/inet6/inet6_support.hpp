// What the tests of the IPv6 endpoints need beyond the harness: a private
// hosts file, and a few facts about sockets and descriptors.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net.hpp"

namespace inet6 {

using namespace std::chrono_literals;

constexpr int port = 3600;  // free in every test's private namespace

using suite::arguments;

// `bytes` as one frame of the echo pair: the bytes, then zeros up to 1024.
inline std::string frame(const std::string& bytes) {
    return suite::padded(bytes, 1024);
}

// Gives this process (and what it starts) a mount namespace of its own in
// which /etc/hosts holds `text`; the machine's file is untouched.
void use_hosts_file(const std::string& text);

// The lowest descriptor number that the process does not have open.
int lowest_free_descriptor(pid_t pid);

}  // namespace inet6
