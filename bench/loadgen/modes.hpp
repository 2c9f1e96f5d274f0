// The modes of the load generator. The client modes print one line of
// results (crowd, one a step); the floors serve until they are killed; the
// driver's helpers do one thing for bench/run and end.
#pragma once

#include "cli.hpp"

namespace bench {

// Echo clients (echo_clients.cpp).
int run_rtt(Options& o);
int run_stream(Options& o);
int run_connrate(Options& o);
int run_hold(Options& o);
int run_idle(Options& o);
int run_crowd(Options& o);
int run_cost(Options& o);
// Relay clients (relay_clients.cpp).
int run_fanout(Options& o);
// Floors (floor.cpp).
int run_floor(Options& o);
int run_floor_relay(Options& o);
// The driver's helpers (driver.cpp).
int run_wait(Options& o);
int run_descriptors(Options& o);
int run_processes(Options& o);
int run_workers(Options& o);
int run_machine(Options& o);
int run_xinetd_config(Options& o);
// Private namespaces for the whole run (isolate.cpp).
[[noreturn]] void run_isolated(char** command);
// Raises the limits on descriptors and processes as far as they go: every
// mode and everything started in the namespaces has them.
void raise_limits();

}  // namespace bench
