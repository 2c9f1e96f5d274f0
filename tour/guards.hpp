// --without: the tour runs a program twice against the client that provokes
// a fault, once as it is and once with one guard taken away at run time (a
// call skipped or made to fail by strace, or the harness's preload library),
// the program's file and build unchanged, and shows what the guard prevents.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace tour {

struct Settings;

// Changes `path` and `options` so that the program starts under strace with
// settings.inject, its trace thrown away: the run without a guard.
void run_under_injector(const Settings& settings, std::string& path, suite::Options& options);

// What a line of the --syscalls view adds to a call that --without changed,
// from what strace noted after its result ("(INJECTED)"), or "".
std::string injected_mark(const std::string& note, const std::string& error);

// With no names, lists every guard: PROGRAM:GUARD, what it prevents, how it
// is taken away (or why it is not). Else runs each guard named (PROGRAM:GUARD,
// or PROGRAM for all of its guards) twice; returns the tour's exit status.
int run_without(const std::vector<std::string>& names, const Settings& settings);

}  // namespace tour
