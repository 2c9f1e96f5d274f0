// knocker: finds out whether a TCP service can be reached, in any address
// family. The resolver turns a host and a service into stream addresses;
// they are tried in the order it returns them until one connects. An IPv6
// address is tried once through each interface but "lo", because the scope
// identifier of a link-local address names the interface to leave by.
// Nothing is sent: a server sees a client that connects and leaves. The
// exit status is the answer, so that `knocker host port && ...` works in a
// script.

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* loopback_name = "lo";  // the interface an IPv6 address is never scoped to

// Tries the IPv6 address of `rec` once through each interface but lo, each
// attempt on a socket of its own; returns the first socket that connects,
// or -1.
int connect_scoped(addrinfo* rec) {
    // The record type and the function share a name, so the type needs its tag.
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) return -1;
    auto* addr = reinterpret_cast<sockaddr_in6*>(rec->ai_addr);
    int connected = -1;
    for (struct if_nameindex* i = interfaces; i->if_name != nullptr && connected == -1; ++i) {
        if (std::strcmp(i->if_name, loopback_name) == 0) continue;
        // A fresh socket each time: connect binds a TCP socket to the
        // interface of a link-local scope, even when it fails, and the kernel
        // then refuses any other scope on it with EINVAL.
        int fd = socket(rec->ai_family, rec->ai_socktype, rec->ai_protocol);
        if (fd == -1) break;
        addr->sin6_scope_id = i->if_index;
        std::printf("Connection ID==>%d\n", static_cast<int>(i->if_index));
        if (connect(fd, rec->ai_addr, rec->ai_addrlen) != -1) {
            std::puts("ok IPv6 connect");
            connected = fd;
        } else {
            std::perror("Connection failed\n");
            close(fd);
        }
    }
    if_freenameindex(interfaces);
    return connected;
}

// Tries the address of `rec` (IPv4, in practice) once, silently; returns
// the connected socket, or -1.
int connect_once(const addrinfo* rec) {
    int fd = socket(rec->ai_family, rec->ai_socktype, rec->ai_protocol);
    if (fd == -1) return -1;
    if (connect(fd, rec->ai_addr, rec->ai_addrlen) == -1) {
        close(fd);
        return -1;
    }
    std::puts("ok IPv4connect");
    return fd;
}

// Walks the resolver's list in its order; returns the connected socket, or
// -1 when no record led to a connection. A record whose socket cannot be
// made is passed over.
int knock(addrinfo* list) {
    for (addrinfo* rec = list; rec != nullptr; rec = rec->ai_next) {
        int fd = rec->ai_family == AF_INET6 ? connect_scoped(rec) : connect_once(rec);
        if (fd != -1) return fd;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : %s [ip] [port]\n", argv[0]);
        return 1;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;
    addrinfo* list = nullptr;
    // A host that does not resolve, or a service that the system's service
    // database does not know, ends the probe without a word.
    if (getaddrinfo(argv[1], argv[2], &hints, &list) != 0) return 1;
    int fd = knock(list);
    freeaddrinfo(list);
    if (fd == -1) {
        std::puts("Connection Failed");
        return 1;
    }
    // The connection stays open until the process ends, which closes it
    // without a byte sent.
    return 0;
}
