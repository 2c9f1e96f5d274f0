#include "faults.hpp"

#include <cstdlib>
#include <string_view>

namespace suite {

std::string fault_library() {
    return SUITE_FAULT_LIBRARY;
}

Options with_faults(const std::vector<std::string>& settings, Options options) {
    constexpr std::string_view asan_name = "ASAN_OPTIONS=";
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan = std::string(asan_name) + (inherited != nullptr ? inherited : "");
    for (auto it = options.environment.begin(); it != options.environment.end(); ++it) {
        if (std::string_view(*it).substr(0, asan_name.size()) == asan_name) {
            asan = *it;
            options.environment.erase(it);
            break;
        }
    }
    if (asan.size() > asan_name.size()) asan += ":";
    options.environment.push_back(asan + "verify_asan_link_order=0");
    options.environment.push_back("LD_PRELOAD=" + fault_library());
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
}

}  // namespace suite
