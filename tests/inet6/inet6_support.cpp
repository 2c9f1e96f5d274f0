#include "inet6_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

Listener::Listener(int family, int listen_port, bool any) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(listen_port));
        a->sin6_addr = any ? in6addr_any : in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(listen_port));
        a->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        fail("bind port " + std::to_string(listen_port));
    if (listen(fd_, 16) != 0) fail("listen");
}

Listener::~Listener() {
    close(fd_);
}

suite::Connection Listener::accept(suite::Millis limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) throw std::runtime_error("no connection came");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) fail("accept");
    return suite::Connection(c);
}

bool Listener::pending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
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

std::string tcp6_state(int local_port, int remote_port) {
    std::ifstream in("/proc/net/tcp6");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address   st ...", addresses as HEXADDR:HEXPORT
        char local[64] = {}, remote[64] = {}, state[8] = {};
        int slot = 0;
        if (std::sscanf(line.c_str(), "%d: %63s %63s %7s", &slot, local, remote, state) != 4) continue;
        const char* l = std::strrchr(local, ':');
        const char* r = std::strrchr(remote, ':');
        if (l && r && std::strtol(l + 1, nullptr, 16) == local_port &&
            std::strtol(r + 1, nullptr, 16) == remote_port)
            return state;
    }
    return "";
}

int peer_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getpeername");
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void set_descriptor_limit(pid_t pid, int limit) {
    rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    rlimit old{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) fail("prlimit");
    // Raising the soft limit above the old hard one needs the hard one first.
    r.rlim_max = std::max(r.rlim_cur, old.rlim_max);
    if (prlimit(pid, RLIMIT_NOFILE, &r, nullptr) != 0) fail("prlimit");
}

int lowest_free_descriptor(pid_t pid) {
    std::vector<int> open = suite::descriptors(pid);
    int n = 0;
    while (std::find(open.begin(), open.end(), n) != open.end()) ++n;
    return n;
}

}  // namespace inet6
