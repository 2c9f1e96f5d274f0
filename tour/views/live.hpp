// The live tour (--live, --step): the scenes one after another, each line
// printed at the moment it happens, and with --step a stop at each aside
// until the teacher goes on (Enter) or ends the scene (q).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/transcript.hpp"

namespace tour {

// Lines held a while before they are printed, so that lines that come in
// late (a trace's, written once the calls before it are known) still come
// out in the order they happened; those of one moment in the order they came.
// `Line` has its moment, `at`, and its place in that order, `number`, which
// `add` gives it. Its owner keeps it under its own lock.
template <class Line>
class Held {
public:
    void add(Line line) {
        line.number = added_++;
        lines_.push_back(std::move(line));
    }
    // The earliest line that happened by `due`, taken out; none when there is none.
    std::optional<Line> next(Clock::time_point due) {
        std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) {
            return a.at < b.at || (a.at == b.at && a.number < b.number);
        });
        if (lines_.empty() || lines_.front().at > due) return std::nullopt;
        Line line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        return line;
    }
    bool empty() const { return lines_.empty(); }
    long added() const { return added_; }

private:
    std::vector<Line> lines_;
    long added_ = 0;
};

class Live {
public:
    // `delay`: how long each line is held so that lines that come in late
    // (a trace's, written once the calls before it are known) still come
    // out in time order. `step`: stops at each aside.
    Live(Clock::duration delay, bool step);
    ~Live();
    Live(const Live&) = delete;

    // The transcripts of the next scene, printed as they fill; with two or
    // more, each line is marked with its program's name.
    void begin_scene(const std::vector<Transcript*>& transcripts);
    // Waits until everything of the scene is printed, then its verdicts.
    void end_scene();

private:
    struct Entry {
        Clock::time_point at;
        std::string text;
        bool pause = false;
        long number = 0;  // the order they came in, for lines of the same moment
    };
    bool add(const std::string& tag, Clock::time_point at, const std::string& text, bool pause);
    void print_loop();
    bool ask();  // at a stop: true to go on, false to end the scene

    Clock::duration delay_;
    bool step_;
    std::vector<Transcript*> scene_;
    std::mutex lock_;
    std::condition_variable changed_;
    Held<Entry> queue_;
    long printed_ = 0;
    long answered_ = -1;  // the stop whose answer has been read, and the answer
    bool answer_ = true;
    bool stopping_ = false;
    bool input_ended_ = false;
    std::thread printer_;
};

// Takes the terminal's keys one by one, unechoed (--step, a play's prompt),
// and with `signal_keys_too` ^C and ^D as keys as well; false when standard
// input is no terminal or it cannot be changed.
bool keys_one_by_one(bool signal_keys_too);
// Puts the terminal back as it was, if keys_one_by_one changed it (the
// tour's signal handler calls it before it ends the tour, so that a
// SIGTERM or SIGHUP leaves no terminal without its echo).
void restore_terminal();

}  // namespace tour
