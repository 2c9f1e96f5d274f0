// The transcript's text: the lines each event shows as. Made here, from the
// events, for every view that prints the transcript: render(), the live and
// step views through the sink, the play, and a recording drawn again.
#include <cstdio>

#include "events/transcript.hpp"

namespace tour {

namespace {

// Indents by 11 columns, the width of the stamp that shown() puts before a timed line, so that
// both kinds of text start in the same column. Change one and the other must follow.
std::string untimed(const std::string& text) {
    return "           " + text;
}

// `n` counts the repeats beyond the line already on show, so 1 reads "1 more time" and 3 reads "3
// more times".
std::string more_times(const std::string& who, const std::string& output, long n) {
    return who + " " + output + ": the line above, " + std::to_string(n) +
           (n == 1 ? " more time" : " more times");
}

// What a client of the stage did, in its own words; the tour's relay's
// lesson tells what the relay did, and a traced program's calls show as marks.
std::vector<std::string> client_lines(const Event& e) {
    const std::string& who = e.whose.who;
    if (const auto* c = e.as<Connected>())
        return {who + " connects to " + c->where + " (from port " + std::to_string(c->from_port) + ")"};
    if (const auto* s = e.as<Sent>()) return {who + " sends " + block(s->bytes)};
    if (const auto* r = e.as<Received>()) {
        // The pieces of one receive are joined into a single line, and a piece without bytes
        // stands for the end of the stream. Pieces "ab", "c" and "" thus give two lines, the bytes
        // "abc" first and then the end; no pieces at all give none.
        std::string got;
        bool end = false;
        for (const Piece& p : r->pieces) {
            got += p.bytes;
            end = end || p.bytes.empty();
        }
        std::vector<std::string> lines;
        if (!got.empty()) lines.push_back(who + " receives " + block(got));
        if (end) lines.push_back(who + " sees the end of the stream");
        return lines;
    }
    if (const auto* q = e.as<Quiet>()) {
        char seconds[32];
        // Dividing as a double keeps the tenths: 1500 ms shows as "1.5".
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(q->ms) / 1000.0);
        return {who + " receives nothing for " + seconds + " s: " + q->why};
    }
    if (const auto* c = e.as<Closed>())
        return {who + (c->how == Closed::shut    ? " shuts down its sending side"
                       : c->how == Closed::reset ? " resets its connection (SO_LINGER 0, then close)"
                                                 : " closes its connection")};
    // An empty list means that the event has no line in the transcript; program_lines() and
    // tour_lines() answer the same way.
    return {};
}

// What a program of the stage did, as its terminal and the tour saw it.
std::vector<std::string> program_lines(const Event& e) {
    const std::string& who = e.whose.who;
    if (const auto* s = e.as<Started>())
        return {s->command + "    (pid " + std::to_string(e.whose.pid) + ")"};
    if (const auto* x = e.as<Ended>()) return {who + " ends: " + x->how};
    if (const auto* p = e.as<Printed>(); p && !p->output.empty())
        return {who + " " + p->output + ": " + show(p->bytes) + (p->ended ? "" : "    (no newline)")};
    if (const auto* r = e.as<Repeated>()) {
        std::vector<std::string> lines;
        // Shown before the count, because more_times() speaks of "the line above": the repeated
        // output must stand directly over it. Either line can appear without the other.
        if (r->again) lines.push_back(who + " " + r->output + ": " + show(r->last));
        if (r->count > 0) lines.push_back(more_times(who, r->output, r->count));
        return lines;
    }
    return {};
}

// What the tour did to a program or saw of it, in the tour's words.
std::vector<std::string> tour_lines(const Event& e) {
    const std::string& who = e.whose.who;
    if (const auto* s = e.as<Steered>()) {
        switch (s->how) {
        case Steered::interrupt: return {"^C: SIGINT to " + who + "'s process group, as a terminal sends it"};
        case Steered::stop: return {"the tour stops " + who + " (SIGSTOP)"};
        case Steered::go_on: return {"the tour lets " + who + " go on (SIGCONT)"};
        case Steered::forced: return {who + " did not end on ^C; the tour stops it"};
        }
    }
    if (const auto* s = e.as<Seen>()) {
        // `number` is read according to `what`: a port for listening, a descriptor for holding.
        // The two signal cases leave it out and take the signal from `name`.
        const std::string pid = std::to_string(s->process), n = std::to_string(s->number);
        switch (s->what) {
        case Seen::listening:
            return {who + " listens on port " + n + " (seen in /proc/net/tcp" + (s->ipv6 ? "6" : "") + ")"};
        case Seen::holding:
            return {who + " takes " + s->name + "'s connection as descriptor " + n + " (seen in /proc/" + pid +
                    "/fd)"};
        case Seen::ignoring:
        case Seen::not_ignoring:
            return {who + (s->what == Seen::ignoring ? " ignores " : " does not ignore ") + s->name +
                    " (SigIgn in /proc/" + pid + "/status)"};
        }
    }
    if (const auto* u = e.as<Unreachable>())
        return {who + (u->where.empty() ? " cannot be started" : " cannot connect to " + u->where)};
    return {};
}

}  // namespace

// told_of() relies on this to choose tour_lines(). Narration counts here too but has no case in
// tour_lines(), so told_of() must test for it first or its text would be lost.
bool tours_words(const Event& e) {
    return e.is<Narration>() || e.is<Steered>() || e.is<Seen>() || e.is<Unreachable>();
}

std::vector<Told> told_of(const Event& e) {
    if (const auto* a = e.as<Aside>()) return {{std::nullopt, untimed(a->text)}};
    // A Check is worded as a mismatch whatever it holds, and the second line appears only when
    // there is an actual value to show.
    if (const auto* c = e.as<Check>()) {
        std::vector<Told> lines = {{std::nullopt, "   MISMATCH  expected: " + c->expected}};
        if (!c->actual.empty()) lines.push_back({std::nullopt, "             but: " + c->actual});
        return lines;
    }
    // The order of the tests decides the wording. The tour's own words come before the lane is
    // looked at, so they hold for clients and programs alike. A Mark that is not shown, or a
    // relay's sends and receives, falls through to functions with no case for it and yields no
    // line.
    std::vector<std::string> texts;
    if (const auto* n = e.as<Narration>())
        texts = {n->text};
    else if (tours_words(e))
        texts = tour_lines(e);
    else if (const auto* m = e.as<Mark>(); m && m->shown)
        texts = {m->line};
    else if (!e.whose.client.empty() && !e.whose.relay)
        texts = client_lines(e);
    else
        texts = program_lines(e);
    std::vector<Told> lines;
    // Lines made from one event share its stamp.
    for (auto& text : texts) lines.push_back({e.stamp, std::move(text)});
    return lines;
}

std::string shown(const Told& line, Clock::time_point zero) {
    if (!line.stamp) return line.text;
    char stamp[32];
    // Eight columns for the seconds, then "s" and two spaces: 1.5 s after `zero` gives "   1.500s
    // ", 11 characters, as in untimed().
    std::snprintf(stamp, sizeof stamp, "%8.3fs  ", std::chrono::duration<double>(*line.stamp - zero).count());
    return stamp + line.text;
}

// `zero` is the moment that counts as 0.000s; events compared side by side need the same one. The
// result is empty for an event without words.
std::vector<std::string> lines_of(const Event& e, Clock::time_point zero) {
    std::vector<std::string> lines;
    for (const Told& line : told_of(e)) lines.push_back(shown(line, zero));
    return lines;
}

}  // namespace tour
