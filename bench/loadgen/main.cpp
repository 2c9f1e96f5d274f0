// loadgen: the benchmark's load generator, its floor servers, and the
// helpers that bench/run needs around them.
//
//   loadgen MODE [--name value]...
//
// Client modes (echo_clients.cpp, relay_clients.cpp), each printing one line
// of name=value results (crowd, one a step):
//   rtt       --host --port --size --count --seconds
//   stream    --host --port --size --megabytes --window
//   connrate  --host --port --workers --seconds --size --threads
//   hold      --host --port --clients --pid --size --relay --self
//   idle      --host --port --clients --seconds --pid --pending --timeout
//   crowd     --host --port --steps N,N,... --pid --size --count --seconds --pending
//   cost      --host --port --pid --connections --messages --workers --echoed --clients
//   fanout    --host --port --clients --messages --size --self --senders --turns --threads
// Servers, which run until they are killed (floor.cpp):
//   floor        --port --reply echo|block --buffer --backlog --nodelay --hosts
//   floor-relay  --port --buffer --backlog --nodelay --hosts
// Helpers for the driver (driver.cpp, isolate.cpp):
//   isolate COMMAND...   runs COMMAND in private network, process and mount
//                        namespaces with only lo, up, and limits raised;
//                        everything it starts ends with it
//   wait --port P [--free 1 | --unbound 1 | --settled 1 --pid P --fds N] [--seconds S]
//                        waits until something listens on P; or nothing
//                        does; or no socket at all is bound to P (TIME_WAIT
//                        included); or the server has closed every connection
//                        and its processes hold no more than N descriptors
//   descriptors --pid P  prints the descriptors the server's processes hold
//   processes --pid P    prints the server's processes (it and its descendants), one line
//   workers --pid P --kind K  prints a pool's workers, counted as its kind makes them
//   machine [--cgroup DIR | --pid P]  prints the processors' busy and total
//                        clock ticks so far and the run's own: BUSY TOTAL OURS
//   xinetd-config --out FILE --log FILE --service NAME --port P
//                 (--server PATH [--env NAME=value...] | --internal ID)
#include <csignal>
#include <cstdio>
#include <string>

#include "modes.hpp"

namespace {

using Mode = int (*)(bench::Options&);

struct Entry {
    const char* name;
    Mode run;
};

constexpr Entry modes[] = {
    {"rtt", bench::run_rtt},
    {"stream", bench::run_stream},
    {"connrate", bench::run_connrate},
    {"hold", bench::run_hold},
    {"idle", bench::run_idle},
    {"crowd", bench::run_crowd},
    {"cost", bench::run_cost},
    {"fanout", bench::run_fanout},
    {"floor", bench::run_floor},
    {"floor-relay", bench::run_floor_relay},
    {"wait", bench::run_wait},
    {"descriptors", bench::run_descriptors},
    {"processes", bench::run_processes},
    {"workers", bench::run_workers},
    {"machine", bench::run_machine},
    {"xinetd-config", bench::run_xinetd_config},
};

int usage() {
    std::fprintf(stderr, "usage: loadgen MODE [--name value]...   (MODE:");
    for (const Entry& e : modes) std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, ")\n       loadgen isolate COMMAND...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    bench::raise_limits();
    if (mode == "isolate") bench::run_isolated(argv + 2);
    std::signal(SIGPIPE, SIG_IGN);
    bench::Options o(argc, argv, 2);
    for (const Entry& e : modes)
        if (mode == e.name) return e.run(o);
    return usage();
}
