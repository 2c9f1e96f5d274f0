// What every mode of the load generator shares: its options, its way of
// failing, its clock and its messages.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from `from` to `to`.
double seconds_between(Clock::time_point from, Clock::time_point to);
// `seconds` as a duration of the clock.
Clock::duration span(double seconds);

// --name value pairs after the mode; every mode takes what it knows and
// complains about the rest.
class Options {
public:
    Options(int argc, char** argv, int first);
    std::string text(const std::string& name, const std::string& fallback);
    long number(const std::string& name, long fallback);
    double real(const std::string& name, double fallback);
    void check_all_used() const;  // exits with status 2 on an unknown option

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> used_;
};

// Prints "loadgen: " and the message on standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);
// The same, with the system's text for errno appended.
[[noreturn]] void fail_errno(const std::string& message);

// The bytes of a test message: `size` bytes of `fill`, the last a newline.
// Printable, with no zero byte, so every server takes it as text.
std::string message(size_t size, char fill);

}  // namespace bench
