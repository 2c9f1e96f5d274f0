// porter: an echo service started by a super-server, one process per connection.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "lessons/echo/echo.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"
#include "xinetd.hpp"

namespace tour {

namespace {

// Its scene's, under xinetd, and its guards' under the socket activator,
// each run in a network namespace of its own.
constexpr int porter_port = 3602;

// The lines that another program writes to a file, moved into the transcript as they come.
class FileFollower {
public:
    FileFollower(Transcript& t, std::string path, std::string label)
        : t_(t), path_(std::move(path)), label_(std::move(label)) {}
    // Waits until the file holds `text` `count` times, logging every new line.
    bool wait_for(const std::string& text, int count = 1) {
        return suite::eventually(
            [&] {
                drain();
                int n = 0;
                for (auto at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
                return n >= count;
            },
            suite::patience(5s));
    }

private:
    void drain() {
        std::ifstream in(path_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto end = all.rfind('\n');
        if (end == std::string::npos || end + 1 <= seen_.size()) return;
        std::string fresh = all.substr(seen_.size(), end + 1 - seen_.size());
        seen_ += fresh;
        t_.sync();
        for (size_t from = 0, to; (to = fresh.find('\n', from)) != std::string::npos; from = to + 1)
            t_.event(label_ + ": " + show(fresh.substr(from, to - from)));
    }

    Transcript& t_;
    std::string path_, label_;
    std::string seen_;
};

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

void porter_scene(Stage& stage) {
    Transcript& t = stage["porter"];
    Program by_hand(t, stage.settings, "porter");
    t.aside("started by hand, its descriptor 0 is /dev/null, not a connection");
    t.check(by_hand.wait_output("Socket Open Failure!!!\n"), "porter prints \"Socket Open Failure!!!\"");
    check_exit(t, by_hand, suite::exited(1));
    if (stage.settings.xinetd.empty()) return t.skip("no super-server here to start porter (install xinetd)");
    if (!stage.settings.isolated)
        return t.skip("no private network namespace here, and the tour starts xinetd only inside one");

    std::optional<suite::TempDir> made;
    try {
        made.emplace("tour-porter");
    } catch (const std::exception& e) {
        return (void)t.check(false, "a temporary directory", e.what());
    }
    const std::string dir = made->path();
    suite::XinetdConfig config;
    config.log = dir + "/log";
    config.defaults = {{"log_on_success", "PID HOST EXIT"}, {"log_on_failure", "HOST"}};
    config.settings = {{"port", std::to_string(porter_port)},
                       {"user", suite::xinetd_user()},
                       {"server", stage.settings.bin_dir + "/porter"}};
    if (!suite::write_file(dir + "/xinetd.conf", suite::xinetd_config(config)))
        return (void)t.check(false, "xinetd's configuration written", std::strerror(errno));
    {
        Program xinetd(t, stage.settings, "xinetd",
                       suite::xinetd_options(
                           arguments({"-dontfork", "-f", dir + "/xinetd.conf", "-pidfile", dir + "/pid"})),
                       stage.settings.xinetd);
        t.aside("a private configuration: service porter, stream, nowait, on 127.0.0.1 port " +
                std::to_string(porter_port));
        FileFollower log(t, dir + "/log", "xinetd log");
        if (!wait_until_listening(t, xinetd, porter_port)) {  // what xinetd was doing, if it never listens
            log.wait_for("\n", 1);
            t.event("xinetd's main thread is in system call " +
                    read_first_line("/proc/" + std::to_string(xinetd.pid()) + "/syscall"));
        } else {
            Client a(t, "A", porter_port);
            Client b(t, "B", porter_port);
            log.wait_for("START: porter", 2);
            const auto kids = suite::children(xinetd.pid());
            std::string names;
            for (pid_t k : kids)
                names += (names.empty() ? "" : ", ") + std::to_string(k) + " " + suite::process_name(k);
            t.event("xinetd's children: " + names);
            t.aside(
                "xinetd accepted each connection and started one porter with it as descriptors 0, 1 and 2");
            a.send("hello\n");
            a.expect("hello\n");
            b.send(std::string(1500, 'x'));
            b.expect(std::string(1500, 'x'));
            t.aside(
                "porter reads at most 1023 bytes at a time: B's 1500 bytes took two reads and two writes");
            a.close();
            t.check(log.wait_for("EXIT: porter status=1"), "A's porter ends with exit status 1");
            b.close();
            t.check(log.wait_for("EXIT: porter status=1", 2), "B's porter ends with exit status 1");
            t.aside("porter ends with 1 on every path, also when its client simply closes");
        }
        t.sync();
        t.event("the tour stops xinetd (SIGTERM)");
        xinetd.process().stop();
        xinetd.wait_exit();
    }
}

// Its SIGPIPE guard's first run: the super-server starts porter for a
// client that connects and resets.
void porter_probe(Probing& p) {
    probe_client(p, p.start(super_server_options(p.settings, "porter", porter_port), super_server()), porter_port);
}

// Under a super-server, A sends lines of 1024 bytes, one at a time, each
// waiting for its echo: porter reads 1023 bytes and writes them, then the
// last byte, a short write that Nagle's algorithm holds until A
// acknowledges the first, which A, sending nothing meanwhile, delays.
void porter_nodelay(Run& r) {
    Transcript& t = r.t;
    constexpr int lines = 10;
    const int port = porter_port;
    if (super_server().empty())
        return (void)t.check(false, "systemd-socket-activate, which starts porter (apt-get install systemd)");
    Program server(t, r.settings, "systemd-socket-activate", super_server_options(r.settings, "porter", port),
                   super_server());
    if (!wait_until_listening(t, server, port)) return;
    suite::Connection a = suite::Connection::open(port);
    const std::string line = std::string(1023, 'x') + "\n";
    std::vector<double> ms;
    for (int i = 0; i < lines; ++i) {
        const auto sent = Clock::now();
        if (!a.send(line) || a.read_up_to(line.size(), suite::patience(2s)).data != line) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    if (!t.check(ms.size() == lines, "every line comes back whole within 2 s")) return;
    std::sort(ms.begin(), ms.end());
    int held = 0;  // over 20 ms, which only a delayed acknowledgement (40 ms) takes on the loopback
    for (double m : ms) held += m > 20.0 ? 1 : 0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "A sent %d lines of 1024 bytes, one at a time: each echo in a median %.2f ms, the slowest "
                  "%.2f ms; %d over 20 ms",
                  lines, ms[ms.size() / 2], ms.back(), held);
    t.sync();
    t.event(text);
    r.seen = text;
    r.fault = held >= 3;
    if (r.fault)
        t.aside("porter's second, one-byte write waited for A's acknowledgement of the first, which A delays");
    a.close();
    end_by_interrupt(t, server);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    // The super-server's trace holds the whole connection: its accept and
    // fork, the exec of the service and the service's own calls. Its own
    // start-up is summed up in a line.
    {{"porter"},
     porter_scene,
     2.0,
     {{"xinetd",
       {{startup_unit("listen"), other_unit("one connection under xinetd", Unit::connection),
         round_unit("one echoed line", 1, 0, "read 0")},
        {}}}}},
    },
    .guards = {
        skipping_sig_ign(
            SIGPIPE,
            {.program = "porter",
             .name = "sigpipe",
             .prevents = "a write to a client that has gone ends porter by a signal instead of with status 1",
             .probe = porter_probe,
             .fate_traced = true,
             .scene = echo_child_sigpipe({.port = porter_port, .activated = true}),
             .survives = "porter's write fails, and it ends with status 1",
             .fails = "porter is killed by SIGPIPE",
             .source = "echo/porter.cpp"}),
        {.program = "porter",
         .name = "nodelay",
         .prevents = "the second, short write of a 1024-byte line waits up to 40 ms",
         .way = Way::preload,
         .how = "the benchmark's preload library, given to the super-server and so to porter, keeps Nagle's "
                "algorithm on descriptor 0 and passes over porter's setsockopt",
         .preload = {"BENCH_NODELAY=0"},
         .library = "bench_nodelay.so",
         .scene = porter_nodelay,
         .survives = "every 1024-byte line comes back at once",
         .fails = "lines of 1024 bytes come back late, their last byte held",
         .source = "echo/porter.cpp"},
    },
    .notes = {
        {"porter:sigpipe",
         {.fault = "a client has gone before porter writes",
          .tests = "`Porter.AWriteToAClientThatHasGoneEndsItWithStatus1NotWithASignal`"}},
        {"porter:nodelay",
         {.fault = "a 1024-byte line takes two reads",
          .tests = "none"}},
    },
    .file = __FILE__,
});

}  // namespace tour
