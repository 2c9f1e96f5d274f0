// The load generator's helpers for bench/run: waiting on a port or a
// server, counting its descriptors, finding out how a server answers, the
// servers of the suite as the registry lists them, and xinetd's
// configuration for a service.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "clients.hpp"
#include "files.hpp"
#include "modes.hpp"
#include "net.hpp"
#include "proc.hpp"
#include "registry.hpp"
#include "xinetd.hpp"

namespace bench {

int run_wait(Options& o) {
    int port = static_cast<int>(o.number("port", 3600));
    bool free = o.number("free", 0) != 0;
    bool unbound = o.number("unbound", 0) != 0;
    bool settled = o.number("settled", 0) != 0;
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    int fds = static_cast<int>(o.number("fds", -1));
    double seconds = o.real("seconds", 10);
    o.check_all_used();
    auto limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // Settled: the kernel holds no open connection on the port, and the server's processes are
    // back to the descriptors they had at start (a reset connection leaves the kernel's tables
    // at once, but the server may not have closed it yet).
    if (settled)
        return suite::eventually(
                   [&] {
                       return server_connections(port) == 0 &&
                              (pid <= 0 || suite::tree_descriptors(pid) <= fds);
                   },
                   limit)
                   ? 0
                   : 1;
    if (unbound) return suite::eventually([&] { return bound_sockets(port) == 0; }, limit) ? 0 : 1;
    return suite::eventually([&] { return suite::is_listening(port) != free; }, limit) ? 0 : 1;
}

int run_descriptors(Options& o) {
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    o.check_all_used();
    std::printf("%d\n", suite::tree_descriptors(pid));
    return 0;
}

int run_processes(Options& o) {
    pid_t pid = static_cast<pid_t>(o.number("pid", 0));
    o.check_all_used();
    if (pid <= 0) fail("processes needs --pid, the server's process");
    std::string line;
    for (pid_t member : suite::process_tree(pid)) line += (line.empty() ? "" : " ") + std::to_string(member);
    std::printf("%s\n", line.c_str());
    return 0;
}

namespace {

// The loopback address of the family the server listens on: IPv4 where it can.
std::string listening_host(int port) {
    bool v4 = false;
    for (const suite::TcpSocket& s : suite::tcp_sockets())
        if (s.local_port == port && s.state == TCP_LISTEN && !s.ipv6) v4 = true;
    return v4 ? "127.0.0.1" : "::1";
}

}  // namespace

// probe: how the server on the port answers, as "HOST KIND REPLY SELF":
// the loopback address it listens on; "echo" when a message comes back to
// its sender only, "relay" when another client gets it too; the bytes that
// come back for one 64-byte message; whether the sender gets its own
// message back.
int run_probe(Options& o) {
    int port = static_cast<int>(o.number("port", 3600));
    o.check_all_used();
    std::string host = listening_host(port);
    Endpoint to = endpoint(host, port);
    int a = connect_within(to, 5), b = connect_within(to, 5);
    if (a < 0 || b < 0) fail_errno("connect " + to.text);
    // A relay sends only to the clients it has taken in; one client at a time leaves the second waiting.
    suite::eventually([&] { return accept_queue(to) == 0; }, std::chrono::milliseconds(500));
    std::string msg = message(64, counted);
    uint64_t bytes[2] = {0, 0}, seen[2] = {0, 0};
    int sent = 0;
    std::vector<char> buf(1 << 16);
    auto start = Clock::now(), first = Clock::time_point{};
    // A relay may take the second client in a little later: the message goes again until
    // somebody has it, and then the answer has a moment to arrive everywhere.
    while (seconds_between(start, Clock::now()) < 5) {
        bool anything = seen[0] + seen[1] > 0;
        if (anything && seconds_between(first, Clock::now()) > 0.15) break;
        if (!anything && sent * 0.2 <= seconds_between(start, Clock::now())) {
            write_all(a, msg.data(), msg.size());
            ++sent;
        }
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        poll(p, 2, 20);
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            ssize_t n = read(p[i].fd, buf.data(), buf.size());
            if (n <= 0) continue;
            bytes[i] += static_cast<uint64_t>(n);
            seen[i] += counted_in(buf.data(), n);
            if (first == Clock::time_point{}) first = Clock::now();
        }
    }
    close(a);
    close(b);
    if (seen[0] + seen[1] == 0) fail("no answer from " + to.text);
    std::printf("%s %s %llu %d\n", host.c_str(), seen[1] > 0 ? "relay" : "echo",
                static_cast<unsigned long long>(bytes[0] / static_cast<uint64_t>(sent)), seen[0] > 0 ? 1 : 0);
    return 0;
}

// programs: the suite's servers, as the registry lists them, one a line:
// "NAME FOLDER START CLIENTS".
int run_programs(Options& o) {
    o.check_all_used();
    for (const suite::ProgramEntry& e : suite::registry())
        if (e.serves())
            std::printf("%s %s %s %s\n", e.name.c_str(), e.folder.c_str(), e.start.c_str(),
                        e.clients.c_str());
    return 0;
}

// xinetd-config: a configuration with one service made from the shipped
// entry, for as many connections at once as the run asks: the stock
// services (--internal ID, xinetd's own) or a program (--server PATH,
// --env NAME=value...).
int run_xinetd_config(Options& o) {
    std::string out = o.text("out", "");
    suite::XinetdConfig config;
    config.log = o.text("log", "/dev/null");
    config.service = o.text("service", "");
    std::string internal = o.text("internal", "");
    std::string env = o.text("env", "");
    config.defaults = {{"instances", "UNLIMITED"},
                       {"per_source", "UNLIMITED"},
                       {"cps", "100000 1"},
                       {"log_on_success", ""},
                       {"log_on_failure", ""}};
    config.settings = {{"port", o.text("port", "7007")},
                       {"user", "root"},
                       {"id", internal.empty() ? config.service : internal}};
    if (!internal.empty())
        config.settings.insert(config.settings.end(), {{"type", "INTERNAL UNLISTED"}, {"server", ""}});
    else
        config.settings.push_back({"server", o.text("server", "")});
    if (!env.empty()) config.settings.push_back({"env", env});
    o.check_all_used();
    if (out.empty() || config.service.empty()) fail("xinetd-config needs --out and --service");
    if (!suite::write_file(out, suite::xinetd_config(config))) fail_errno("write " + out);
    return 0;
}

}  // namespace bench
