/*
 * Turns the fault cases into test names and into the Markdown of the reliability page. sweep_table
 * first counts the cases, their sites and their errors, then writes one row a case, with
 * what_happens for the wording and name_of for the test to look up, and last the table of
 * unreached sites. A test compares the built page with this string exactly, so any change of
 * wording here needs the page built again.
 */
#include "sweep_cases.hpp"

#include <set>
#include <sstream>

#include "faults_support.hpp"
#include "registry.hpp"

namespace sweep {

namespace {

using suite::Stream;

// Sites that neither strace nor the preload library reaches, and why.
const char* const unreached[][3] = {
    {"carillon", "accept, receive, send",
     "the ring's own operations: the kernel runs them without a system call of their own, and posts their "
     "errors as completions; only io_uring_enter is a call to fail"},
    {"porter", "socket, accept", "its super-server makes the socket and accepts; porter only reads and writes"},
};

}  // namespace

// The first call reads the tables from disk; sweep_test.cpp makes it while its own statics are
// being set up.
const std::vector<Case>& cases() {
    return faults::program_fault_cases();
}

// GoogleTest takes only letters, digits and underscores here and wants each name once, so two rows
// may not agree in program, call, error and lasting, even if their outcomes differ.
std::string name_of(const Case& c) {
    return c.program + "_" + c.call + "_" + c.error + (c.lasting ? "_lasting" : "");
}

namespace {

// What the case holds the program to, in a sentence of the table.
std::string what_happens(const Case& c) {
    const std::string where = c.stream == Stream::output ? "standard output" : "standard error";
    // The ellipsis is there because `says` is only the start of what is printed.
    const std::string said = !c.says.empty() ? "\"" + c.says + "…\" on " + where : "";
    std::string text;
    // There is no default, so a new outcome needs its own case here or its row has no text.
    switch (c.then) {
        case Then::ends:
            text = "ends with status " + std::to_string(c.status) + (said.empty() ? ", silently" : ", " + said);
            break;
        case Then::goes_on:
            text = "goes on: " + said;
            break;
        case Then::waits:
            text = "stays up and waits without spinning" + (said.empty() ? ", silently" : "; " + said);
            break;
        case Then::serves:
            text = "that client's connection may end; every other and every later client is served" +
                   (said.empty() ? "" : "; " + said);
            break;
        case Then::serves_all:
            text = "passed over: every client served, this one too" + (said.empty() ? "" : "; " + said);
            break;
    }
    if (!c.page.empty()) text += " (recorded: " + c.page + ")";
    return text;
}

}  // namespace

std::string sweep_table() {
    std::ostringstream t;
    std::set<std::string> sites, errors;
    for (const Case& c : cases()) {
        // Sets count each site and error once: EIO and EINTR at one program's read make two cases,
        // one site and two errors.
        sites.insert(c.program + " " + c.call);
        errors.insert(c.error);
    }
    t << "The sweep's cases, " << cases().size() << " of them at " << sites.size() << " sites (program and call) with "
      << errors.size() << " errors, all " << suite::registry().size() << " programs:\n\n";
    t << "| program | call | error | what happens | test |\n|---|---|---|---|---|\n";
    for (const suite::ProgramEntry& e : suite::registry()) {
        for (const Case& c : cases()) {
            if (e.name != c.program) continue;
            t << "| " << c.program << " | " << c.call << " | " << c.error << (c.lasting ? " (lasting)" : "")
              << (!c.preload.empty() ? " (the preload library: " + c.preload + ")" : "") << " | "
              << what_happens(c) << " | `Sites/FaultSweep.DoesWhatItsPageSays/" << name_of(c) << "` |\n";
        }
    }
    t << "\nWhere neither strace nor the preload library reaches:\n\n| program | calls | why |\n|---|---|---|\n";
    for (const auto& u : unreached) t << "| " << u[0] << " | " << u[1] << " | " << u[2] << " |\n";
    return t.str();
}

}  // namespace sweep
