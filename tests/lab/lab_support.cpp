#include "lab_support.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace lab_test {

Run run(const std::string& command, int seconds) {
    const std::string bounded = "timeout -k 5 " + std::to_string(seconds) + " sh -c " + quoted(command) + " 2>&1";
    Run r;
    FILE* pipe = popen(bounded.c_str(), "r");
    if (pipe == nullptr) return r;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) r.output.append(chunk, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace lab_test
