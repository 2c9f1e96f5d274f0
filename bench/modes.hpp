// The modes of the load generator, each printing one line of results.
#pragma once

#include "common.hpp"

namespace bench {

int run_rtt(Options& o);
int run_stream(Options& o);
int run_connrate(Options& o);
int run_fanout(Options& o);
int run_hold(Options& o);
int run_idle(Options& o);
int run_floor(Options& o);
int run_floor_relay(Options& o);

}  // namespace bench
