#include "inet6_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "files.hpp"
#include "proc.hpp"

namespace inet6 {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void use_hosts_file(const std::string& text) {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
    // Private first, so that nothing mounted here reaches the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    // The mount keeps the file alive after the directory has gone.
    suite::TempDir dir("inet6-hosts");
    if (mount(dir.write("hosts", text).c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        fail("bind mount over /etc/hosts");
}

int lowest_free_descriptor(pid_t pid) {
    std::vector<int> open = suite::descriptors(pid);
    int n = 0;
    while (std::find(open.begin(), open.end(), n) != open.end()) ++n;
    return n;
}

}  // namespace inet6
