// chorus: echo from a pool of worker processes forked once, blocking in accept on one listener.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "lessons/echo/echo.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"
#include "proc.hpp"

namespace tour {

namespace {

constexpr int chorus_port = 3609;   // its guards' runs too, each in a network namespace of its own
// A separate constant from the one in canvass's own lesson, since both sit in unnamed namespaces.
// The slow reader's run hands this value to canvass on the command line, so the two need not be
// equal.
constexpr int canvass_port = 3610;  // canvass's, beside chorus in the slow reader's run

// The scene's view of a pool: its workers, as /proc lists the parent's children.
std::vector<pid_t> workers_of(Transcript& t, Program& pool, size_t wanted, const std::string& why) {
    // The condition below assigns to this list at each look, so after the wait it holds the last
    // reading whether or not the count was reached. On a timeout callers get that list as it is,
    // perhaps empty.
    std::vector<pid_t> workers;
    const bool all = suite::eventually(
        [&] { return (workers = suite::children(pool.pid())).size() == wanted; }, suite::patience(5s));
    t.sync();
    // Logged before the check, so the transcript shows which workers were there even when their
    // number is wrong.
    t.event("chorus has worker processes " + listing(workers) + " (seen in /proc/" +
            std::to_string(pool.pid()) + "/task/*/children)");
    t.check(all, why, std::to_string(workers.size()) + " workers");
    return workers;
}

// Takes a pool of two through its life: both workers busy with a third client queued, a worker
// killed and replaced, a client served by the renewed pool, and an interrupt that must leave no
// process behind.
void chorus_scene(Stage& stage) {
    Transcript& t = stage["chorus"];
    if (!ports_free(stage, t, {chorus_port})) return;
    // The second argument is the pool's size. At 2, A and B occupy all of it, which the wait of C
    // further down depends on.
    Program chorus(t, stage.settings, "chorus", arguments({std::to_string(chorus_port), "2"}));
    if (!wait_until_listening(t, chorus, chorus_port)) return;
    const std::vector<pid_t> first = workers_of(t, chorus, 2, "two workers, made before any client came");
    t.aside("each blocks in accept on the listener it inherited; the parent waits in sigwaitinfo");

    Client a(t, "A", chorus_port);
    Client b(t, "B", chorus_port);
    a.send("hello\n");
    a.expect("hello\n");
    // The length is given because a string built from the literal alone would stop at the zero
    // byte, after 4 characters. The count is 4 for zero, 1 for the zero byte, 5 for bytes and 1
    // for the newline: 11.
    b.send(std::string("zero\0bytes\n", 11));
    b.expect(std::string("zero\0bytes\n", 11));
    t.aside("every byte comes back, zero bytes too; nothing is printed");
    // C's connect and send succeed although no worker is free: the kernel completes the connection
    // and keeps the bytes until a worker accepts it.
    Client c(t, "C", chorus_port);
    c.send("from C\n");
    // Must come before A closes, since the silence is evidence of waiting only while both workers
    // are held.
    c.expect_nothing(500ms, "both workers are busy, so C waits in the listener's queue");
    a.close();
    c.expect("from C\n");
    t.aside("A's worker accepted C as soon as A left: no fork, the pool was made once");
    b.close();
    c.close();
    // Both workers back in accept: each has served its client to the end.
    suite::eventually(
        [&] {
            // A worker counts as idle if it is in either form of accept, so the test does not
            // depend on which one the C library uses. The result of the wait is not checked: it is
            // there to let the pool settle, so that the kill below hits a worker without a client.
            for (pid_t w : first)
                if (suite::current_syscall(w) != SYS_accept && suite::current_syscall(w) != SYS_accept4)
                    return false;
            return true;
        },
        suite::patience(5s));

    // Zero stands for no worker found and must never reach kill: a process ID of 0 there means the
    // caller's whole process group, so SIGKILL would end the tour itself.
    const pid_t victim = first.empty() ? 0 : first.front();
    if (victim > 0) {
        t.sync();
        t.event("the tour kills worker " + std::to_string(victim) + " (SIGKILL)");
        kill(victim, SIGKILL);
        std::vector<pid_t> now;
        const bool replaced = suite::eventually(
            [&] {
                now = suite::children(chorus.pid());
                // The count alone would not do, because it is also 2 before the killed worker has
                // left the list. Requiring the victim's absence as well means that it was reaped
                // and another forked.
                return now.size() == 2 && std::find(now.begin(), now.end(), victim) == now.end();
            },
            suite::patience(5s));
        t.sync();
        t.event("chorus has worker processes " + listing(now));
        t.aside("the parent took SIGCHLD with sigwaitinfo, reaped the worker and forked a new one");
        t.check(replaced, "a new worker in the dead one's place");
    }
    // Connects after the replacement, so its echo shows that the pool still serves once a worker
    // has been lost.
    Client d(t, "D", chorus_port);
    d.send("still served\n");
    d.expect("still served\n");
    d.close();

    // Has to be read before the interrupt: once the parent is gone, /proc no longer lists its
    // children, and there would be nothing to look for afterwards.
    const std::vector<pid_t> last = suite::children(chorus.pid());
    chorus.interrupt();
    check_exit(t, chorus, suite::exited(0));
    const bool none = suite::eventually(
        [&] {
            // State 0 means that no such process exists. A zombie still has a state and so counts
            // as left, which makes this a test that the workers were waited for as well as ended.
            for (pid_t w : last)
                if (suite::process_state(w) != 0) return false;
            return true;
        },
        suite::patience(5s));
    t.aside("^C reaches the whole process group; the parent ends every worker, waits for each and exits 0");
    t.check(none, "no worker is left");
}

// S sends and never reads, until its own socket is full; then L sends a
// line. Against chorus with one worker, the worker waits in write to S and
// L waits in the queue; against canvass, which holds what S does not take
// and goes on, L's echo comes at once.
void chorus_slow_reader(Run& r) {
    // Runs the same two clients against both servers, chorus first, and combines what they got
    // into one verdict. Canvass is the control: it shows that L's silence comes from the pool's
    // blocked worker and not from the clients themselves.
    Transcript& t = r.t;
    std::string facts;
    bool held = false, served_elsewhere = false;
    for (const char* name : {"chorus", "canvass"}) {
        // Comparing with a std::string compares the text; two char pointers would compare
        // addresses.
        const bool pool = name == std::string("chorus");
        const int port = pool ? chorus_port : canvass_port;
        // One worker is enough for S to hold the whole pool, so L cannot be picked up by another.
        Program server(t, r.settings, name,
                       pool ? arguments({std::to_string(port), "1"}) : arguments({std::to_string(port)}));
        if (!wait_until_listening(t, server, port)) return;
        // S's socket is made small before it connects, so that little fills it.
        suite::Connection s(socket(AF_INET, SOCK_STREAM, 0));
        const int small = 4096;
        setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto to = suite::parse_address("127.0.0.1", port);
        if (!t.check(connect(s.fd(), to->get(), to->length) == 0, "S connects to " + std::string(name))) return;
        // S sends until nothing more goes for 200 ms: the server has stopped taking its bytes.
        const std::string block(65536, 's');
        long sent = 0;
        // A send that gets through restarts the 200 ms, so the loop ends after that long without
        // progress and not after a fixed total. MSG_DONTWAIT lets a full socket return at once
        // instead of blocking the tour, and MSG_NOSIGNAL keeps a closed connection from killing it
        // with SIGPIPE.
        for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 200ms;) {
            const ssize_t n = ::send(s.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                // Adds what the kernel took, which can be less than the 65536 bytes offered.
                sent += n;
                quiet_since = Clock::now();
            } else {
                // Keeps the loop from spinning while the socket is full. What poll returns does
                // not matter, since the next round tries to send again and the quiet time is
                // checked either way.
                pollfd room{s.fd(), POLLOUT, 0};
                poll(&room, 1, 10);  // until there is room again, or 10 ms
            }
        }
        std::string worker_text;
        if (pool) {
            const auto kids = children(server.pid());
            const pid_t worker = kids.empty() ? 0 : kids.front();
            // Looked at after S has gone quiet; earlier, the worker could be caught in a read or
            // between two calls.
            const bool in_write = worker > 0 && suite::current_syscall(worker) == SYS_write;
            held = in_write;
            worker_text = in_write ? "; its one worker waits in write (/proc/PID/syscall)" : "";
        }
        t.sync();
        t.event("S sent " + std::to_string(sent / 1024) + " KiB and read nothing, until " + name +
                " took no more" + worker_text);
        Client l(t, "L", port);
        l.send("hello\n");
        // The 6 is the length of L's line with its newline. An empty result after 1 s is what
        // counts as not served, both here and in the text below.
        const std::string got = l.receive(6, suite::patience(1s));
        const std::string fact = std::string("against ") + name + (pool ? " (1 worker)" : "") + ": " +
                                 (got.empty() ? "L's line got nothing back in 1 s" : "L's echo came at once") +
                                 worker_text;
        if (!pool) served_elsewhere = !got.empty();
        // On chorus's turn, held stays true only if the worker was in write and L got nothing. On
        // canvass's turn the bracket is true whatever L got, so the finding from chorus is carried
        // through unchanged.
        held = held && (!pool || got.empty());
        t.sync();
        t.event(fact);
        facts += (facts.empty() ? "" : "; ") + fact;
        l.close();
        s.reset();
        // A chorus that is interrupted exits with status 0, as its scene checks too, so that
        // status is passed here; canvass is left to the default of end_by_interrupt.
        if (pool)
            end_by_interrupt(t, server, suite::exited(0));
        else
            end_by_interrupt(t, server);
    }
    // Both halves are required. If L got nothing from canvass either, the silence would say
    // nothing about a pool of blocking workers.
    r.fault = held && served_elsewhere;
    r.seen = facts;
    if (r.fault)
        t.aside("a client that stops reading holds its worker in write for as long as it likes: one such "
                "client per worker stops the pool, while a server that keeps what it cannot send goes on");
}

// A pool of two; the tour kills the parent alone with SIGKILL, which no
// program can catch or outlive, and looks for the workers a second on.
void chorus_parent_death(Run& r) {
    // Records the workers, kills the parent and looks for those same process IDs again. Survivors
    // set r.fault, and one more client finds out whether they still serve.
    Transcript& t = r.t;
    const int port = chorus_port;
    Program chorus(t, r.settings, "chorus", arguments({std::to_string(port), "2"}));
    if (!wait_until_listening(t, chorus, port)) return;
    std::vector<pid_t> workers;
    // The IDs have to be collected while the parent lives; orphans are handed to another parent
    // and could not be found through chorus's ID any more.
    suite::eventually([&] { return (workers = children(chorus.pid())).size() == 2; });
    t.sync();
    t.event("chorus's workers: " + listing(workers));
    t.event("the tour kills chorus's parent alone (SIGKILL)");
    // A positive process ID reaches that one process and not its group, so a worker that ends
    // afterwards does so because its parent died and not because of this signal.
    kill(chorus.pid(), SIGKILL);
    auto left = [&] {
        std::vector<pid_t> alive;
        // A zombie counts as ended here, unlike in the scene: with chorus's parent dead, reaping
        // falls to whichever process inherits the worker, and how soon that happens says nothing
        // about chorus.
        for (pid_t w : workers)
            if (suite::process_state(w) != 0 && suite::process_state(w) != 'Z') alive.push_back(w);
        return alive;
    };
    // Returns early once all are gone, and gives up after about a second if some remain. The list
    // is then read afresh, so the report and the kills at the end use the same final reading.
    suite::eventually([&] { return left().empty(); }, suite::patience(1s));
    const auto alive = left();
    t.sync();
    t.event(alive.empty() ? "a second on, no worker is left (/proc)"
                          : "a second on, " + std::to_string(alive.size()) + " workers are left: " + listing(alive));
    std::string served;
    if (!alive.empty()) {
        // Connecting can still work with the parent dead, because a surviving worker holds the
        // listener it inherited open. With no survivor there would be nobody to connect to, hence
        // the test above. The 8 passed to receive is the length of the line sent.
        Client b(t, "B", port);
        b.send("anyone?\n");
        served = b.receive(8, suite::patience(1s));
        b.close();
    }
    r.fault = !alive.empty();
    r.seen = alive.empty() ? "with the parent killed, its workers ended with it"
                           : "with the parent killed, " + std::to_string(alive.size()) +
                                 " workers live on without it" + (served.empty() ? "" : ", and one echoed B's line");
    if (r.fault) t.aside("nobody will replace or end them: each serves on, orphaned, until it is killed");
    // Interrupting chorus's parent, as other runs do, is no use here since it is dead. Survivors
    // are killed one by one, or they would outlive the run and keep its port.
    for (pid_t w : alive) kill(w, SIGKILL);
}

}  // namespace

// The replacement round is counted in process 0, the parent, by rt_sigtimedwait because that is
// the system call under sigwaitinfo. The slow-reader guard gives .fails but no .survives, as
// chorus has nothing that prevents the fault; its .marker is there in place of a guarding call.
// Keys in .notes must go on matching program:name of the guards.
const bool declared = declare({
    .scenes = {
    // A worker's calls: child 1 is the first worker forked, and the kernel
    // hands the first connections to the worker that has waited longest.
    {{"chorus"},
     chorus_scene,
     2.0,
     {{"chorus",
       {{round_unit("one echoed line", 1, 0, "read"), round_unit("one connection", 1, 0, "accept"),
         round_unit("one worker replaced", 0, 0, "rt_sigtimedwait", false)},
        {}}}}},
    },
    .guards = {
        skipping_sig_ign(SIGPIPE, {.program = "chorus",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends its worker with SIGPIPE",
                                   .probe = probe_started({std::to_string(chorus_port)}),
                                   .fate_traced = true,
                                   .scene = echo_child_sigpipe({.port = chorus_port, .pool = true}),
                                   .survives = "the worker's write fails, and it goes back to accept",
                                   .fails = "the worker is killed by SIGPIPE (strace's log), and the parent "
                                            "makes another",
                                   .source = "echo/chorus.cpp"}),
        {.program = "chorus",
         .name = "parent-death",
         .prevents = "a parent killed outright leaves its workers behind, each still blocking in accept on "
                     "the listener",
         .way = Way::inject,
         .how = "strace skips each worker's prctl(PR_SET_PDEATHSIG, SIGTERM): it returns 0 and asks for nothing",
         .syscall = "prctl",
         .pattern = "prctl(PR_SET_PDEATHSIG, SIGTERM",
         .action = "retval=0",
         .probe = probe_started({std::to_string(chorus_port), "1"}),
         .scene = chorus_parent_death,
         .survives = "with the parent killed, every worker ends",
         .fails = "with the parent killed, its workers live on",
         .source = "echo/chorus.cpp"},
        {.program = "chorus",
         .name = "slow-reader",
         .prevents = "a client that sends but never reads holds its worker in write for ever",
         .way = Way::unguarded,
         .how = "a client sends and reads nothing, and a later one waits; the same clients against canvass, "
                "which it does not hold",
         .scene = chorus_slow_reader,
         .fails = "chorus's worker waits in write, and the later client gets nothing; against canvass it gets "
                  "its echo",
         .source = "echo/chorus.cpp",
         .marker = "Echoes what the client sends until it ends its stream or resets"},
    },
    .notes = {
        {"chorus:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`ExactEcho.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
        {"chorus:parent-death",
         {.fault = "the parent is killed while its workers wait in accept",
          .tests = "`Chorus.WorkersDoNotOutliveAParentThatIsKilled`"}},
        {"chorus:slow-reader",
         {.fault = "a client sends and never reads",
          .tests = "none: no guard; `Chorus.TheSecondArgumentIsThePoolsSizeAndTheRestWaitInTheQueue` holds the waiting"}},
    },
    .file = __FILE__,
});

}  // namespace tour
