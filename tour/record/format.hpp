// How a recording writes its values and reads them back, and each event as
// one line of it (record.hpp has the format). For the files of this folder only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace tour::recorded {

// A text in double quotes, escaped, runs of a byte counted.
std::string quoted(const std::string& s);
// A time since `zero`, signed, in seconds with nine decimals.
std::string time_of(Clock::time_point at, Clock::time_point zero);

// The longest run of one byte a recording may write: no line of a scene is
// near it, and a damaged count must not take the memory.
constexpr unsigned long max_run = 1UL << 24;

// Reads the words and values of one line of a recording.
class Cursor {
public:
    explicit Cursor(std::string_view line) : rest_(line) {}

    bool done() const { return rest_.empty(); }

    std::optional<std::string> word() {
        skip_spaces();
        size_t n = 0;
        while (n < rest_.size() && rest_[n] != ' ' && rest_[n] != '=' && rest_[n] != '"') ++n;
        if (n == 0) return std::nullopt;
        std::string w(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return w;
    }

    bool equals() {
        if (rest_.empty() || rest_[0] != '=') return false;
        rest_.remove_prefix(1);
        return true;
    }

    std::optional<std::string> text() {
        skip_spaces();
        if (rest_.empty() || rest_[0] != '"') return std::nullopt;
        std::string out;
        size_t i = 1;
        for (; i < rest_.size() && rest_[i] != '"'; ++i) {
            if (rest_[i] != '\\') {
                out += rest_[i];
                continue;
            }
            if (++i == rest_.size()) return std::nullopt;
            switch (rest_[i]) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case '{': {
                    const size_t close = rest_.find('}', i);
                    if (out.empty() || close == std::string_view::npos || close == i + 1) return std::nullopt;
                    const std::string count(rest_.substr(i + 1, close - i - 1));
                    char* end = nullptr;
                    const unsigned long more = std::strtoul(count.c_str(), &end, 10);
                    if (end != count.c_str() + count.size() || count[0] == '-' || more > max_run)
                        return std::nullopt;
                    out.append(more, out.back());
                    i = close;
                    break;
                }
                case 'x': {
                    if (i + 2 >= rest_.size()) return std::nullopt;
                    const std::string hex(rest_.substr(i + 1, 2));
                    char* end = nullptr;
                    const long b = std::strtol(hex.c_str(), &end, 16);
                    if (end != hex.c_str() + 2) return std::nullopt;
                    out += static_cast<char>(b);
                    i += 2;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        if (i == rest_.size()) return std::nullopt;
        rest_.remove_prefix(i + 1);
        return out;
    }

    std::optional<long long> number() {
        const auto w = word();
        if (!w) return std::nullopt;
        char* end = nullptr;
        const long long n = std::strtoll(w->c_str(), &end, 10);
        if (end != w->c_str() + w->size()) return std::nullopt;
        return n;
    }

    std::optional<Clock::time_point> time(Clock::time_point zero) {
        const auto w = word();
        if (!w || w->size() < 12 || ((*w)[0] != '+' && (*w)[0] != '-')) return std::nullopt;
        const size_t dot = w->find('.');
        if (dot == std::string::npos || w->size() - dot != 10) return std::nullopt;
        char* end = nullptr;
        const unsigned long long whole = std::strtoull(w->c_str() + 1, &end, 10);
        if (end != w->c_str() + dot) return std::nullopt;
        const unsigned long long part = std::strtoull(w->c_str() + dot + 1, &end, 10);
        if (end != w->c_str() + w->size()) return std::nullopt;
        const long long ns = static_cast<long long>(whole * 1000000000ULL + part);
        return zero + Clock::duration((*w)[0] == '-' ? -ns : ns);
    }

private:
    void skip_spaces() {
        while (!rest_.empty() && rest_[0] == ' ') rest_.remove_prefix(1);
    }
    std::string_view rest_;
};

// An event as the line of a recording that holds it, and back: false when
// the line is not one.
std::string event_line(const Event& e, Clock::time_point zero);
bool read_event(Cursor& c, Clock::time_point zero, Event& e);

}  // namespace tour::recorded
