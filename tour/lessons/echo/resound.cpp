// resound: echo with one forked process per connection.
#include <csignal>
#include <optional>

#include "lessons/echo/echo.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

// Plays the normal run with A and B connected at once, and reads its evidence from resound's
// process entries: the number of children, the zombies among them and the parent's open
// descriptors. A leaves first while B stays, so the checks in the middle see one finished child
// beside one that is still serving.
void resound_scene(Stage& stage) {
    Transcript& t = stage["resound"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program resound(t, stage.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    // The baseline is taken once resound listens and before a client connects, so it counts the
    // parent's own descriptors alone. Taken later, it could include a connection and the
    // comparison further down would prove nothing.
    const int parent_fds = suite::open_descriptors(resound.pid());
    Client a(t, "A", suite::chat_port);
    Client b(t, "B", suite::chat_port);
    // A connection is complete for the client as soon as the kernel has queued it, which can be
    // before resound has accepted it and forked. The count is therefore polled, not read once.
    const bool two = suite::eventually([&] { return suite::children(resound.pid()).size() == 2; });
    t.sync();
    t.event("resound has child processes " + listing(suite::children(resound.pid())) + " (seen in /proc/" +
            std::to_string(resound.pid()) + "/task/*/children)");
    t.check(two, "one child per connection");

    echo_logged(t, resound, a, "hello\n");
    echo_logged(t, resound, b, "from B\n");
    t.aside("each line was logged by the client's own child, with the address accept reported");

    // Only A's sending side is shut. Its receiving side must stay open, because the next step
    // waits there for the server's end of the stream.
    a.shutdown_write();
    a.expect_end();
    // One child has to remain, B's, and none may be a zombie. This is polled because A can see the
    // end of its stream a moment before its child has finished exiting.
    const bool reaped = suite::eventually([&] {
        return suite::children(resound.pid()).size() == 1 && suite::zombie_children(resound.pid()) == 0;
    });
    t.sync();
    t.event("resound has child processes " + listing(suite::children(resound.pid())) + ", no zombie");
    t.aside("A's child has ended; SIGCHLD is ignored, so the kernel reaped it at once");
    t.check(reaped, "A's child is gone, not a zombie");
    // B is still connected here, so an equal count covers both connections: the parent kept
    // neither A's, which is over, nor B's, which a child is serving.
    const int fds = suite::open_descriptors(resound.pid());
    t.event("resound itself holds " + std::to_string(fds) + " descriptors, as before the clients came");
    t.check(fds == parent_fds, "the parent closed its copy of each connection", std::to_string(fds));
    b.close();
    // The result is dropped on purpose: this only gives B's child time to go before the parent is
    // interrupted, and the checks are already made.
    suite::eventually([&] { return suite::children(resound.pid()).empty(); });
    end_by_interrupt(t, resound);
}

// Two clients come and go; each one's child ends.
void resound_sigchld(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    expect_ignored(r, resound, SIGCHLD, "SIGCHLD");
    // The clients come one after the other. Each has seen the end of its stream, and c is
    // destroyed, before the next one connects.
    for (const char* name : {"A", "B"}) {
        Client c(t, name, suite::chat_port);
        c.send(std::string("hello from ") + name + "\n");
        c.expect(std::string("hello from ") + name + "\n");
        c.shutdown_write();
        c.expect_end();
    }
    // Both children have ended once each is gone or a zombie; a child is a
    // zombie for a moment on its way out even when the kernel reaps it, so
    // one counts as left unreaped only when it is still there a second on.
    suite::eventually([&] {
        int zombies = 0;
        // True when no child is still running. Two kept zombies give 2 == 2, no children at all
        // give 0 == 0, and one running beside one zombie gives 2 against 1, so the wait goes on.
        return static_cast<int>(children(resound.pid(), &zombies).size()) == zombies;
    });
    suite::eventually([&] { return children(resound.pid()).empty(); }, suite::patience(1s));
    int zombies = 0;
    // The list and the zombie count come from one call, so the event text and the verdict describe
    // the same moment.
    const auto kids = children(resound.pid(), &zombies);
    std::string list;
    for (pid_t k : kids) list += (list.empty() ? "" : ", ") + std::to_string(k);
    t.sync();
    if (kids.empty())
        t.event("resound has no child process left: the kernel reaped each child as it ended");
    else
        t.event("resound has child processes " + list + ", " + std::to_string(zombies) +
                " of them zombies (state Z in /proc/PID/stat): ended, never reaped");
    // The verdict rests on zombies, not on the list being non-empty: a child that is merely slow
    // to end does not count as a missing guard.
    r.fault = zombies > 0;
    r.seen = std::to_string(zombies) + " zombie" + (zombies == 1 ? "" : "s") + " after two clients";
    if (r.fault)
        t.aside("nobody waits for them: each zombie keeps its process ID and entry until resound ends");
    end_by_interrupt(t, resound);
}

// A client half-closes: its child answers with the end of the stream,
// unless the parent still holds a copy of the connection.
void resound_parent_close(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    // Counted before A connects, to be compared with the count taken while A's child is at work.
    const int idle = suite::open_descriptors(resound.pid());
    Client a(t, "A", suite::chat_port);
    a.send("hello\n");
    // A's echo shows that accept and fork are done, so the count below is taken with a child
    // serving.
    a.expect("hello\n");
    const int busy = suite::open_descriptors(resound.pid());
    t.sync();
    t.event("resound's own descriptors with A's child at work: " + descriptor_table(resound.pid()));
    // The expectation turns round with the run. If the parent held 4 descriptors when idle, 5 now
    // are right in the run without the guard, and 4 are right with it in place.
    t.check((busy > idle) == r.without, r.without
                                            ? "the parent holds a copy of A's connection: the guard is gone"
                                            : "the parent holds no copy of A's connection");
    a.shutdown_write();
    // The wait is bounded because without the guard the end does not come: the parent's copy keeps
    // the connection open.
    a.receive(1, suite::patience(1s));
    const bool child_gone = suite::eventually([&] { return children(resound.pid()).empty(); });
    t.sync();
    t.event(child_gone ? "A's child has ended (seen in /proc)" : "A's child is still there");
    // Both halves are needed. A missing end alone could mean a child that has not finished; with
    // the child gone, what still holds the connection open is the parent's copy.
    r.fault = child_gone && !a.saw_end();
    r.seen = a.saw_end() ? "A saw the end"
                         : "A waits for the end, its child gone, the parent holding the connection";
    if (r.fault) {
        t.aside(
            "the child closed its copy and ended, but the connection stays open while the parent's copy "
            "does");
        a.reset();
    }
    end_by_interrupt(t, resound);
}

// A's child serves A; the tour kills the parent. As it is, nothing listens
// any more, and B's connection is refused; with the child's copy of the
// listener kept, B's connection is taken into a queue that nobody reads.
void resound_child_close_listener(Run& r) {
    Transcript& t = r.t;
    Program resound(t, r.settings, "resound");
    if (!wait_until_listening(t, resound, suite::chat_port)) return;
    t.event("resound's descriptors: " + descriptor_table(resound.pid()));
    Client a(t, "A", suite::chat_port);
    a.send("hello\n");
    // The echo shows that A's child exists and serves before the parent is killed; a kill before
    // the fork would leave nothing to observe.
    a.expect("hello\n");
    const auto kids = children(resound.pid());
    t.check(kids.size() == 1, "resound has one child, A's");
    // 0 stands for no child found. The kill at the end tests for it, since kill with process ID 0
    // would signal the tour's own process group.
    const pid_t child = kids.empty() ? 0 : kids.front();
    t.sync();
    t.event("A's child (pid " + std::to_string(child) + ") holds " + descriptor_table(child));
    t.event("the tour kills resound's parent alone (SIGKILL)");
    kill(resound.pid(), SIGKILL);
    // Its child keeps the terminal, so the parent's end is read from /proc, not from the output's end.
    waited(t, suite::eventually([&] {
               // State 0 is taken as a process that is gone. A zombie will do as well, because a
               // process has already given up its descriptors by then, the listener among them.
               const char state = suite::process_state(resound.pid());
               return state == 0 || state == 'Z';
           }),
           "resound's parent ends");
    const bool listening = suite::is_listening(suite::chat_port);
    // A refusal is one of the two expected outcomes here, so it is read from a negative
    // descriptor.
    suite::Connection b = suite::Connection::try_open(suite::chat_port);
    const bool refused = b.fd() < 0;
    t.sync();
    t.event(std::string("port 3600 is ") + (listening ? "still listening" : "no longer listening") +
            "; B connects: " + (refused ? "refused" : "the kernel takes the connection into the queue"));
    std::string answer;
    if (!refused) {
        b.send("hello from B\n");
        // 13 is the length of "hello from B" with its newline. Connecting and sending succeed even
        // when nobody accepts, since the kernel completes the handshake and buffers the line; only
        // an echo shows that a process serves B.
        answer = b.read_up_to(13, suite::patience(1s)).data;
        t.sync();
        t.event("B sent a line and in 1 s got " + (answer.empty() ? std::string("nothing back") : "its echo"));
    }
    a.send("still here\n");
    const bool served = a.expect("still here\n");
    // Being refused is no fault, and neither is being taken and answered. The fault is a
    // connection that is taken and then gets silence. Whether A is still served goes into the
    // summary but does not decide the verdict.
    r.fault = !refused && answer.empty();
    r.seen = std::string("the parent killed, A's child ") + (served ? "still serves A" : "does not serve A") +
             "; B's connection " + (refused ? "is refused" : answer.empty() ? "is taken and B's line gets nothing back" : "is served");
    if (r.fault)
        t.aside("the child never accepts, yet its copy keeps the listener open: B waits in a queue nobody reads");
    b.close();
    a.close();
    waited(t, suite::eventually([&] { return suite::process_state(child) == 0 || suite::process_state(child) == 'Z'; }),
           "A's child ends once A has closed");
    // A last resort, as the parent is no longer there to be interrupted: a child left running
    // could hold the port against whatever starts next.
    if (child > 0 && suite::process_state(child) != 0) kill(child, SIGKILL);
}

}  // namespace

// The initialiser is what registers the lesson, so nothing needs to call into this code. A const
// at namespace scope has internal linkage, which lets several lessons use the same name. Each key
// under notes is a guard's program and name joined by a colon, so renaming a guard means changing
// its note too.
const bool declared = declare({
    .scenes = {
    {{"resound"},
     resound_scene,
     1.5,
     {{"resound",
       {{round_unit("one echoed line", 1, 0, "read"), other_unit("one connection", Unit::connection)}, {}}}}},
    },
    .guards = {
        skipping_sig_ign(SIGCHLD, {.program = "resound",
                                   .name = "sigchld",
                                   .prevents = "every child that ends stays a zombie",
                                   .scene = resound_sigchld,
                                   .survives = "no zombie: the kernel reaps each child",
                                   .fails = "the children stay zombies",
                                   .source = "echo/resound.cpp"}),
        {.program = "resound",
         .name = "parent-close",
         .prevents = "the client never sees the end: the parent holds a copy of its connection",
         .way = Way::inject,
         .how = "strace skips the parent's close of the connection after the fork: it returns 0 and closes "
                "nothing",
         .syscall = "close",
         .pattern = "close(",
         .action = "retval=0",
         .after = " accept(",
         .traced = "accept",
         .probe = probe_connected({}, suite::chat_port),
         .scene = resound_parent_close,
         .survives = "the client sees the end once its child has closed the connection",
         .fails = "the client never sees the end; the parent holds the connection",
         .source = "echo/resound.cpp"},
        {.program = "resound",
         .name = "child-close-listener",
         .prevents = "once the parent is gone, new clients wait in a queue nobody reads",
         .way = Way::preload,
         .how = "the harness's preload library skips the child's first close of the listener, "
                "descriptor 3: it returns 0 and closes nothing",
         .preload = {"FAULT_CHILD_CLOSE_SKIP_FD=3"},
         .scene = resound_child_close_listener,
         .survives = "with the parent gone, a new client is refused at once",
         .fails = "with the parent gone, a new client is taken into the queue and its line gets nothing back",
         .source = "echo/resound.cpp"},
        skipping_sig_ign(SIGPIPE, {.program = "resound",
                                   .name = "sigpipe",
                                   .prevents = "a write to a client that has gone ends its child with SIGPIPE",
                                   .fate_traced = true,
                                   .scene = echo_child_sigpipe({}),
                                   .survives = "the child's write fails, and the child ends with status 0",
                                   .fails = "the child is killed by SIGPIPE (strace's log; the parent, which "
                                            "ignores SIGCHLD, never learns it)",
                                   .source = "echo/resound.cpp"}),
    },
    .notes = {
        {"resound:sigchld",
         {.fault = "every child ends",
          .tests = "`Resound.ChildrenAreReapedAndTheParentKeepsNoDescriptorOfTheirs`"}},
        {"resound:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`LoggingEcho.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
        {"resound:child-close-listener",
         {.fault = "the parent ends while a child serves",
          .tests = "`Resound.OnceTheParentIsGoneNothingListensButItsChildGoesOnServing`"}},
        {"resound:parent-close",
         {.fault = "the connection is the child's after the fork",
          .tests = "`Resound.ChildrenAreReapedAndTheParentKeepsNoDescriptorOfTheirs`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
