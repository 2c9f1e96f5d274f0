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

std::string show(std::string_view bytes) {
    std::vector<std::string> parts;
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

Transcript::Transcript(Contents c)
    : name_(std::move(c.name)), model_(std::move(c.model)), zero_(c.zero), clock_started_(true),
      facts_(std::move(c.facts)), complete_(c.complete), transfers_(std::move(c.transfers)), checks_(c.checks),
      failures_(c.failures), skipped_(std::move(c.skipped)) {
    for (auto& line : c.lines) {
        lines_.push_back(std::move(line.text));
        times_.push_back(line.at);
        kinds_.push_back(line.kind);
    }
}

Transcript::Contents Transcript::contents() const {
    std::lock_guard g(lock_);
    Contents c{name_, model_, zero_, {}, facts_, checks_, failures_, skipped_, complete_, transfers_};
    for (size_t i = 0; i < lines_.size(); ++i) c.lines.push_back({kinds_[i], times_[i], lines_[i]});
    return c;
}

void Transcript::start_clock() {
    std::lock_guard g(lock_);
    if (clock_started_) return;
    clock_started_ = true;
    zero_ = Clock::now();
}

void Transcript::append(std::string line, std::optional<Clock::time_point> at, Line::Kind kind) {
    {
        std::lock_guard g(lock_);
        lines_.push_back(line);
        times_.push_back(at ? *at : times_.empty() ? zero_ : times_.back());
        kinds_.push_back(kind);
    }
    if (at) to_sink(*at, line);
}

void Transcript::to_sink(Clock::time_point at, const std::string& line) const {
    if (sink_) sink_(at, line, false);
}

void Transcript::go_live(Sink sink) {
    sink_ = std::move(sink);
}

bool Transcript::paused_here(const std::string& line) {
    if (!sink_) return true;
    if (ended_)
        sink_(Clock::now(), line, false);
    else if (!sink_(Clock::now(), line, true))
        ended_ = true;
    return !ended_;
}

std::string Transcript::stamped(Clock::time_point at, const std::string& text) const {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3fs  ", std::chrono::duration<double>(at - zero_).count());
    return stamp + text;
}

void Transcript::merge(const std::vector<std::pair<Clock::time_point, std::string>>& events) {
    std::vector<Merged> lines;
    for (const auto& [at, text] : events) lines.push_back({at, text});
    merge(lines);
}

std::vector<Clock::time_point> Transcript::times() const {
    std::lock_guard g(lock_);
    return times_;
}

size_t Transcript::line_count() const {
    std::lock_guard g(lock_);
    return lines_.size();
}

void Transcript::merge(const std::vector<Merged>& events) {
    {
    std::lock_guard g(lock_);
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;
    std::vector<Line::Kind> kinds;
    size_t old = 0;
    auto keep_old = [&] {
        lines.push_back(std::move(lines_[old]));
        times.push_back(times_[old]);
        kinds.push_back(kinds_[old]);
        ++old;
    };
    for (const auto& [at, text, aside] : events) {
        while (old < lines_.size() && times_[old] <= at) keep_old();
        lines.push_back(aside ? untimed(text) : stamped(at, text));
        times.push_back(at);
        kinds.push_back(aside ? Line::aside : Line::event);
    }
    while (old < lines_.size()) keep_old();
    lines_ = std::move(lines);
    times_ = std::move(times);
    kinds_ = std::move(kinds);
    }
    for (const auto& [at, text, aside] : events) to_sink(aside ? Clock::now() : at, aside ? untimed(text) : stamped(at, text));
}

void Transcript::event(const std::string& text) {
    event_at(Clock::now(), text);
}

void Transcript::event_at(Clock::time_point at, const std::string& text) {
    events_at(at, {text});
}

bool Transcript::events_at(Clock::time_point at, const std::vector<std::string>& texts,
                           std::optional<size_t> only_after) {
    std::vector<std::string> lines;
    {
        std::lock_guard g(lock_);
        if (only_after && lines_.size() != *only_after) return false;
        // Never timed before the line above: of two threads that add a line
        // at once (two programs' output, a client's act), the one added
        // second comes at the same moment or later.
        if (!times_.empty()) at = std::max(at, times_.back());
        for (const std::string& text : texts) {
            lines.push_back(stamped(at, text));
            lines_.push_back(lines.back());
            times_.push_back(at);
            kinds_.push_back(Line::event);
        }
    }
    for (const std::string& line : lines) to_sink(at, line);
    return true;
}

namespace {
constexpr size_t aside_indent = 11;  // as untimed() puts it
}

size_t width_of(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

size_t bytes_for(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return i;
}

std::string fit_to_width(const std::string& lines, size_t columns) {
    if (columns <= aside_indent + 20) return lines;
    std::string out;
    size_t from = 0;
    while (from < lines.size()) {
        size_t end = lines.find('\n', from);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(from, end - from);
        const bool aside = line.compare(0, aside_indent, std::string(aside_indent, ' ')) == 0 &&
                           line.size() > aside_indent && line[aside_indent] != ' ';
        const std::string indent(aside_indent + 2, ' ');
        while (aside && width_of(line) > columns) {
            // The last space that leaves the line within the width.
            const size_t cut = line.rfind(' ', bytes_for(line, columns - 1));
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

std::string Transcript::untimed(const std::string& text) {
    return "           " + text;
}

void Transcript::aside(const std::string& text) {
    add_aside(text);
    if (!paused_here(untimed(text)) && !thrown_) {
        thrown_ = true;
        throw SceneEnded();
    }
}

void Transcript::note(const std::string& text) {
    add_aside(text);
    paused_here(untimed(text));
}

void Transcript::add_aside(const std::string& text) {
    append(untimed(text));
    Fact f{Fact::aside, {}, {}};
    f.text = text;
    std::lock_guard g(lock_);
    f.at = f.until = times_.empty() ? zero_ : times_.back();
    facts_.push_back(std::move(f));
}

void Transcript::record(Fact fact) {
    std::lock_guard g(lock_);
    facts_.push_back(std::move(fact));
}

void Transcript::record(const std::vector<Fact>& facts) {
    std::lock_guard g(lock_);
    facts_.insert(facts_.end(), facts.begin(), facts.end());
}

std::vector<Fact> Transcript::facts() const {
    std::lock_guard g(lock_);
    return facts_;
}

void Transcript::complete() {
    std::lock_guard g(lock_);
    if (complete_) return;
    resolve_streams(facts_);
    transfers_ = pair_transfers(facts_);
    complete_ = true;
}

Transcript::Resolved Transcript::resolved() const {
    std::lock_guard g(lock_);
    if (complete_) return {facts_, transfers_};
    Resolved r{facts_, {}};
    resolve_streams(r.facts);
    r.transfers = pair_transfers(r.facts);
    return r;
}

Clock::time_point Transcript::zero() const {
    std::lock_guard g(lock_);
    return zero_;
}

bool Transcript::check(bool ok, const std::string& expected, const std::string& actual) {
    {
        std::lock_guard g(lock_);
        ++checks_;
        if (ok) return true;
        ++failures_;
        const auto at = times_.empty() ? zero_ : times_.back();
        lines_.push_back("   MISMATCH  expected: " + expected);
        times_.push_back(at);
        kinds_.push_back(Line::check);
        if (!actual.empty()) {
            lines_.push_back("             but: " + actual);
            times_.push_back(at);
            kinds_.push_back(Line::check);
        }
    }
    to_sink(Clock::now(), "   MISMATCH  expected: " + expected);
    if (!actual.empty()) to_sink(Clock::now(), "             but: " + actual);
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
        for (const auto& line : lines_) s += line + "\n";
    }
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
    if (checks_ == 0) return s;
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
