// Making chosen system and library calls of a program fail on demand: the
// suite's fault library (fault_shim.cpp, which lists the settings) preloaded
// into it.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace suite {

// The path of the fault library in the build tree.
std::string fault_library();

// `options` with the fault library preloaded and the NAME=value `settings`
// (FAULT_ACCEPT=2:103, FAULT_MALLOC_SIZE=400 ...) in the environment.
// AddressSanitizer wants its runtime first among the libraries and refuses a
// preloaded one before it unless told not to check: the program's
// ASAN_OPTIONS say so too.
Options with_faults(const std::vector<std::string>& settings, Options options = {});

}  // namespace suite
