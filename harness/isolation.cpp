/*
 * Moves the calling thread into a new network namespace, which the threads and processes it starts
 * later inherit, and sets up interfaces there. A new namespace begins with lo down, so both entry
 * functions raise it right after unshare. Only isolate_network records its success, in the flag
 * that isolated() returns. Veth pairs are made by running ip, while lo is raised with ioctl and
 * needs no outside tool.
 */
#include "isolation.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "files.hpp"
#include "net.hpp"
#include "process.hpp"

namespace suite {

namespace {

bool in_private_namespace = false;

bool enter_namespaces() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    // Without privilege, a user namespace of our own grants it: map ourselves
    // to root inside, as unshare --map-root-user does.
    uid_t uid = getuid();
    // Both ids are read before unshare: inside the new user namespace they are unmapped until the
    // maps are written, and would read as the overflow id.
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The kernel refuses an unprivileged write to gid_map until setgroups is denied, so this goes
    // first; its own result is not needed, as the gid_map write then fails.
    write_file("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and how many: "0 1000 1" makes user 1000 root
    // inside and maps nobody else.
    return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// Runs `ip` with the arguments; throws with its output when it fails.
void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (run_command(argv, &output) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + output);
    }
}

}  // namespace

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

bool remove_link(const std::string& name) {
    return run_command({"ip", "link", "del", name}) == 0;
}

std::vector<unsigned> interfaces_but_lo() {
    std::vector<unsigned> found;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) throw std::runtime_error(std::string("if_nameindex: ") + std::strerror(errno));
    // The array ends with an entry whose name is null, not with a count.
    for (struct if_nameindex* i = list; i->if_name != nullptr; ++i)
        if (std::strcmp(i->if_name, "lo") != 0) found.push_back(i->if_index);
    if_freenameindex(list);
    return found;
}

bool bring_loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // The flags just read are kept and two are added; if reading them failed, ok is false and
    // nothing is written back.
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

bool isolate_thread_network() {
    // There is no fallback to a user namespace as in enter_namespaces: the kernel refuses
    // CLONE_NEWUSER to a process with several threads.
    return unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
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
