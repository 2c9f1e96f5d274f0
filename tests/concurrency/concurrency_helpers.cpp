/*
 * Turns clock durations into fractional seconds and scans /proc maps for an address.
 */
#include "concurrency_helpers.hpp"

#include <fstream>
#include <sstream>

namespace concurrency {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool address_mapped(pid_t pid, unsigned long address) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        // The end is exclusive: in 1000-2000, 1fff matches and 2000 does not.
        if (range >> std::hex >> from >> dash >> to && from <= address && address < to) return true;
    }
    // Also the answer when maps cannot be opened.
    return false;
}

}  // namespace concurrency
