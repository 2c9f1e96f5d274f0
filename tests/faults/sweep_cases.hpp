// The fault sweep's cases: every program's calls of its model, each made to
// fail with an error the world can cause there, and what the program must
// do then. The sweep runs each as a test of its own (sweep_test.cpp); the
// build prints them as the table of its reliability page (fault_table.cpp).
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace sweep {

// What the program must do once the call has failed.
enum class Then {
    serves,        // goes on serving: the victim may be dropped, every other and every later client is served
    serves_all,    // goes on serving, the victim too: the failure is retried or passed over
    waits,         // a lasting failure: it stays up, waiting, without spinning, and says `says` if anything
    ends,          // ends with `status`, saying `says` on `stream`
    goes_on,       // says `says` on `stream` and goes on running
};

struct Case {
    const char* program;
    const char* call;   // the call of the model; the table of calls (calls.hpp) names its system calls
    const char* error;  // the errno strace injects
    bool lasting = false;
    Then then = Then::serves;
    const char* says = "";  // the start of what it prints on `stream`, or "" for nothing
    suite::Stream stream = suite::Stream::errors;
    int status = 1;
    const char* page = "";  // the page's paragraph that records this as a mend, or ""
    // For an allocation, which strace does not reach: the preload
    // library's setting that makes it fail (faults.hpp), in place of strace.
    const char* preload = "";
};

// The cases of the table in sweep_cases.cpp, then those of each program's
// own table beside its tests (tests/<folder>/<name>.faults).
const std::vector<Case>& cases();

// The case's name as a test: PROGRAM_CALL_ERROR, with _lasting for a lasting one.
std::string name_of(const Case& c);

// The table of the cases in Markdown, with the sites that nothing reaches.
std::string sweep_table();

}  // namespace sweep
