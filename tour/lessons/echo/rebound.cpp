// rebound: echo with one detached thread per connection.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "lessons/echo/echo.hpp"
#include "lessons/echo_sigpipe.hpp"
#include "lessons/accept_pause.hpp"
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

    // Counted again now that both workers have echoed: a sanitizer's own
    // thread, started beside the first worker, may have come after the count above.
    const int serving = std::max(busy, suite::thread_count(rebound.pid()));
    a.close();
    t.check(rebound.wait_output("worker thread end\n"), "rebound prints \"worker thread end\"");
    const bool fewer = suite::eventually([&] { return suite::thread_count(rebound.pid()) == serving - 1; });
    t.sync();
    t.event("rebound runs " + std::to_string(suite::thread_count(rebound.pid())) + " threads now");
    t.check(fewer, "A's worker has ended");
    b.close();
    rebound.wait_output("worker thread end\n", suite::patience(5s), 2);
    end_by_interrupt(t, rebound);
}

// Ten clients come and go, one after another, each waiting for its echo;
// rebound's worker for each ends with it. How much rebound's address space
// grew after the first one shows whether their stacks were given back.
void rebound_detached(Run& r) {
    Transcript& t = r.t;
    constexpr int clients = 10;
    Program rebound(t, r.settings, "rebound");
    if (!wait_until_listening(t, rebound, suite::chat_port)) return;
    auto vm_kib = [&] { return std::strtol(suite::status_field(rebound.pid(), "VmSize").c_str(), nullptr, 10); };
    // A new thread's stack is as large as the soft limit of the main one's.
    rlimit stack{};
    prlimit(rebound.pid(), RLIMIT_STACK, nullptr, &stack);
    const long stack_kib =
        stack.rlim_cur == RLIM_INFINITY ? 2048 : static_cast<long>(stack.rlim_cur / 1024);
    long after_first = 0;
    bool ended = true;
    for (int i = 1; i <= clients; ++i) {
        suite::Connection c = suite::Connection::open(suite::chat_port);
        c.send("hello " + std::to_string(i) + "\n");
        c.read_up_to(7 + std::to_string(i).size(), suite::patience(5s));
        c.close();
        // Each worker says so as it ends; a sanitizer may keep a thread of its own beside main.
        ended = ended && rebound.wait_output("worker thread end\n", suite::patience(5s), i) &&
                suite::eventually([&] { return suite::thread_count(rebound.pid()) <= 2; });
        if (i == 1) after_first = vm_kib();
    }
    const long grown = vm_kib() - after_first;
    const int threads = suite::thread_count(rebound.pid());
    char text[200];
    std::snprintf(text, sizeof text,
                  "after %d clients, one at a time, each worker ended (%d thread%s left); from the first client's "
                  "end to the last's, rebound's address space grew by %.1f MiB (VmSize), a thread's stack being "
                  "%.0f MiB",
                  clients, threads, threads == 1 ? "" : "s", static_cast<double>(grown) / 1024.0,
                  static_cast<double>(stack_kib) / 1024.0);
    t.sync();
    t.event(text);
    waited(t, ended, "each worker ends with its client");
    r.seen = text;
    // Kept, the other nine stacks grow it by about nine stacks; given back,
    // by next to nothing. Half-way tells the two apart whatever else the
    // process maps and unmaps meanwhile (a sanitizer's own memory).
    r.fault = ended && grown >= (clients - 1) * stack_kib / 2;
    if (r.fault)
        t.aside("a worker that nobody joins and that is not detached keeps its stack when it ends: "
                "each connection leaves one behind");
    else
        t.aside("each detached worker's stack went back as it ended, and the next worker took it again");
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
         .way = Way::preload,
         .how = "the harness's preload library makes pthread_detach return 0 and detach nothing",
         .preload = {"FAULT_PTHREAD_DETACH_NOOP=1"},
         .scene = rebound_detached,
         .survives = "each worker's stack goes back as it ends: the address space does not grow",
         .fails = "each connection leaves its worker's stack: the address space grows by one for each",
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
        {.program = "rebound",
         .name = "accept-pause",
         .prevents = "out of descriptors, every accept fails at once: rebound spins and prints its line as fast "
                     "as the terminal takes it",
         .way = Way::inject,
         .how = "strace skips every nanosleep: it returns 0 and waits for nothing",
         .syscall = "clock_nanosleep",
         .action = "retval=0",
         .every_call = true,
         .scene = accept_pause({}),
         .survives = "rebound pauses: next to no processor time while the client waits, which is let in once "
                     "a descriptor is free",
         .fails = "rebound spins: over a tenth of the second of processor time while the client waits",
         .source = "echo/rebound.cpp"},
    },
    .notes = {
        {"rebound:detached",
         {.fault = "every connection's worker ends",
          .tests = "`Rebound.EveryConnectionHasAWorkerThatEndsWithIt`"}},
        {"rebound:sigpipe",
         {.fault = "a client ends its stream and resets before its echo is written",
          .tests = "`LoggingEcho.AClientThatResetsWithDataInFlightDoesNotEndTheServer`"}},
        {"rebound:accept-pause",
         {.fault = "accept finds no free descriptor, and the connection waits in the queue",
          .tests = "`Servers/OutOfDescriptors.WaitsWithoutSpinningAndServesTheWaitingClientOnceADescriptorIsFree/rebound`"}},
    },
    .file = __FILE__,
});

}  // namespace tour
