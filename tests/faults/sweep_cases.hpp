// The fault sweep's cases: every program's calls of its model, each made to
// fail with an error the world can cause there (an interrupted wait: a stop
// and a continue make one), and what the program must do then. The sweep runs each as a test of its own (sweep_test.cpp); the
// build prints them as the table of its reliability page (fault_table.cpp).
#pragma once

#include <string>
#include <vector>

#include "faults_support.hpp"

namespace sweep {

// A case: a program's call made to fail with an error, and what the
// program must do then (faults_support.hpp).
using Case = faults::FaultCase;
using faults::Then;

// The cases of each program's own table beside its tests
// (tests/<folder>/<name>.faults), in the registry's order.
const std::vector<Case>& cases();

// The case's name as a test: PROGRAM_CALL_ERROR, with _lasting for a lasting one.
std::string name_of(const Case& c);

// The table of the cases in Markdown, with the sites that nothing reaches.
std::string sweep_table();

}  // namespace sweep
