// What the lab's tests share: a shell command's output, and a text quoted for sh.
#pragma once

#include <string>
#include <vector>

namespace lab_test {

struct Run {
    std::string output;  // standard output and error, together
    int status = -1;     // the exit status, or 128 + the signal that ended it
};

// Runs `command` with sh -c, bounded to `seconds` (then killed with all it started).
Run run(const std::string& command, int seconds);

// The text quoted for sh.
std::string quoted(const std::string& text);

}  // namespace lab_test
