// The record of one program's visit: what each side sent, received and
// printed, with times since the program started, and whether all of it was
// what the program should do.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/streams.hpp"

namespace tour {

// Bytes made readable: text as it is, other bytes escaped, runs of repeated
// bytes counted ("hello\n + 1018 zero bytes").
std::string show(std::string_view bytes);

// A block with its length first: "1024 bytes: hello\n + 1018 zero bytes".
std::string block(std::string_view bytes);

// Characters as a reader counts them: a UTF-8 sequence ("→") is one.
size_t width_of(std::string_view s);
// Where the first `n` characters of `s` end, in bytes.
size_t bytes_for(std::string_view s, size_t n);

// The lines as a terminal `columns` wide shows them: an aside (an untimed
// line) longer than that broken at its spaces, each further line indented
// under it. With `columns` 0, as they are.
std::string fit_to_width(const std::string& lines, size_t columns);

// How wide the terminal on standard output is, or 0 when it is not one.
size_t terminal_columns();

// A line as the transcript tells it: its text, and for a timed line the
// moment its stamp shows.
struct Told {
    std::optional<Clock::time_point> stamp;  // none: an untimed line, its text as it is shown
    std::string text;
};
// The lines the transcript shows for an event; none for an event only the pictures draw.
std::vector<Told> told_of(const Event& e);
// Whether an event is the tour's own words (its narration, what it did to a
// program or saw of it): shown in the transcript, never drawn.
bool tours_words(const Event& e);
// A line as render() shows it: its stamp counted from `zero`, or its indent.
std::string shown(const Told& line, Clock::time_point zero);
std::vector<std::string> lines_of(const Event& e, Clock::time_point zero);

// Thrown from an aside at which the teacher ends a paced scene (--step);
// the scene's programs and clients are stopped on the way out.
struct SceneEnded : std::runtime_error {
    SceneEnded() : std::runtime_error("the scene was ended at an aside") {}
};

class Transcript {
public:
    Transcript(std::string name, std::string model);

    // Everything a view of the visit reads, with the values the run decided.
    struct Contents {
        std::string name, model;
        Clock::time_point zero;
        std::vector<Event> events;
        int checks = 0, failures = 0;
        std::string skipped;
        bool complete = false;            // the events are resolved, and
        std::vector<Transfer> transfers;  // these are their transfers
        std::vector<std::pair<size_t, size_t>> signals;  // and each signal sent, with the call that took it
    };
    // A visit taken from its contents (a recording's), which shows as the
    // one they were taken from.
    explicit Transcript(Contents contents);
    Contents contents() const;

    const std::string& name() const { return name_; }

    // The moment from which the times count: the first call, made when the
    // visit's first program starts.
    void start_clock();

    // Something that happened. One that shows a line is never shown before
    // the line above it (of two threads that add one at once, the second
    // comes at the same moment or later); live, its lines go to the sink.
    void add(Event e);
    // The same, only while the transcript shows exactly `lines` lines; false when it did not.
    bool add_if_shown(Event e, size_t lines);
    // Events that happened at their times: each that shows a line put among
    // the others where its time belongs, the others after all.
    void merge(std::vector<Event> events);
    // The tour's own words, now or at `at`: a timed line.
    void event(const std::string& text);
    void event_at(Clock::time_point at, const std::string& text);
    // When each line so far is shown as happening.
    std::vector<Clock::time_point> times() const;
    // How many lines it shows so far.
    size_t line_count() const;
    // An untimed line under the last event: what it shows.
    void aside(const std::string& text);
    // The same for an aside made where the scene cannot end (a destructor's).
    void note(const std::string& text);
    // Live: every line also goes to `sink` as it is added, with the moment
    // it happened; an aside with `pause` set, and a sink that returns false
    // for it ends the scene (aside throws SceneEnded, once).
    using Sink = std::function<bool(Clock::time_point at, const Told& line, bool pause)>;
    void go_live(Sink sink);
    bool ended() const { return ended_; }
    std::string header() const;  // the first line of render()
    std::string footer() const;  // the verdict that ends it
    // Records an expectation; a failed one is shown with what happened instead.
    bool check(bool ok, const std::string& expected, const std::string& actual = "");
    // The visit did not take place; says why.
    void skip(const std::string& reason);

    // Sources of events that happen on their own (a program's output) are
    // drained before each event that the tour itself causes, so the order of
    // the lines is the order of the happenings.
    using Source = std::list<std::function<void()>>::iterator;
    Source add_source(std::function<void()> drain);
    void remove_source(Source source);
    void sync();

    std::vector<Event> events() const;
    // The events with each connection named as both its ends know it
    // (resolve_streams), the stretches of bytes paired from the write that
    // sent each to the read that took it (pair_transfers), and each signal
    // joined to the call that took it (join_signals): worked out once, when
    // the visit is over (complete), for the views that draw the whole of it.
    struct Resolved {
        std::vector<Event> events;
        std::vector<Transfer> transfers;
        std::vector<std::pair<size_t, size_t>> signals;
    };
    void complete();
    Resolved resolved() const;  // of a visit not completed yet, worked out for this call
    const std::string& model() const { return model_; }
    Clock::time_point zero() const;

    bool passed() const;
    bool skipped() const;
    std::string render() const;

private:
    // Appends one event, its stamp not before the last line's; its lines, for the sink.
    std::vector<Told> append(Event e);
    Clock::time_point last_stamp() const;  // of the last line shown, or zero
    void add_aside(const std::string& text);

    std::string name_;
    std::string model_;
    mutable std::mutex lock_;
    Clock::time_point zero_ = Clock::now();
    bool clock_started_ = false;
    std::vector<Event> events_;
    size_t lines_ = 0;  // the lines the events show
    bool complete_ = false;
    std::vector<Transfer> transfers_;
    std::vector<std::pair<size_t, size_t>> signals_;
    int checks_ = 0;
    int failures_ = 0;
    std::string skipped_;
    void to_sink(Clock::time_point at, const std::vector<Told>& lines) const;
    bool paused_here(const Told& line);  // false once the scene is to end
    Sink sink_;
    std::atomic<bool> ended_{false};
    bool thrown_ = false;
    std::mutex sources_lock_;
    std::list<std::function<void()>> sources_;
};

}  // namespace tour
