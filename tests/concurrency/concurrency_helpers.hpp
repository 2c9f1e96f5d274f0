// What the tests of the concurrency demonstrations share beyond the harness:
// durations in seconds, and whether a number is an address in a process.
#pragma once

#include <sys/types.h>

#include "process.hpp"

namespace concurrency {

using suite::Clock;
using suite::Millis;
using suite::TimedLine;
using suite::TimedLines;

double seconds(Clock::duration d);

// Whether `address` falls inside one of the process's mappings.
bool address_mapped(pid_t pid, unsigned long address);

}  // namespace concurrency
