// Between reading a trace and showing it: which calls carry the model,
// tight loops summed up, the lines of a trace on the tour's clock, and what
// a unit of a program's work cost. For the files of this folder only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "import/reading.hpp"
#include "import/trace.hpp"
#include "trace/strace.hpp"

namespace tour::importer {

using trace::Parsed;

constexpr size_t loop_window = 8;        // a call is a repeat when one like it came this few calls before
constexpr size_t shortest_summed = 16;   // shorter runs of repeats are shown call by call
constexpr size_t fewest_alike = 4;       // unless they are this many calls alike to the letter
constexpr double tight_loop_gap = 0.01;  // a loop is tight when its calls come this close, in seconds
constexpr double shortest_wait = 0.001;  // a call this long waited: it is shown where it returned
constexpr double shortest_wait_shown = 0.005;  // and from this long on, with how long it waited

// The calls that wait for something to happen: each is shown where it returned.
bool waits(const Call& c);

// One line that the trace shows.
struct Line {
    double at;  // seconds since the epoch
    std::string text;
    // For the pictures: whose call (or loop) it was, from when to when, how
    // many calls, and whether it is a call that waits for something to happen.
    pid_t tid = 0;
    double begin = 0, end = 0;
    long count = 1;
    bool waits = false;
    double until = 0;    // a wait's beginning, shown only if something else happens before `until`
    bool aside = false;  // an untimed line under the one before
    bool open = false;   // a loop's line whose loop may not be over yet
};

// Everything a trace shows, read so far.
struct View {
    Parsed parsed;
    People people;
    std::optional<Futexes> futexes;
    std::vector<bool> model;
    std::vector<Line> lines;  // in time order
    long returned = 0, left = 0, summed = 0;
    std::map<std::string, long> left_out;
};

// The trace's text read so far, with what it shows: the model's calls, the
// lines, the loops summed up, a stock server's own work (`rule`'s startup).
View view_of(const std::string& text, const std::string& name, const UnitRules& rule, bool growing);

// Keeps the line where a wait began only when something else, a line of
// the view or of the transcript (`others`, seconds since the epoch),
// happened while it waited.
void keep_begun_if_anything_between(std::vector<Line>& lines, const std::vector<double>& others);

// The calls of one unit, by index into the trace's calls, and its line of counts.
std::vector<size_t> unit_calls(const Unit& u, const std::vector<Call>& calls, const People& people,
                               const std::vector<bool>& model);
std::string unit_line(const Unit& u, const std::vector<size_t>& picked, const std::vector<Call>& calls,
                      const People& people, const std::vector<bool>& model);

}  // namespace tour::importer
