// What the tests of the concurrency demonstrations share: output lines with
// the time each one appeared, and facts about a process from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace concurrency {

using suite::Clock;
using suite::Millis;

struct TimedLine {
    Clock::time_point at;  // when the test first saw the whole line
    std::string text;      // without its newline
};
using TimedLines = std::vector<TimedLine>;

// The complete lines of `text`, without their newlines.
std::vector<std::string> split_lines(std::string_view text);

// Stamps each complete line of p's standard output as it appears, until
// `done(lines)` holds or `limit` passes; returns the lines seen either way.
TimedLines watch_lines(const suite::Process& p, const std::function<bool(const TimedLines&)>& done,
                       Millis limit);

double seconds(Clock::duration d);

// Whether `address` falls inside one of the process's mappings.
bool address_mapped(pid_t pid, unsigned long address);

}  // namespace concurrency
