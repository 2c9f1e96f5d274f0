// chorus: echo from a pool of worker processes forked once, blocking in accept on one listener.
#include <csignal>

#include "lessons/echo/echo.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

constexpr int chorus_port = 3609;

// The scene's view of a pool: its workers, as /proc lists the parent's children.
std::vector<pid_t> workers_of(Transcript& t, Program& pool, size_t wanted, const std::string& why) {
    std::vector<pid_t> workers;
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
    const std::vector<pid_t> first = workers_of(t, chorus, 2, "two workers, made before any client came");
    t.aside("each blocks in accept on the listener it inherited; the parent waits in sigwaitinfo");

    Client a(t, "A", chorus_port);
    Client b(t, "B", chorus_port);
    a.send("hello\n");
    a.expect("hello\n");
    b.send(std::string("zero\0bytes\n", 11));
    b.expect(std::string("zero\0bytes\n", 11));
    t.aside("every byte comes back, zero bytes too; nothing is printed");
    Client c(t, "C", chorus_port);
    c.send("from C\n");
    c.expect_nothing(500ms, "both workers are busy, so C waits in the listener's queue");
    a.close();
    c.expect("from C\n");
    t.aside("A's worker accepted C as soon as A left: no fork, the pool was made once");
    b.close();
    c.close();
    // Both workers back in accept: each has served its client to the end.
    suite::eventually(
        [&] {
            for (pid_t w : first)
                if (suite::current_syscall(w) != SYS_accept && suite::current_syscall(w) != SYS_accept4)
                    return false;
            return true;
        },
        suite::patience(5s));

    const pid_t victim = first.empty() ? 0 : first.front();
    if (victim > 0) {
        t.sync();
        t.event("the tour kills worker " + std::to_string(victim) + " (SIGKILL)");
        kill(victim, SIGKILL);
        std::vector<pid_t> now;
        const bool replaced = suite::eventually(
            [&] {
                now = suite::children(chorus.pid());
                return now.size() == 2 && std::find(now.begin(), now.end(), victim) == now.end();
            },
            suite::patience(5s));
        t.sync();
        t.event("chorus has worker processes " + listing(now));
        t.aside("the parent took SIGCHLD with sigwaitinfo, reaped the worker and forked a new one");
        t.check(replaced, "a new worker in the dead one's place");
    }
    Client d(t, "D", chorus_port);
    d.send("still served\n");
    d.expect("still served\n");
    d.close();

    const std::vector<pid_t> last = suite::children(chorus.pid());
    chorus.interrupt();
    check_exit(t, chorus, suite::exited(0));
    const bool none = suite::eventually(
        [&] {
            for (pid_t w : last)
                if (suite::process_state(w) != 0) return false;
            return true;
        },
        suite::patience(5s));
    t.aside("^C reaches the whole process group; the parent ends every worker, waits for each and exits 0");
    t.check(none, "no worker is left");
}

}  // namespace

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
        {.program = "chorus",
         .name = "sigpipe",
         .prevents = "a write to a client that has gone ends the worker that made it with SIGPIPE",
         .way = Way::later,
         .how = "strace is to skip the parent's signal(SIGPIPE, SIG_IGN), which every worker inherits, while "
                "a client resets with its line still to be answered, as for the other echo servers",
         .source = "echo/chorus.cpp"},
        {.program = "chorus",
         .name = "parent-death",
         .prevents = "a parent killed outright leaves its workers behind, each still blocking in accept on "
                     "the listener",
         .way = Way::later,
         .how = "strace is to skip each worker's prctl(PR_SET_PDEATHSIG, SIGTERM), and the tour to kill the "
                "parent with SIGKILL and look for workers left",
         .source = "echo/chorus.cpp"},
    },
    .ports = {chorus_port},
    .file = __FILE__,
});

}  // namespace tour
