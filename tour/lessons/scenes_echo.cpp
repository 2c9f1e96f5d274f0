// The IPv4 echo servers, each with two clients at once or more.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "files.hpp"
#include "proc.hpp"
#include "lessons/scenes.hpp"
#include "views/syscalls.hpp"
#include "xinetd.hpp"

namespace tour {

namespace {

// ricochet answers with this many bytes whatever the length of the line, so the expected echoes
// are padded to it.
constexpr size_t ricochet_block = 1024;

// The lines that another program writes to a file, moved into the transcript as they come.
class FileFollower {
public:
    // Nothing is opened here: the file may appear later, once the other program has started
    // writing. The transcript is held by reference and must outlive the follower.
    FileFollower(Transcript& t, std::string path, std::string label)
        : t_(t), path_(std::move(path)), label_(std::move(label)) {}
    // Waits until the file holds `text` `count` times, logging every new line.
    bool wait_for(const std::string& text, int count = 1) {
        // The count runs over everything seen since the start of the file, not since the last
        // call. To wait for a second "EXIT" after a first one, pass 2.
        return suite::eventually(
            [&] {
                // Each poll takes in the new lines first, so they reach the transcript even when
                // the text waited for does not come.
                drain();
                int n = 0;
                for (auto at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
                return n >= count;
            },
            suite::patience(5s));
    }

private:
    void drain() {
        // The file is opened and read afresh at each poll. While it does not exist the read gives
        // an empty string, and the next test returns.
        std::ifstream in(path_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Takes whole lines only. From "one\ntw" the first four characters are used, and "tw"
        // waits until its newline has been written.
        auto end = all.rfind('\n');
        if (end == std::string::npos || end + 1 <= seen_.size()) return;
        // What lies between the part already seen and the last newline; this relies on the file
        // growing at its end and not being rewritten.
        std::string fresh = all.substr(seen_.size(), end + 1 - seen_.size());
        seen_ += fresh;
        t_.sync();
        // fresh ends in a newline, so the loop leaves no remainder. The newline itself is cut from
        // the event.
        for (size_t from = 0, to; (to = fresh.find('\n', from)) != std::string::npos; from = to + 1)
            t_.event(label_ + ": " + show(fresh.substr(from, to - from)));
    }

    Transcript& t_;
    std::string path_, label_;
    // The part of the file already logged. It is empty or ends in a newline, and its length is the
    // offset at which the next drain goes on.
    std::string seen_;
};

std::string read_log_line(int port, const std::string& text) {
    return "Read Data 127.0.0.1(" + std::to_string(port) + ") : " + text;
}

// The client sends a line, receives it back and the server logs it with
// the client's address and port.
void echo_logged(Transcript& t, Program& server, Client& client, const std::string& line) {
    client.send(line);
    client.expect(line);
    // The client's local port is in the expected line, so another client's log entry with the same
    // text cannot satisfy the wait.
    t.check(server.wait_output(read_log_line(client.local_port(), line)),
            server.name() + " logs " + client.name() + "'s address, port and text");
}

std::string listing(const std::vector<pid_t>& pids) {
    std::vector<int> numbers(pids.begin(), pids.end());
    return join(numbers, ", ");
}

// Gives an empty string when the file cannot be read, as when the process has just ended.
std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

void ricochet_scene(Stage& stage) {
    Transcript& t = stage["ricochet"];
    if (!ports_free(stage, t, {ricochet_port})) return;
    Program ricochet(t, stage.settings, "ricochet", arguments({std::to_string(ricochet_port)}));
    if (!wait_until_listening(t, ricochet, ricochet_port)) return;
    Client a(t, "A", ricochet_port);
    Client b(t, "B", ricochet_port);

    a.send("hello\n");
    a.expect(padded("hello\n", ricochet_block));
    t.check(ricochet.wait_output("Read Data hello\n"), "ricochet prints \"Read Data hello\"");
    // B's text is shorter than A's on purpose: with a buffer that was not cleared, the "o\n" that
    // ends "hello\n" would follow "abc\n" in B's block.
    b.send("abc\n");
    b.expect(padded("abc\n", ricochet_block));
    t.check(ricochet.wait_output("Read Data abc\n"), "ricochet prints \"Read Data abc\"");
    t.aside("every read is answered with the whole 1024-byte buffer, zeroed before each read,");
    t.aside("so B's block holds nothing of A's");

    // Traced, ricochet stops for strace at every call: the processor goes to the two of them.
    const pid_t tracer = tracer_of(ricochet.pid());
    // Processor time counts up from the start of a process, so one reading says little; the
    // difference of two, a second apart, is the use in between.
    auto busy_seconds = [&] { return cpu_seconds(ricochet.pid()) + (tracer > 0 ? cpu_seconds(tracer) : 0); };
    const double cpu_before = busy_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(1s);  // real time is what is measured here
    const double cpu = busy_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    char busy[160];
    std::snprintf(busy, sizeof busy, "ricochet%s used %.2f s of processor time in %.2f s, with %d thread(s)",
                  tracer > 0 ? " and its tracer" : "", cpu, wall, suite::thread_count(ricochet.pid()));
    t.sync();
    t.event(busy);
    t.aside("its loop tries accept and a read on every client, over and over: it never blocks or sleeps");
    // A fifth of the elapsed time is enough: a server asleep in a call would use next to nothing,
    // while a spinning one may have to share the processor.
    t.check(cpu > 0.2 * wall, "ricochet keeps a processor busy", busy);

    a.close();
    bool closed = ricochet.wait_output("close ");
    const auto lines = ricochet.output_lines();
    const std::string last = lines.empty() ? "" : lines.back();
    // "close " has six characters, so the number starts at index 6. "close 11" passes; "close "
    // alone fails on its size, and "close x" on the digit test.
    const bool number = last.size() > 6 && last.find_first_not_of("0123456789", 6) == std::string::npos;
    t.check(closed && last.rfind("close ", 0) == 0 && number, "ricochet prints \"close\" and a number", last);
    t.aside(
        "the number is errno's value at that moment (11 is EAGAIN, left by the accept just before), not the "
        "descriptor");
    b.close();
    // Waits for the second "close", B's, so that the interrupt finds both clients gone. Its result
    // is not checked.
    ricochet.wait_output("close ", suite::patience(5s), 2);
    end_by_interrupt(t, ricochet);
}

void rebound_scene(Stage& stage) {
    Transcript& t = stage["rebound"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program rebound(t, stage.settings, "rebound");
    if (!wait_until_listening(t, rebound, suite::chat_port)) return;
    // The later counts are compared with this reading instead of a fixed 1.
    const int idle = suite::thread_count(rebound.pid());  // main alone, before any client
    Client a(t, "A", suite::chat_port);
    Client b(t, "B", suite::chat_port);
    // The workers start some time after the connections are made, so the count is polled.
    const bool threads = suite::eventually([&] { return suite::thread_count(rebound.pid()) >= idle + 2; });
    const auto ids = suite::thread_ids(rebound.pid());
    // The count with both clients connected; after A leaves, the scene expects one fewer.
    const int busy = static_cast<int>(ids.size());
    t.sync();
    t.event("rebound runs " + std::to_string(ids.size()) + " threads: " + listing(ids) + " (seen in /proc/" +
            std::to_string(rebound.pid()) + "/task)");
    t.aside("the main thread accepts; each connection has a detached worker of its own");
    t.check(threads, "one worker thread per client beside main");

    // B speaks first although A connected first and is still silent. A server that took its
    // clients in turn would be stuck waiting for A.
    echo_logged(t, rebound, b, "first from B\n");
    echo_logged(t, rebound, a, "hello\n");
    t.aside("the echo is the text itself, with its own length; the port in parentheses is the client's");

    a.close();
    t.check(rebound.wait_output("worker thread end\n"), "rebound prints \"worker thread end\"");
    // The message comes before the thread is gone from /proc, so its end is waited for separately.
    const bool fewer = suite::eventually([&] { return suite::thread_count(rebound.pid()) == busy - 1; });
    t.sync();
    t.event("rebound runs " + std::to_string(suite::thread_count(rebound.pid())) + " threads now");
    t.check(fewer, "A's worker has ended");
    b.close();
    rebound.wait_output("worker thread end\n", suite::patience(5s), 2);
    end_by_interrupt(t, rebound);
}

void resound_scene(Stage& stage) {
    Transcript& t = stage["resound"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program resound(t, stage.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    // Read before a client connects; the parent must come back to this number once it has handed
    // its connections to children.
    const int parent_fds = suite::open_descriptors(resound.pid());
    Client a(t, "A", suite::chat_port);
    Client b(t, "B", suite::chat_port);
    const bool two = suite::eventually([&] { return suite::children(resound.pid()).size() == 2; });
    t.sync();
    t.event("resound has child processes " + listing(suite::children(resound.pid())) + " (seen in /proc/" +
            std::to_string(resound.pid()) + "/task/*/children)");
    t.check(two, "one child per connection");

    echo_logged(t, resound, a, "hello\n");
    echo_logged(t, resound, b, "from B\n");
    t.aside("each line was logged by the client's own child, with the address accept reported");

    // Closes one direction only: the child reads the end of A's stream, while A can still receive
    // and so sees the child close in turn.
    a.shutdown_write();
    a.expect_end();
    // Both conditions are needed: the first says that one child is left, the second that the other
    // was reaped and does not linger as a zombie.
    const bool reaped = suite::eventually([&] {
        return suite::children(resound.pid()).size() == 1 && suite::zombie_children(resound.pid()) == 0;
    });
    t.sync();
    t.event("resound has child processes " + listing(suite::children(resound.pid())) + ", no zombie");
    t.aside("A's child has ended; SIGCHLD is ignored, so the kernel reaped it at once");
    t.check(reaped, "A's child is gone, not a zombie");
    // B is still connected here, so an equal count shows that the parent holds no descriptor for
    // B's connection either.
    const int fds = suite::open_descriptors(resound.pid());
    t.event("resound itself holds " + std::to_string(fds) + " descriptors, as before the clients came");
    t.check(fds == parent_fds, "the parent closed its copy of each connection", std::to_string(fds));
    b.close();
    // Lets B's child end before the parent is interrupted; the result is not checked.
    suite::eventually([&] { return suite::children(resound.pid()).empty(); });
    end_by_interrupt(t, resound);
}

void porter_scene(Stage& stage) {
    Transcript& t = stage["porter"];
    // This first run needs neither xinetd nor a namespace, so it comes before the two skips and is
    // shown everywhere.
    Program by_hand(t, stage.settings, "porter");
    t.aside("started by hand, its descriptor 0 is /dev/null, not a connection");
    t.check(by_hand.wait_output("Socket Open Failure!!!\n"), "porter prints \"Socket Open Failure!!!\"");
    check_exit(t, by_hand, suite::exited(1));
    if (stage.settings.xinetd.empty()) return t.skip("no super-server here to start porter (install xinetd)");
    if (!stage.settings.isolated)
        return t.skip("no private network namespace here, and the tour starts xinetd only inside one");

    // An optional, so that the directory can be made inside the try block and still live to the
    // end of the scene. It holds xinetd's configuration, log and pid file.
    std::optional<suite::TempDir> made;
    try {
        made.emplace("tour-porter");
    } catch (const std::exception& e) {
        // The cast lets a void function report the failed check and return in one statement.
        return (void)t.check(false, "a temporary directory", e.what());
    }
    const std::string dir = made->path();
    // Log, pid file and configuration all lie in the temporary directory, so the run leaves the
    // system's own xinetd files alone.
    suite::XinetdConfig config;
    config.log = dir + "/log";
    config.defaults = {{"log_on_success", "PID HOST EXIT"}, {"log_on_failure", "HOST"}};
    config.settings = {{"port", std::to_string(porter_port)},
                       {"user", suite::xinetd_user()},
                       {"server", stage.settings.bin_dir + "/porter"}};
    // errno is read at once for the message, before another call can change it.
    if (!suite::write_file(dir + "/xinetd.conf", suite::xinetd_config(config)))
        return (void)t.check(false, "xinetd's configuration written", std::strerror(errno));
    {
        // The inner block makes xinetd and the log follower end before the directory they use is
        // removed. With -dontfork xinetd stays the process that was started, so its pid is the
        // right one for the look into /proc.
        Program xinetd(t, stage.settings, "xinetd",
                       suite::xinetd_options(
                           arguments({"-dontfork", "-f", dir + "/xinetd.conf", "-pidfile", dir + "/pid"})),
                       stage.settings.xinetd);
        t.aside("a private configuration: service porter, stream, nowait, on 127.0.0.1 port " +
                std::to_string(porter_port));
        FileFollower log(t, dir + "/log", "xinetd log");
        if (!wait_until_listening(t, xinetd, porter_port)) {  // what xinetd was doing, if it never listens
            // Any complete line holds a newline, so this returns once the log has a first line,
            // with every line so far in the transcript.
            log.wait_for("\n", 1);
            t.event("xinetd's main thread is in system call " +
                    read_first_line("/proc/" + std::to_string(xinetd.pid()) + "/syscall"));
        } else {
            Client a(t, "A", porter_port);
            Client b(t, "B", porter_port);
            // Waits for both starts before listing the children, or the list could lack the second
            // porter.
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
            // Longer than one read of porter: 1500 bytes come as 1023 and 477.
            b.send(std::string(1500, 'x'));
            b.expect(std::string(1500, 'x'));
            t.aside(
                "porter reads at most 1023 bytes at a time: B's 1500 bytes took two reads and two writes");
            a.close();
            t.check(log.wait_for("EXIT: porter status=1"), "A's porter ends with exit status 1");
            b.close();
            // The count includes A's exit, so 2 means that B's porter has ended as well.
            t.check(log.wait_for("EXIT: porter status=1", 2), "B's porter ends with exit status 1");
            t.aside("porter ends with 1 on every path, also when its client simply closes");
        }
        t.sync();
        t.event("the tour stops xinetd (SIGTERM)");
        // The stop and the wait come inside the block, while the temporary directory still exists.
        xinetd.process().stop();
        xinetd.wait_exit();
    }
}

// The scene's view of a pool: its workers, as /proc lists the parent's children.
std::vector<pid_t> workers_of(Transcript& t, Program& pool, size_t wanted, const std::string& why) {
    std::vector<pid_t> workers;
    // The list is assigned within the condition, so after a timeout it still holds the workers
    // last seen, for the event and the failure text.
    const bool all = suite::eventually(
        [&] { return (workers = suite::children(pool.pid())).size() == wanted; }, suite::patience(5s));
    t.sync();
    t.event("chorus has worker processes " + listing(workers) + " (seen in /proc/" +
            std::to_string(pool.pid()) + "/task/*/children)");
    t.check(all, why, std::to_string(workers.size()) + " workers");
    return workers;
}

void chorus_scene(Stage& stage) {
    Transcript& t = stage["chorus"];
    if (!ports_free(stage, t, {chorus_port})) return;
    Program chorus(t, stage.settings, "chorus", arguments({std::to_string(chorus_port), "2"}));
    if (!wait_until_listening(t, chorus, chorus_port)) return;
    // These pids are kept: the scene later waits for these very processes to be idle and kills the
    // first of them.
    const std::vector<pid_t> first = workers_of(t, chorus, 2, "two workers, made before any client came");
    t.aside("each blocks in accept on the listener it inherited; the parent waits in sigwaitinfo");

    Client a(t, "A", chorus_port);
    Client b(t, "B", chorus_port);
    a.send("hello\n");
    a.expect("hello\n");
    // The length is given because the text holds a zero byte: 4 + 1 + 5 + 1 = 11. Without it the
    // string would end after "zero".
    b.send(std::string("zero\0bytes\n", 11));
    b.expect(std::string("zero\0bytes\n", 11));
    t.aside("every byte comes back, zero bytes too; nothing is printed");
    // The kernel completes C's connection from the listener's queue, so connecting and sending
    // succeed although no worker has accepted it yet.
    Client c(t, "C", chorus_port);
    c.send("from C\n");
    c.expect_nothing(500ms, "both workers are busy, so C waits in the listener's queue");
    // Frees a worker. The line C sent earlier has been waiting in its socket, and the echo comes
    // without C sending again.
    a.close();
    c.expect("from C\n");
    t.aside("A's worker accepted C as soon as A left: no fork, the pool was made once");
    b.close();
    c.close();
    // Both workers back in accept: each has served its client to the end.
    suite::eventually(
        [&] {
            // Either name will do: accept reaches the kernel as accept or accept4, depending on
            // the platform and library. The wait makes sure that the worker killed next is idle.
            for (pid_t w : first)
                if (suite::current_syscall(w) != SYS_accept && suite::current_syscall(w) != SYS_accept4)
                    return false;
            return true;
        },
        suite::patience(5s));

    // Zero stands for no worker. The test below matters, because kill with pid 0 would signal the
    // tour's own process group.
    const pid_t victim = first.empty() ? 0 : first.front();
    if (victim > 0) {
        t.sync();
        t.event("the tour kills worker " + std::to_string(victim) + " (SIGKILL)");
        kill(victim, SIGKILL);
        std::vector<pid_t> now;
        const bool replaced = suite::eventually(
            [&] {
                // The number alone would not do: until the parent has reaped the victim, the old
                // list may still have two entries. The victim's pid must be gone too.
                now = suite::children(chorus.pid());
                return now.size() == 2 && std::find(now.begin(), now.end(), victim) == now.end();
            },
            suite::patience(5s));
        t.sync();
        t.event("chorus has worker processes " + listing(now));
        t.aside("the parent took SIGCHLD with sigwaitinfo, reaped the worker and forked a new one");
        t.check(replaced, "a new worker in the dead one's place");
    }
    // Either worker may take D; the point is that the pool still serves after the loss.
    Client d(t, "D", chorus_port);
    d.send("still served\n");
    d.expect("still served\n");
    d.close();

    // Taken before the interrupt: once the parent has ended, its children can no longer be found
    // through it.
    const std::vector<pid_t> last = suite::children(chorus.pid());
    chorus.interrupt();
    check_exit(t, chorus, suite::exited(0));
    const bool none = suite::eventually(
        [&] {
            // Looks up each worker by its own pid, so one that outlived the parent would be
            // noticed. A state of 0 counts as gone.
            for (pid_t w : last)
                if (suite::process_state(w) != 0) return false;
            return true;
        },
        suite::patience(5s));
    t.aside("^C reaches the whole process group; the parent ends every worker, waits for each and exits 0");
    t.check(none, "no worker is left");
}

// The client closes its connection, and the server its descriptor for it.
void leaves(Transcript& t, Program& server, Client& client, int fd, const std::string& expected) {
    client.close();
    // fd must be the descriptor wait_accepted gave for this same client, or the wait would be for
    // another connection.
    const bool gone = suite::wait_closed(server.pid(), fd, suite::patience(5s));
    t.sync();
    t.event(server.name() + " has closed descriptor " + std::to_string(fd));
    t.check(gone, expected);
}

void canvass_scene(Stage& stage) {
    Transcript& t = stage["canvass"];
    if (!ports_free(stage, t, {canvass_port})) return;
    Program canvass(t, stage.settings, "canvass", arguments({std::to_string(canvass_port)}));
    if (!wait_until_listening(t, canvass, canvass_port)) return;
    // The server's own descriptors, the listener among them, before A and B add theirs.
    auto known = suite::descriptors(canvass.pid());
    t.aside("descriptors: " + descriptor_table(canvass.pid()));

    Client a(t, "A", canvass_port);
    const int fd_a = wait_accepted(t, canvass, known, "A");
    Client b(t, "B", canvass_port);
    const int fd_b = wait_accepted(t, canvass, known, "B");
    t.aside("one thread, one poll call: its array holds the listener, A and B, and goes to the kernel whole");

    a.send("hello\n");
    a.expect("hello\n");
    // Reads of at most 1024 bytes split this into 1024, 1024 and 952. poll reports the socket
    // again while bytes are left, so the rest is not forgotten.
    b.send(std::string(3000, 'b'));
    b.expect(std::string(3000, 'b'));
    t.aside("B's 3000 bytes took three reads of at most 1024 and three sends; every byte comes back");
    leaves(t, canvass, a, fd_a, "A's descriptor closed, its record gone from the array");
    leaves(t, canvass, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, canvass);
}

void carillon_scene(Stage& stage) {
    Transcript& t = stage["carillon"];
    // Tested before anything starts: a build without liburing has no such program, which is a
    // reason to skip and not a failure.
    if (access((stage.settings.bin_dir + "/carillon").c_str(), X_OK) != 0)
        return t.skip("carillon is not built: liburing-dev was not installed when the build was configured");
    if (!ports_free(stage, t, {carillon_port})) return;
    Program carillon(t, stage.settings, "carillon", arguments({std::to_string(carillon_port)}));
    // Ends at whichever comes first, listening or exit, so a kernel that refuses io_uring does not
    // cost the full 5 s.
    if (!suite::eventually(
            [&] { return suite::is_listening(carillon_port) || !carillon.process().running(); },
            suite::patience(5s))) {
        wait_until_listening(t, carillon, carillon_port);  // says it does not
        return;
    }
    // With 0 ms this only asks whether carillon has already ended; while it runs, the result is
    // empty and the scene goes on.
    if (auto exit = carillon.wait_exit(0ms)) {
        // Collects what is left of the output before the error text is judged.
        carillon.drain();
        const std::string errors = carillon.process().errors();
        // Skips only on this exit status together with this message; any other early end is a
        // failed check. Without a newline, find gives npos and substr keeps the whole text.
        if (*exit == suite::exited(1) && errors.rfind("io_uring not available", 0) == 0)
            return t.skip("io_uring is not available here: " + errors.substr(0, errors.find('\n')));
        t.check(false, "carillon listens on port " + std::to_string(carillon_port), exit->describe());
        return;
    }
    // The port is already open at this point, so the call finds it ready instead of having to
    // wait.
    wait_until_listening(t, carillon, carillon_port);
    auto known = suite::descriptors(carillon.pid());
    t.aside("descriptors: " + descriptor_table(carillon.pid()));
    t.aside("the ring's queues are shared with the kernel; one multishot accept was submitted once");

    Client a(t, "A", carillon_port);
    const int fd_a = wait_accepted(t, carillon, known, "A");
    Client b(t, "B", carillon_port);
    const int fd_b = wait_accepted(t, carillon, known, "B");
    a.send("hello\n");
    a.expect("hello\n");
    t.aside(
        "a receive that named no buffer: the kernel took one from the provided ring, and the send went "
        "back from it");
    // More than four buffers of 1024 bytes: 4 * 1024 + 904 = 5000, hence five receives.
    b.send(std::string(5000, 'b'));
    b.expect(std::string(5000, 'b'));
    t.aside("B's 5000 bytes: five receives into 1024-byte buffers, each sent back before the next receive");
    t.aside(
        "one call submits what the last completions asked for and waits for the next: with one client a line "
        "costs two, the send's and the receive's; with many, one call serves many");
    leaves(t, carillon, a, fd_a,
           "A's receive completed with the end of its stream, and A's descriptor is closed");
    leaves(t, carillon, b, fd_b, "B's descriptor closed");
    end_by_interrupt(t, carillon);
}

}  // namespace

// The key inside a scene's units names the program traced, which need not be the one shown:
// porter's entry says xinetd, since porter runs as its child there. A bar in a call's name
// separates alternatives, as in "read|accept" for ricochet, whose loop tries both.
const std::vector<Scene> echo_scenes = {
    {{"ricochet"},
     ricochet_scene,
     2.5,
     {{"ricochet", {{round_unit("one echoed line", 0, 0, "read|accept")}, {}}}}},
    {{"rebound"},
     rebound_scene,
     1.5,
     {{"rebound",
       {{round_unit("one echoed line", 0, 1, "read"), other_unit("one connection", Unit::connection)}, {}}}}},
    {{"resound"},
     resound_scene,
     1.5,
     {{"resound",
       {{round_unit("one echoed line", 1, 0, "read"), other_unit("one connection", Unit::connection)}, {}}}}},
    // A worker's calls: child 1 is the first worker forked, and the kernel
    // hands the first connections to the worker that has waited longest.
    {{"chorus"},
     chorus_scene,
     2.0,
     {{"chorus",
       {{round_unit("one echoed line", 1, 0, "read"), round_unit("one connection", 1, 0, "accept"),
         round_unit("one worker replaced", 0, 0, "rt_sigtimedwait", false)},
        {}}}}},
    {{"canvass"}, canvass_scene, 1.0, {{"canvass", {{round_unit("one echoed line", 0, 0, "poll")}, {}}}}},
    // Every operation goes through the queues: a batch, whatever it holds,
    // is one io_uring_enter.
    {{"carillon"},
     carillon_scene,
     1.0,
     {{"carillon", {{round_unit("one batch of completions", 0, 0, "io_uring_enter", false)}, {}}}}},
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
};

}  // namespace tour
