// The lines the two counter demonstrations print, read back: main's "Main Thread : N"
// every two seconds and each worker's "THREAD N", its pthread_self() as an
// unsigned decimal and the counter it read.
#pragma once

#include <optional>
#include <string_view>

namespace suite {

struct CounterLine {
    bool from_main = false;
    unsigned long thread = 0;  // a worker's pthread_self(), as printed; 0 for main
    long value = 0;
};

// The line's parts, or nothing when it is neither kind of line.
std::optional<CounterLine> parse_counter_line(std::string_view line);

}  // namespace suite
