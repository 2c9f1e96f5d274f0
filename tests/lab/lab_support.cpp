/*
 * Runs shell commands under a time limit and quotes text for them.
 */
#include "lab_support.hpp"

#include <chrono>

#include "process.hpp"

namespace lab_test {

Run run(const std::string& command, int seconds) {
    Run r;
    r.status = suite::run_command({"sh", "-c", command}, &r.output, std::chrono::seconds(seconds));
    return r;
}

std::string quoted(const std::string& text) {
    std::string q = "'";
    // Nothing escapes inside single quotes, so each one closes, adds \' and reopens: it's gives
    // 'it'\''s'.
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace lab_test
