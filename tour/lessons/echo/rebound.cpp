// rebound: echo with one detached thread per connection.
#include <csignal>

#include "lessons/echo/echo.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/lesson.hpp"

namespace tour {

namespace {

void rebound_scene(Stage& stage) {
    Transcript& t = stage["rebound"];
    if (!ports_free(stage, t, {suite::chat_port})) return;
    Program rebound(t, stage.settings, "rebound");
    if (!wait_until_listening(t, rebound, suite::chat_port)) return;
    const int idle = suite::thread_count(rebound.pid());  // main alone, before any client
    Client a(t, "A", suite::chat_port);
    Client b(t, "B", suite::chat_port);
    const bool threads = suite::eventually([&] { return suite::thread_count(rebound.pid()) >= idle + 2; });
    const auto ids = suite::thread_ids(rebound.pid());
    const int busy = static_cast<int>(ids.size());
    t.sync();
    t.event("rebound runs " + std::to_string(ids.size()) + " threads: " + listing(ids) + " (seen in /proc/" +
            std::to_string(rebound.pid()) + "/task)");
    t.aside("the main thread accepts; each connection has a detached worker of its own");
    t.check(threads, "one worker thread per client beside main");

    echo_logged(t, rebound, b, "first from B\n");
    echo_logged(t, rebound, a, "hello\n");
    t.aside("the echo is the text itself, with its own length; the port in parentheses is the client's");

    a.close();
    t.check(rebound.wait_output("worker thread end\n"), "rebound prints \"worker thread end\"");
    const bool fewer = suite::eventually([&] { return suite::thread_count(rebound.pid()) == busy - 1; });
    t.sync();
    t.event("rebound runs " + std::to_string(suite::thread_count(rebound.pid())) + " threads now");
    t.check(fewer, "A's worker has ended");
    b.close();
    rebound.wait_output("worker thread end\n", suite::patience(5s), 2);
    end_by_interrupt(t, rebound);
}

}  // namespace

const bool declared = declare({
    .scenes = {
    {{"rebound"},
     rebound_scene,
     1.5,
     {{"rebound",
       {{round_unit("one echoed line", 0, 1, "read"), other_unit("one connection", Unit::connection)}, {}}}}},
    },
    .guards = {
        {.program = "rebound",
         .name = "detached",
         .prevents = "each connection leaves a thread's stack behind, never freed",
         .way = Way::kept,
         .how = "pthread_detach is no system call: strace cannot skip it, and the preload library does not "
                "reach it",
         .source = "echo/rebound.cpp"},
        skipping_sig_ign(
            SIGPIPE,
            {.program = "rebound",
             .name = "sigpipe",
             .prevents =
                 "a write to a client that has gone ends rebound, every connection with it, with SIGPIPE",
             .scene = echo_sigpipe({}),
             .survives = "rebound survives and serves the next client",
             .fails = "rebound is killed by signal 13 (SIGPIPE)",
             .source = "echo/rebound.cpp"}),
    },
    .file = __FILE__,
});

}  // namespace tour
