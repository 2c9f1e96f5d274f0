/*
 * Keeps a run's events in one list, counts the lines they show, and turns them into text: live
 * through an optional sink, or at the end through render. New events reach the list through
 * append, or through merge for a batch, with lock_ held; their lines go to the sink after the lock
 * is released. Asides and notes go to the sink by paused_here instead, which can end the scene.
 * Pairing of transfers and signals comes last, once in complete, or on a copy in resolved. The
 * free functions show bytes as text and wrap asides to the terminal.
 */
#include "events/transcript.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "process.hpp"

namespace tour {

namespace {

constexpr size_t shortest_counted_run = 8;  // shorter runs of one byte are shown as they are
constexpr size_t longest_shown_text = 160;  // longer stretches of text are cut in the middle

// Sizes are counted before escaping. Of 200 bytes it keeps the first 120 and the last 20, with
// "[... 60 bytes ...]" between.
std::string show_text(std::string_view text) {
    if (text.size() <= longest_shown_text) return suite::escape(text);
    const size_t head = longest_shown_text - 40, tail = 20;
    return suite::escape(text.substr(0, head)) + "[... " + std::to_string(text.size() - head - tail) +
           " bytes ...]" + suite::escape(text.substr(text.size() - tail));
}

std::string show_run(char byte, size_t count) {
    if (byte == 0) return std::to_string(count) + " zero bytes";
    return std::to_string(count) + " times '" + suite::escape(std::string_view(&byte, 1)) + "'";
}

}  // namespace

// Splits the bytes into runs of one value and the text between them. "ab", eight "x" and two zero
// bytes give three parts joined by " + ", the last two as "8 times 'x'" and "2 zero bytes". No
// bytes give an empty string.
std::string show(std::string_view bytes) {
    std::vector<std::string> parts;
    // text_from is where the text not yet put in parts begins. A run too short to count leaves it
    // alone, and so stays part of that text.
    size_t text_from = 0, i = 0;
    while (i < bytes.size()) {
        size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
        // A run of zero bytes of two or more always counts: that is how frames end.
        const size_t shortest = bytes[i] == 0 ? 2 : shortest_counted_run;
        if (j - i >= shortest) {
            if (i > text_from) parts.push_back(show_text(bytes.substr(text_from, i - text_from)));
            parts.push_back(show_run(bytes[i], j - i));
            text_from = j;
        }
        i = j;
    }
    if (text_from < bytes.size()) parts.push_back(show_text(bytes.substr(text_from)));
    std::string s;
    for (const auto& part : parts) s += (s.empty() ? "" : " + ") + part;
    return s;
}

std::string block(std::string_view bytes) {
    return std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
           (bytes.empty() ? "" : ": " + show(bytes));
}

Transcript::Transcript(std::string name, std::string model)
    : name_(std::move(name)), model_(std::move(model)) {}

// The clock counts as started, so that a later start_clock leaves the recorded zero alone.
Transcript::Transcript(Contents c)
    : name_(std::move(c.name)),
      model_(std::move(c.model)),
      zero_(c.zero),
      clock_started_(true),
      events_(std::move(c.events)),
      complete_(c.complete),
      transfers_(std::move(c.transfers)),
      signals_(std::move(c.signals)),
      checks_(c.checks),
      failures_(c.failures),
      skipped_(std::move(c.skipped)) {
    // Contents carries no line count, so it is worked out again from the events.
    for (const Event& e : events_) lines_ += told_of(e).size();
}

Transcript::Contents Transcript::contents() const {
    std::lock_guard g(lock_);
    return {name_, model_, zero_, events_, checks_, failures_, skipped_, complete_, transfers_, signals_};
}

void Transcript::start_clock() {
    std::lock_guard g(lock_);
    if (clock_started_) return;
    clock_started_ = true;
    zero_ = Clock::now();
}

// The stamp of the last event that shows a line, or zero_ when there is none. It takes no lock:
// the caller must hold lock_.
Clock::time_point Transcript::last_stamp() const {
    for (auto e = events_.rbegin(); e != events_.rend(); ++e)
        if (!told_of(*e).empty()) return e->stamp;
    return zero_;
}

// The caller holds lock_ and passes the returned lines on. An event that shows no line keeps its
// own stamp, even one earlier than its neighbours'.
std::vector<Told> Transcript::append(Event e) {
    // Never shown before the line above: of two threads that add a line at
    // once (two programs' output, a client's act), the one added second
    // comes at the same moment or later.
    std::vector<Told> lines = told_of(e);
    if (!lines.empty()) {
        e.stamp = std::max(e.stamp, last_stamp());
        // Worked out again, because the stamp may have just moved.
        lines = told_of(e);
        lines_ += lines.size();
    }
    events_.push_back(std::move(e));
    return lines;
}

// Called with lock_ released, so a slow sink does not hold up threads that add or read events.
void Transcript::to_sink(Clock::time_point at, const std::vector<Told>& lines) const {
    if (!sink_) return;
    for (const auto& line : lines) sink_(at, line, false);
}

void Transcript::go_live(Sink sink) {
    sink_ = std::move(sink);
}

// Shows the line and asks the sink to pause there. Once the sink answers false, ended_ stays set:
// later lines are still shown, but without a pause, and the result is false. With no sink there is
// nothing to wait for, and the result is true.
bool Transcript::paused_here(const Told& line) {
    if (!sink_) return true;
    if (ended_)
        sink_(Clock::now(), line, false);
    else if (!sink_(Clock::now(), line, true))
        ended_ = true;
    return !ended_;
}

void Transcript::add(Event e) {
    std::vector<Told> lines;
    Clock::time_point at;
    {
        std::lock_guard g(lock_);
        lines = append(std::move(e));
        // Read back from the list, since append may have raised the stamp and e has been moved
        // away.
        at = events_.back().stamp;
    }
    to_sink(at, lines);
}

// Adds the event only if no line has been added since the caller read `lines`. The comparison and
// the append share one lock, so no line can slip in between. Events that show nothing do not
// change the count.
bool Transcript::add_if_shown(Event e, size_t lines) {
    std::vector<Told> shown;
    Clock::time_point at;
    {
        std::lock_guard g(lock_);
        if (lines_ != lines) return false;
        shown = append(std::move(e));
        at = events_.back().stamp;
    }
    to_sink(at, shown);
    return true;
}

std::vector<Clock::time_point> Transcript::times() const {
    std::lock_guard g(lock_);
    std::vector<Clock::time_point> times;
    // One stamp for each line, not each event: an event of two lines gives its stamp twice.
    for (const Event& e : events_) times.insert(times.end(), told_of(e).size(), e.stamp);
    return times;
}

size_t Transcript::line_count() const {
    std::lock_guard g(lock_);
    return lines_;
}

namespace {

// A trace's mark that a live tour has shown already, as the follower read
// the trace, and the pictures now draw as the whole trace has it: the one
// the transcript holds, from then on drawn too. The two readings of the
// clocks' offset differ a little.
bool drawn_where_shown(std::vector<Event>& events, const Event& e) {
    constexpr auto same_moment = std::chrono::milliseconds(2);
    const Mark* m = e.as<Mark>();
    if (!m || m->shown || !m->drawn) return false;
    for (Event& old : events) {
        Mark* o = old.as<Mark>();
        if (!o || !o->shown || o->drawn || o->line != m->line) continue;
        if (old.stamp - e.stamp > same_moment || e.stamp - old.stamp > same_moment) continue;
        Event drawn = e;
        // The stamp already shown is kept, so the mark's place in the list still fits its time.
        drawn.stamp = old.stamp;
        drawn.as<Mark>()->shown = true;
        // Now that it is drawn, this entry no longer matches, so a second mark with the same line
        // has to find another.
        old = std::move(drawn);
        return true;
    }
    return false;
}

}  // namespace

// Weaves a batch into the list by time, without changing the stamps. With old lines at 10, 20 and
// 30, a new one at 20 lands after the old 20 and before the 30. The batch should itself be in time
// order, as its events keep the order they come in.
void Transcript::merge(std::vector<Event> events) {
    std::vector<std::pair<Clock::time_point, std::vector<Told>>> shown;
    {
        std::lock_guard g(lock_);
        // Done first, while events_ is still whole: the loop below moves its events out one by
        // one.
        std::erase_if(events, [&](const Event& e) { return drawn_where_shown(events_, e); });
        std::vector<Event> merged;
        size_t old = 0;
        auto keep_old = [&] { merged.push_back(std::move(events_[old++])); };
        std::vector<Event> after;  // those that show no line
        for (Event& e : events) {
            std::vector<Told> lines = told_of(e);
            if (lines.empty()) {
                after.push_back(std::move(e));
                continue;
            }
            // After every line of its moment or before, and whatever came between them.
            while (old < events_.size() &&
                   (told_of(events_[old]).empty() || events_[old].stamp <= e.stamp))
                keep_old();
            lines_ += lines.size();
            // A trace's aside is shown at once, as it comes; a call at its time.
            shown.push_back({e.is<Aside>() ? Clock::now() : e.stamp, std::move(lines)});
            merged.push_back(std::move(e));
        }
        while (old < events_.size()) keep_old();
        // Their place does not change what is shown, so they go at the end, in the order they
        // came.
        for (Event& e : after) merged.push_back(std::move(e));
        events_ = std::move(merged);
    }
    for (const auto& [at, lines] : shown) to_sink(at, lines);
}

void Transcript::event(const std::string& text) {
    event_at(Clock::now(), text);
}

void Transcript::event_at(Clock::time_point at, const std::string& text) {
    add(event_of({}, at, at, Narration{text}));
}

namespace {
constexpr size_t aside_indent = 11;  // as untimed() puts it
}

// Counts characters of UTF-8 by leaving out continuation bytes (10xxxxxx): "é" is two bytes and
// counts one. Each code point counts as one column, wide or not.
size_t width_of(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The byte where character n begins, counting from 0, or the size if there are fewer. In "aéb", n
// = 2 gives 3, so a cut there never splits a character.
size_t bytes_for(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return i;
}

std::string fit_to_width(const std::string& lines, size_t columns) {
    // Too narrow to wrap well. A width of 0, terminal_columns' answer when there is no terminal,
    // also ends here.
    if (columns <= aside_indent + 20) return lines;
    std::string out;
    size_t from = 0;
    while (from < lines.size()) {
        size_t end = lines.find('\n', from);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(from, end - from);
        // Only a line with exactly the aside's indent is wrapped; the others pass through as they
        // are. Continuations are indented two columns more.
        const bool aside = line.compare(0, aside_indent, std::string(aside_indent, ' ')) == 0 &&
                           line.size() > aside_indent && line[aside_indent] != ' ';
        const std::string indent(aside_indent + 2, ' ');
        while (aside && width_of(line) > columns) {
            // The last space that leaves the line within the width.
            const size_t cut = line.rfind(' ', bytes_for(line, columns - 1));
            // A space within the indent is no place to cut: the rest would be indented again just
            // as long, and the loop would not end.
            if (cut == std::string::npos || cut <= indent.size()) break;  // one word longer than the line
            out += line.substr(0, cut) + "\n";
            line = indent + line.substr(cut + 1);
        }
        out += line;
        if (end < lines.size()) out += "\n";
        from = end + 1;
    }
    return out;
}

size_t terminal_columns() {
    winsize size{};
    if (!isatty(1) || ioctl(1, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// Throws SceneEnded the first time the sink is found to have ended the scene, and thrown_ keeps
// later asides from throwing again. The line is shown by paused_here alone, as add_aside sends
// nothing to the sink.
void Transcript::aside(const std::string& text) {
    add_aside(text);
    if (!paused_here(told_of(event_of({}, {}, {}, Aside{text})).front()) && !thrown_) {
        thrown_ = true;
        throw SceneEnded();
    }
}

// Like aside, but an end asked for here is only remembered in ended_; the next aside throws.
void Transcript::note(const std::string& text) {
    add_aside(text);
    paused_here(told_of(event_of({}, {}, {}, Aside{text})).front());
}

void Transcript::add_aside(const std::string& text) {
    std::lock_guard g(lock_);
    // An aside has no time of its own: it takes that of the last line shown, so it stays right
    // after it.
    const auto at = last_stamp();
    append(event_of({}, at, at, Aside{text}));
}

std::vector<Event> Transcript::events() const {
    std::lock_guard g(lock_);
    return events_;
}

void Transcript::complete() {
    std::lock_guard g(lock_);
    if (complete_) return;
    // The names come first, so that the pairing sees connections under their full names. The pairs
    // are places in events_ as it stands now.
    resolve_streams(events_);
    transfers_ = pair_transfers(events_);
    signals_ = join_signals(events_);
    complete_ = true;
}

Transcript::Resolved Transcript::resolved() const {
    std::lock_guard g(lock_);
    if (complete_) return {events_, transfers_, signals_};
    // Works on a copy, so events_ keeps its unresolved names and the run can go on.
    Resolved r{events_, {}, {}};
    resolve_streams(r.events);
    r.transfers = pair_transfers(r.events);
    r.signals = join_signals(r.events);
    return r;
}

Clock::time_point Transcript::zero() const {
    std::lock_guard g(lock_);
    return zero_;
}

// A check that holds is only counted. One that fails also becomes an event, stamped like the last
// line shown, though the sink gets it with the present time.
bool Transcript::check(bool ok, const std::string& expected, const std::string& actual) {
    std::vector<Told> lines;
    {
        std::lock_guard g(lock_);
        ++checks_;
        if (ok) return true;
        ++failures_;
        const auto at = last_stamp();
        lines = append(event_of({}, at, at, Check{expected, actual}));
    }
    to_sink(Clock::now(), lines);
    return false;
}

void Transcript::skip(const std::string& reason) {
    std::lock_guard g(lock_);
    skipped_ = reason;
}

Transcript::Source Transcript::add_source(std::function<void()> drain) {
    std::lock_guard g(sources_lock_);
    return sources_.insert(sources_.end(), std::move(drain));
}

void Transcript::remove_source(Source source) {
    std::lock_guard g(sources_lock_);
    sources_.erase(source);
}

// The drains run with sources_lock_ held, so remove_source on another thread waits until they are
// done, and a drain must not add or remove sources itself.
void Transcript::sync() {
    std::lock_guard g(sources_lock_);
    for (auto& drain : sources_) drain();
}

bool Transcript::passed() const {
    std::lock_guard g(lock_);
    return failures_ == 0;
}

bool Transcript::skipped() const {
    std::lock_guard g(lock_);
    return !skipped_.empty();
}

std::string Transcript::header() const {
    return name_ + ": " + model_ + "\n";
}

std::string Transcript::render() const {
    std::string s = header();
    {
        std::lock_guard g(lock_);
        for (const Event& e : events_)
            for (const auto& line : lines_of(e, zero_)) s += line + "\n";
    }
    // footer takes lock_ itself, so the lock above is released first.
    return s + footer();
}

namespace {

// The first verdict of a run says what its count is.
std::atomic<bool> checks_explained{false};

std::string checks(int n) {
    return std::to_string(n) + (n == 1 ? " check" : " checks");
}

}  // namespace

std::string Transcript::footer() const {
    std::lock_guard g(lock_);
    std::string s;
    if (!skipped_.empty())
        s += "   skipped" + std::string(checks_ ? " the rest" : "") + ": " + skipped_ + "\n";
    // With no checks there is no verdict, and the explanation is left for a later footer that has
    // one.
    if (checks_ == 0) return s;
    // exchange returns the old value, so just one footer in the process gets the explanation, even
    // with several transcripts. It begins with ": ", which the failure line below cuts off to put
    // it in brackets.
    const std::string what =
        checks_explained.exchange(true)
            ? ""
            : ": each is something the tour expects of the program, compared with what it did";
    if (failures_ > 0)
        s += "   NOT AS EXPECTED: " + std::to_string(failures_) + " of " + checks(checks_) + " failed" +
             (what.empty() ? "" : " (" + what.substr(2) + ")") + "\n";
    else
        s += "   as expected (" + checks(checks_) + what + ")\n";
    return s;
}

}  // namespace tour
