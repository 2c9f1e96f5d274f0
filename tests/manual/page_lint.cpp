/*
 * Runs mandoc's linter on one page, then man where it exists, and gathers what they print into one
 * list, an entry per line. Linter lines that the helper puts down to this machine are dropped;
 * man's lines are all kept.
 */
#include "page_lint.hpp"

#include <filesystem>
#include <sstream>

#include "process.hpp"
#include "registry.hpp"

namespace manual {

namespace {

namespace fs = std::filesystem;

// Whether a lint line is about this machine rather than the page: its
// manual database, or a system page that is not installed here.
bool about_this_machine(const std::string& line) {
    if (line.find("outdated mandoc.db") != std::string::npos) return true;
    const std::string missing = "referenced manual not found: Xr ";
    const auto at = line.find(missing);
    if (at == std::string::npos) return false;
    std::istringstream words(line.substr(at + missing.size()));
    std::string name, section;
    words >> name >> section;
    // A name in the suite's registry stays a problem of the page, whatever is installed here.
    if (suite::registry_entry(name) || section.empty()) return false;
    std::error_code ec;
    // Section 3p is looked up in man3, as a file beginning with name.3p, so compressed pages match
    // too. A directory that cannot be opened ends the loop at once, and the page counts as not
    // installed.
    for (fs::directory_iterator it(fs::path("/usr/share/man") / ("man" + section.substr(0, 1)), ec), end;
         !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(name + "." + section, 0) == 0) return false;
    return true;
}

}  // namespace

std::vector<std::string> page_problems(const std::string& page, const std::string& manpath) {
    std::vector<std::string> problems;
    std::string report;
    const int status =
        suite::run_command({"env", "MANPATH=" + manpath, "mandoc", "-T", "lint", "-W", "style", page}, &report);
    // env exits with 127 when it cannot find the command.
    if (status == 127) return {"mandoc is not installed (Debian package mandoc)"};
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (!about_this_machine(line)) problems.push_back(line);

    if (suite::run_command({"sh", "-c", "command -v man"}) != 0) return problems;  // man-db is optional here
    std::string rendered;
    // The page travels as $1, so the shell never parses its characters. Standard error is
    // redirected first, which keeps the warnings and discards the rendered text.
    if (suite::run_command({"sh", "-c", "man --warnings -l \"$1\" 2>&1 >/dev/null", "sh", page}, &rendered) != 0)
        problems.push_back("man -l " + page + " fails");
    std::istringstream warnings(rendered);
    for (std::string line; std::getline(warnings, line);) problems.push_back("man -l " + page + ": " + line);
    return problems;
}

}  // namespace manual
