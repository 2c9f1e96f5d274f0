#include "inet6_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "proc.hpp"

namespace inet6 {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

suite::Options arguments(std::vector<std::string> args) {
    suite::Options o;
    o.args = std::move(args);
    return o;
}

std::string frame(const std::string& bytes) {
    std::string f = bytes;
    f.resize(1024, '\0');
    return f;
}

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (suite::run_command(argv, &output) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + output);
    }
}

void add_veth(const std::string& name, const std::string& peer, const std::string& address, bool up) {
    ip({"link", "add", name, "type", "veth", "peer", "name", peer});
    // No link-local address of the kernel's own: it would stay tentative for
    // a while and make the outcome of an attempt depend on time.
    ip({"link", "set", name, "addrgenmode", "none"});
    ip({"link", "set", peer, "addrgenmode", "none"});
    if (up) {
        ip({"link", "set", name, "up"});
        ip({"link", "set", peer, "up"});
    }
    if (!address.empty()) ip({"addr", "add", address + "/64", "dev", name, "nodad"});
}

std::vector<unsigned> interfaces_but_lo() {
    std::vector<unsigned> found;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) fail("if_nameindex");
    for (struct if_nameindex* i = list; i->if_name != nullptr; ++i)
        if (std::strcmp(i->if_name, "lo") != 0) found.push_back(i->if_index);
    if_freenameindex(list);
    return found;
}

void use_hosts_file(const std::string& text) {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
    // Private first, so that nothing mounted here reaches the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    char path[] = "/tmp/inet6-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) fail("mkstemp");
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // The mount keeps the file alive after its name is gone.
    bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    int saved = errno;
    unlink(path);
    errno = saved;
    if (!mounted) fail("bind mount over /etc/hosts");
}

int peer_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getpeername");
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int lowest_free_descriptor(pid_t pid) {
    std::vector<int> open = suite::descriptors(pid);
    int n = 0;
    while (std::find(open.begin(), open.end(), n) != open.end()) ++n;
    return n;
}

}  // namespace inet6
