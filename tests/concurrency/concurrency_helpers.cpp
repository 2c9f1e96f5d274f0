#include "concurrency_helpers.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc.hpp"

namespace concurrency {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

TimedLines watch_lines(const suite::Process& p, const std::function<bool(const TimedLines&)>& done,
                       Millis limit) {
    TimedLines lines;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        std::vector<std::string> seen = split_lines(p.output());
        for (size_t i = lines.size(); i < seen.size(); ++i) lines.push_back({now, seen[i]});
        if (done(lines) || now >= deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool address_mapped(pid_t pid, unsigned long address) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && from <= address && address < to) return true;
    }
    return false;
}

}  // namespace concurrency
