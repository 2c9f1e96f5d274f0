// Linting a manual page as its reader's tools see it: mandoc's linter at its
// style level, and man's own warnings when it renders the page.
#pragma once

#include <string>
#include <vector>

namespace manual {

// What mandoc and man find wrong with the page (plain or compressed), one
// line each; references resolve along `manpath` (a MANPATH value). Lines
// about this machine rather than the page (its manual database, a system
// page not installed here) are left out. Empty when the page is clean.
std::vector<std::string> page_problems(const std::string& page, const std::string& manpath);

}  // namespace manual
