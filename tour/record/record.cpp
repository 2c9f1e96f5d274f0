/*
 * Writes a scene's transcript and the facts of its run as lines of text, and builds the transcript
 * again from them. recording works on a copy of the contents, cut down by make_compact when the
 * run asks for it. read_recording handles a line by its first word and needs some in order: zero
 * before the events timed from it, the events and resolved before the transfers and signals that
 * point at events by index. read_recordings loads several files and turns down one that lacks what
 * the asked views show.
 */
#include "record/record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "files.hpp"
#include "record/format.hpp"

namespace tour {

namespace {

static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
              "times are recorded in nanoseconds, the steady clock's own tick");

constexpr const char* format_line = "tour-recording 2";
// Has to stay the start of format_line: a first line that begins with it but differs, such as
// tour-recording 1, is answered with the advice to record again.
constexpr const char* old_format = "tour-recording ";

using recorded::Cursor;
using recorded::time_of;

// Whether a transfer's end is a send (`sent`) or a piece of a receive among the events.
bool moves(const std::vector<Event>& events, Place p, bool sent) {
    // The index may come straight from a file, so it is checked before use. A send is not split,
    // so only piece 0 of it is accepted, while a receive's pieces are counted from 0.
    if (p.event >= events.size()) return false;
    const Event& e = events[p.event];
    if (sent) return e.is<Sent>() && p.piece == 0;
    return e.is<Received>() && p.piece < e.as<Received>()->pieces.size();
}

// A path in one of the machine's folders, written from that folder: "porter"
// for "/home/me/suite/build/default/bin/porter".
void leave_out(std::string& text, const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        // An empty folder would become the prefix / below and, like / itself, take each slash out
        // of the text.
        if (dir.empty() || dir == "/") continue;
        // The closing slash keeps /home/me from matching inside /home/me2/x.
        const std::string prefix = dir.back() == '/' ? dir : dir + "/";
        for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) text.erase(at, prefix.size());
    }
}

// The contents a compact recording keeps: every event but the raw calls
// that took no signal sent in the scene, which the diagram joins to their
// sender, and the transfers and signals between the events kept.
void make_compact(Transcript::Contents& c) {
    // A visit not completed (a play's) joins them for this.
    std::set<size_t> took;
    // When the visit is complete its own signals name the calls to keep. Otherwise the pairs
    // joined here serve only this choice and are not stored.
    for (const auto& [signal, call] : c.complete ? c.signals : join_signals(c.events)) took.insert(call);
    std::vector<Event> kept;
    // For a sent event, a dropped call and a received event this becomes 0, -1, 1, and a transfer
    // from 0 to 2 is rewritten as 0 to 1.
    std::vector<long> place(c.events.size(), -1);  // by event: its place among those kept
    for (size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        if (e.is<Called>() && !took.count(i)) continue;
        place[i] = static_cast<long>(kept.size());
        kept.push_back(e);
    }
    // In a complete visit no call here has place -1, since took holds each of them; a -1 cast to
    // size_t would be a huge index.
    for (auto& [signal, call] : c.signals) signal = static_cast<size_t>(place[signal]), call = static_cast<size_t>(place[call]);
    std::vector<Transfer> transfers;
    for (const Transfer& t : c.transfers)
        if (place[t.from.event] >= 0 && place[t.to.event] >= 0)
            transfers.push_back({{static_cast<size_t>(place[t.from.event]), t.from.piece},
                                 {static_cast<size_t>(place[t.to.event]), t.to.piece},
                                 t.bytes});
    c.events = std::move(kept);
    c.transfers = std::move(transfers);
}

}  // namespace

std::string recording(const Transcript& t, const RunRecord& run) {
    Transcript::Contents c = t.contents();
    if (run.compact) make_compact(c);
    std::string s = std::string(format_line) + "\n";
    // The name is written without quotes and read back as one word, so a space, an equals sign or
    // a quote in it would make the line unreadable.
    s += "scene " + c.name + "\n";
    s += "model " + recorded::quoted(c.model) + "\n";
    s += "run where " + recorded::quoted(run.where) + "\n";
    if (run.calls) s += "run calls\n";
    if (run.traced) s += "run traced\n";
    if (run.compact) s += "run compact\n";
    // Despite its word the value is whole nanoseconds: 1.5 seconds is written 1500000000.
    s += "run seconds " + std::to_string(run.nanoseconds) + "\n";
    for (const auto& note : run.notes) s += "run note " + recorded::quoted(note) + "\n";
    s += "zero " + std::to_string(c.zero.time_since_epoch().count()) + "\n";
    for (const auto& e : c.events) s += recorded::event_line(e, c.zero) + "\n";
    s += "checks " + std::to_string(c.checks) + " failed " + std::to_string(c.failures) + "\n";
    if (!c.skipped.empty()) s += "skipped " + recorded::quoted(c.skipped) + "\n";
    if (c.complete) s += "resolved\n";
    for (const auto& t : c.transfers)
        s += "transfer " + std::to_string(t.from.event) + " " + std::to_string(t.from.piece) + " " +
             std::to_string(t.to.event) + " " + std::to_string(t.to.piece) + " " + recorded::quoted(t.bytes) +
             "\n";
    for (const auto& [signal, call] : c.signals)
        s += "signal " + std::to_string(signal) + " " + std::to_string(call) + "\n";
    // Without it the reader could not tell a file cut off at a line's end from a whole one.
    s += "end\n";
    if (run.compact) {
        // A folder inside another is left out first: "porter", not "build/default/bin/porter".
        std::vector<std::string> dirs = run.machine_dirs;
        std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        leave_out(s, dirs);
    }
    return s;
}

// On failure the result has no transcript and error says why, with the line's number. On success
// error is left untouched, so a caller that tests it has to pass it in empty.
Recorded read_recording(const std::string& text, std::string& error) {
    Transcript::Contents c;
    Recorded r;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool whole = false, named = false;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return Recorded{};
    };
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line.rfind(old_format, 0) == 0 && line != format_line)
                return fail("a recording of an older tour (\"" + line +
                            "\"): record it again with this one (\"" + std::string(format_line) + "\")");
            if (line != format_line) return fail("not a recording of the tour (\"" + std::string(format_line) + "\" first)");
            continue;
        }
        if (whole) return fail("a line after \"end\"");
        Cursor cur(line);
        const auto word = cur.word();
        bool ok = word.has_value();
        // A line with no first word, an empty one included, stops here so that the tests below can
        // read word; it is refused at the end of the loop.
        if (!ok) {
        } else if (*word == "scene") {
            const auto name = cur.word();
            ok = name.has_value();
            if (ok) c.name = *name;
            named = ok;
        } else if (*word == "model") {
            const auto model = cur.text();
            ok = model.has_value();
            if (ok) c.model = *model;
        } else if (*word == "run") {
            const auto what = cur.word();
            ok = what.has_value();
            if (!ok) {
            } else if (*what == "where") {
                const auto where = cur.text();
                ok = where.has_value();
                if (ok) r.run.where = *where;
            } else if (*what == "calls") {
                r.run.calls = true;
            } else if (*what == "traced") {
                r.run.traced = true;
            } else if (*what == "compact") {
                r.run.compact = true;
            } else if (*what == "seconds") {
                const auto ns = cur.number();
                ok = ns.has_value();
                if (ok) r.run.nanoseconds = *ns;
            } else if (*what == "note") {
                const auto note = cur.text();
                ok = note.has_value();
                if (ok) r.run.notes.push_back(*note);
            } else {
                ok = false;
            }
        } else if (*word == "zero") {
            const auto ns = cur.number();
            ok = ns.has_value();
            if (ok) c.zero = Clock::time_point(Clock::duration(*ns));
        } else if (*word == "event") {
            ok = recorded::read_event(cur, c.zero, c.events.emplace_back());
        } else if (*word == "checks") {
            const auto checks = cur.number();
            const auto failed = cur.word();
            const auto failures = cur.number();
            ok = checks && failed == "failed" && failures;
            if (ok) {
                c.checks = static_cast<int>(*checks);
                c.failures = static_cast<int>(*failures);
            }
        } else if (*word == "skipped") {
            const auto reason = cur.text();
            ok = reason.has_value();
            if (ok) c.skipped = *reason;
        } else if (*word == "resolved") {
            c.complete = true;
        } else if (*word == "transfer") {
            const auto from = cur.number(), from_piece = cur.number();
            const auto to = cur.number(), to_piece = cur.number();
            const auto bytes = cur.text();
            ok = c.complete && from && from_piece && to && to_piece && bytes;
            if (ok) {
                // A negative number becomes a huge size_t here, which moves refuses as out of
                // range.
                const Transfer t{{static_cast<size_t>(*from), static_cast<size_t>(*from_piece)},
                                 {static_cast<size_t>(*to), static_cast<size_t>(*to_piece)},
                                 *bytes};
                ok = moves(c.events, t.from, true) && moves(c.events, t.to, false);
                c.transfers.push_back(t);
            }
        } else if (*word == "signal") {
            const auto signal = cur.number(), call = cur.number();
            const auto events = static_cast<long long>(c.events.size());
            ok = c.complete && signal && call && *signal >= 0 && *signal < events && *call >= 0 && *call < events &&
                 c.events[static_cast<size_t>(*signal)].is<Signalled>() &&
                 c.events[static_cast<size_t>(*call)].is<Called>();
            if (ok) c.signals.push_back({static_cast<size_t>(*signal), static_cast<size_t>(*call)});
        } else if (*word == "end") {
            whole = true;
        } else {
            return fail("\"" + *word + "\" is not a word of a recording");
        }
        // Shared by the words above: a value that did not parse and anything left over are both
        // refused, so "run calls 1" fails although "run calls" is known.
        if (!ok || !cur.done()) return fail("cannot be read: " + line.substr(0, 80));
    }
    if (number == 0) return fail("the file is empty");
    // Besides the first line only scene and end are required; the other words may be missing and
    // leave what a new recording holds.
    if (!named) return fail("no \"scene\" line");
    if (!whole) return fail("the recording ends before its \"end\"");
    r.transcript = std::make_unique<Transcript>(std::move(c));
    return r;
}

std::string recording_file(const std::string& dir, const std::string& name) {
    return dir + "/" + name + ".record";
}

// Gives the recordings in the order of names, or none: the first file that cannot serve empties
// the result and sets error. With present_only missing files are passed over, but a damaged one
// still fails.
std::vector<Recorded> read_recordings(const std::string& dir, const std::vector<std::string>& names, Views views,
                                      bool present_only, std::string& error) {
    std::vector<Recorded> recorded;
    std::error_code ec;
    for (const auto& name : names) {
        const std::string file = recording_file(dir, name);
        // With the error code exists does not throw, and a file that cannot be looked up counts as
        // missing.
        if (!std::filesystem::exists(file, ec)) {
            if (present_only) continue;
            error = "no recording of " + name + " in " + dir + " (" + file + ")";
            return {};
        }
        std::string why;
        Recorded r = read_recording(suite::read_file(file), why);
        // When the reading failed there is no transcript, so none of these tests applies and why
        // keeps the reader's reason. Diagrams alone accept a compact recording, as the calls they
        // draw were kept; the trace view does not.
        if (r.transcript && r.transcript->name() != name) why = "holds the scene of " + r.transcript->name();
        else if (r.transcript && views.calls && !(r.run.calls && r.run.traced))
            why = "holds no system calls: it was recorded without --syscalls, or where strace could not trace";
        else if (r.transcript && (views.diagrams || views.trace) && !r.run.traced)
            why = "holds no trace of its programs to draw: record it with --syscalls";
        else if (r.transcript && views.trace && r.run.compact)
            why = "is compact: it keeps no call but those its diagram draws, and the trace file shows every "
                  "call: record it without --compact";
        if (!why.empty()) {
            error = file + " " + why;
            return {};
        }
        recorded.push_back(std::move(r));
    }
    // Also reached when present_only passed over each name, so an empty result comes with an
    // error.
    if (recorded.empty()) error = "no recording in " + dir + " (tour --record " + dir + " makes them)";
    return recorded;
}

}  // namespace tour
