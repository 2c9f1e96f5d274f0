#include "isolation.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "net.hpp"

namespace suite {

namespace {

bool in_private_namespace = false;

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

bool enter_namespaces() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    // Without privilege, a user namespace of our own grants it: map ourselves
    // to root inside, as unshare --map-root-user does.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

}  // namespace

bool bring_loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

bool isolate_network() {
    if (!enter_namespaces()) {
        std::fprintf(stderr,
                     "note: no private network namespace here (%s); tests use this machine's loopback\n",
                     std::strerror(errno));
        return false;
    }
    if (!bring_loopback_up()) {
        std::fprintf(stderr, "note: cannot bring lo up in the private namespace: %s\n", std::strerror(errno));
        return false;
    }
    in_private_namespace = true;
    return true;
}

bool isolated() {
    return in_private_namespace;
}

std::string port_in_use(int port) {
    if (!is_listening(port)) return {};
    return "port " + std::to_string(port) +
           " is already taken by another program on this machine; stop it, or run where a private "
           "network namespace is allowed";
}

}  // namespace suite
