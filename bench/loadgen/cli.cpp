/*
 * Turns the words after the mode into a map of names to values, hands them out by type, and ends
 * the program on bad input. A lookup is what marks a name as known, given or not, so a mode must
 * read all its options before it calls check_all_used. A name still unmarked then ends the run.
 */
#include "cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Options::Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) fail("expected --name value, got \"" + name + "\"");
        // The value is taken as it stands, so "--fds -1" works; a repeated name keeps its last
        // value.
        values_[name.substr(2)] = argv[i + 1];
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) {
    used_[name] = true;
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

long Options::number(const std::string& name, long fallback) {
    std::string v = text(name, "");
    // An empty value counts as absent.
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0') fail("--" + name + " wants a whole number, not \"" + v + "\"");
    return n;
}

double Options::real(const std::string& name, double fallback) {
    std::string v = text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != '\0') fail("--" + name + " wants a number, not \"" + v + "\"");
    return d;
}

void Options::check_all_used() const {
    for (const auto& [name, value] : values_)
        if (!used_.count(name)) {
            std::fprintf(stderr, "loadgen: this mode takes no --%s\n", name.c_str());
            std::exit(2);
        }
}

void fail(const std::string& message) {
    std::fprintf(stderr, "loadgen: %s\n", message.c_str());
    std::exit(1);
}

void fail_errno(const std::string& message) {
    fail(message + ": " + std::strerror(errno));
}

std::string message(size_t size, char fill) {
    std::string m(size, fill);
    // message(4, 'x') is "xxx" and a newline; size 1 leaves the newline alone, and back() on an
    // empty string would be undefined.
    if (size > 0) m.back() = '\n';
    return m;
}

}  // namespace bench
