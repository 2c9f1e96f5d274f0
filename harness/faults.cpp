/*
 * Builds on the caller's options: preloads the fault library, relaxes AddressSanitizer's
 * link-order check, then appends the fault settings to the environment.
 */
#include "faults.hpp"

namespace suite {

std::string fault_library() {
    return SUITE_FAULT_LIBRARY;
}

Options with_faults(const std::vector<std::string>& settings, Options options) {
    add_asan_option(options, "verify_asan_link_order=0");
    options.environment.push_back("LD_PRELOAD=" + fault_library());
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
}

}  // namespace suite
