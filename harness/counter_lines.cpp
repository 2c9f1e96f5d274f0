#include "counter_lines.hpp"

#include <charconv>

namespace suite {

namespace {

// The number that makes up all of `text`, if it is one. For an unsigned type
// from_chars takes no sign.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
    Number n{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<CounterLine> parse_counter_line(std::string_view line) {
    constexpr std::string_view main_prefix = "Main Thread : ";
    if (line.substr(0, main_prefix.size()) == main_prefix) {
        if (auto value = whole_number<long>(line.substr(main_prefix.size()))) return CounterLine{true, 0, *value};
        return std::nullopt;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto thread = whole_number<unsigned long>(line.substr(0, space));
    auto value = whole_number<long>(line.substr(space + 1));
    if (!thread || !value) return std::nullopt;
    return CounterLine{false, *thread, *value};
}

}  // namespace suite
