/*
 * Turns an event into one line of text and back. One walk over the fields serves both ways:
 * event_line runs it with a Writer, which appends keys and values at once, while read_event runs
 * it with a Reader, which first binds keys to their places in the event and then takes the rest of
 * the line. What quoted and time_of write is what Cursor parses, so the two sides have to change
 * together.
 */
#include "record/format.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

namespace tour::recorded {

namespace {

// A run of this many equal bytes or more is written as one and a count.
constexpr size_t shortest_run = 8;

}  // namespace

// A newline inside the text is escaped, so the value stays on one line of the recording. Ten equal
// bytes a come out as a\{9}: the byte itself, then how many more follow it. A backslash in the
// text is doubled, so \{ can only begin a count.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const auto b = static_cast<unsigned char>(c);
        size_t run = 1;
        while (i + run < s.size() && s[i + run] == c) ++run;
        // A run under shortest_run moves on by one byte and is counted again from the next, so
        // seven equal bytes are written seven times.
        i += run < shortest_run ? 1 : run;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
        if (run >= shortest_run) out += "\\{" + std::to_string(run - 1) + "}";
    }
    return out + "\"";
}

std::string time_of(Clock::time_point at, Clock::time_point zero) {
    const long long ns = (at - zero).count();
    // Negated as unsigned, because the lowest long long has no positive counterpart.
    const unsigned long long whole =
        ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    char s[48];
    // The sign goes out by itself: -5 ns has a whole part of 0 and would lose it, but is written
    // -0.000000005. Nine padded digits make +0.000000000 the shortest form, the 12 characters
    // Cursor::time asks for at least.
    std::snprintf(s, sizeof s, "%c%llu.%09llu", ns < 0 ? '-' : '+', whole / 1000000000ULL,
                  whole % 1000000000ULL);
    return s;
}

namespace {

// Each kind of event by its word in a recording, in the order of `What`.
constexpr const char* kind_names[] = {"started",    "ended",     "printed",  "repeated", "lane_begun",
                                      "lane_ended", "connected", "accepted", "sent",     "received",
                                      "quiet",      "closed",    "call",     "mark",     "woke",
                                      "signalled",  "narration", "aside",    "check",    "steered",
                                      "seen",       "unreachable"};
// Only the number of words is checked here. Their order matters as much, since event_line picks
// the word by the variant's index and read_event turns its position back into the alternative.
static_assert(std::size(kind_names) == std::variant_size_v<What>, "a word for every kind of event");

// Calls the one of `fs` that takes what the variant holds.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// The fields of an event, for writing them and reading them back alike:
// each by its key, written only when it is not as a new event has it.
template <class Io>
void fields(Io& io, Event& e) {
    // Keys within one event have to differ, those of its Whose included, because a Reader keeps
    // one binding per key and a second would replace the first.
    Whose& w = e.whose;
    io.text("client", w.client), io.number("pid", w.pid), io.number("tid", w.tid), io.text("who", w.who);
    io.number("relay", w.relay);
    std::visit(
        overloaded{
            [&](Started& s) { io.text("command", s.command); },
            [&](Ended& x) { io.text("how", x.how); },
            [&](Printed& p) {
                // With true as its unset value, ended is written only when false, as ended=0. A
                // third argument here has to match what a new event holds, or a value left out
                // would come back as another one.
                io.text("output", p.output), io.text("bytes", p.bytes), io.number("ended", p.ended, true);
                io.text("call", p.call), io.text("text", p.text);
            },
            [&](Repeated& r) {
                io.text("output", r.output), io.text("last", r.last);
                io.number("count", r.count), io.number("again", r.again);
            },
            [&](LaneBegun& b) { io.number("parent", b.parent), io.text("text", b.text); },
            [&](LaneEnded& x) { io.text("how", x.how), io.text("call", x.call); },
            [&](Connected& c) {
                io.text("stream", c.stream), io.text("where", c.where);
                io.number("from_port", c.from_port), io.text("text", c.text);
            },
            [&](Accepted& a) {
                io.text("stream", a.stream), io.text("text", a.text), io.text("moved_by", a.moved_by);
            },
            [&](Sent& s) {
                io.text("stream", s.stream), io.number("upstream", s.upstream), io.text("bytes", s.bytes);
                io.text("text", s.text), io.text("moved_by", s.moved_by);
            },
            [&](Received& r) {
                io.text("stream", r.stream), io.number("upstream", r.upstream), io.pieces(r.pieces);
                io.text("text", r.text), io.text("moved_by", r.moved_by);
            },
            [&](Quiet& q) { io.number("ms", q.ms), io.text("why", q.why); },
            [&](Closed& c) { io.text("stream", c.stream), io.number("how", c.how, Closed::closed); },
            [&](Called& c) {
                trace::Call& k = c.call;
                // Enumerators are written as their numbers, so moving them about in their enum
                // changes what recordings already made mean.
                io.number("kind", k.kind, trace::Call::syscall), io.text("name", k.name),
                    io.texts("arg", k.args);
                io.text("result", k.result), io.text("error", k.error), io.text("note", k.note);
                io.number("pending", k.pending), io.ends(k.ends);
                io.real("start", k.start), io.real("seconds", k.seconds);
                io.text("text", c.text), io.number("model", c.model), io.number("waits", c.waits);
            },
            [&](Mark& m) {
                io.text("line", m.line), io.number("own", m.own), io.number("count", m.count, 1L);
                io.number("waits", m.waits), io.number("shown", m.shown, true),
                    io.number("drawn", m.drawn, true);
            },
            [&](Woke& x) { io.number("woken", x.woken), io.text("text", x.text); },
            [&](Signalled& s) {
                io.text("name", s.name), io.number("number", s.number), io.number("to", s.to);
                io.text("text", s.text);
            },
            [&](Narration& n) { io.text("text", n.text); },
            [&](Aside& a) { io.text("text", a.text), io.number("drawn", a.drawn, true); },
            [&](Check& c) { io.text("expected", c.expected), io.text("actual", c.actual); },
            [&](Steered& s) { io.number("how", s.how, Steered::interrupt); },
            [&](Seen& s) {
                io.number("what", s.what, Seen::listening), io.number("process", s.process);
                io.number("number", s.number), io.text("name", s.name), io.number("ipv6", s.ipv6);
            },
            [&](Unreachable& u) { io.text("where", u.where); },
        },
        e.what);
}

// Writes each field that is not as a new event has it.
struct Writer {
    Clock::time_point zero;
    std::string s;

    void key(const char* k) { s += std::string(" ") + k + "="; }
    void text(const char* k, const std::string& v) {
        if (!v.empty()) key(k), s += quoted(v);
    }
    void texts(const char* k, const std::vector<std::string>& v) {
        for (const auto& t : v) key(k), s += quoted(t);
    }
    template <class N>
    void number(const char* k, N v, N unset = N{}) {
        if (v != unset) key(k), s += std::to_string(static_cast<long long>(v));
    }
    void real(const char* k, double v) {
        if (v == 0) return;
        char n[40];
        std::snprintf(n, sizeof n, "%.17g", v);
        key(k), s += n;
    }
    void pieces(const std::vector<Piece>& v) {
        // One key for three values: piece= is followed by two times and a text, and Reader::pieces
        // takes them in that order.
        for (const Piece& p : v)
            key("piece"), s += time_of(p.at, zero) + " " + time_of(p.until, zero) + " " + quoted(p.bytes);
    }
    void ends(const std::map<std::string, std::string>& v) {
        // The map's key goes out bare and is read back as a word, so it must not be empty or hold
        // a space, an equals sign or a quote.
        for (const auto& [fd, what] : v) key("end"), s += fd + " " + quoted(what);
    }
};

// Reads the fields back: each key bound to where its value goes.
struct Reader {
    Clock::time_point zero;
    // The functions hold references into the event being read (and, for pieces, this Reader), so
    // both have to stay as they are until read returns. That is why read_event gives the event its
    // final alternative before binding.
    std::map<std::string, std::function<bool(Cursor&)>> bound;

    void text(const char* k, std::string& v) {
        bound[k] = [&v](Cursor& c) {
            const auto t = c.text();
            if (t) v = *t;
            return t.has_value();
        };
    }
    void texts(const char* k, std::vector<std::string>& v) {
        bound[k] = [&v](Cursor& c) {
            const auto t = c.text();
            if (t) v.push_back(*t);
            return t.has_value();
        };
    }
    // The unset value is taken and ignored, so that fields can call a Reader and a Writer alike; a
    // key not on the line leaves the event's value as it was.
    template <class N>
    void number(const char* k, N& v, N = N{}) {
        bound[k] = [&v](Cursor& c) {
            const auto n = c.number();
            if (n) v = static_cast<N>(*n);
            return n.has_value();
        };
    }
    void real(const char* k, double& v) {
        bound[k] = [&v](Cursor& c) {
            const auto w = c.word();
            if (!w) return false;
            char* end = nullptr;
            v = std::strtod(w->c_str(), &end);
            return end == w->c_str() + w->size();
        };
    }
    void pieces(std::vector<Piece>& v) {
        bound["piece"] = [&v, this](Cursor& c) {
            const auto at = c.time(zero), until = c.time(zero);
            const auto bytes = c.text();
            if (at && until && bytes) v.push_back({*at, *until, *bytes});
            return at && until && bytes;
        };
    }
    void ends(std::map<std::string, std::string>& v) {
        bound["end"] = [&v](Cursor& c) {
            const auto fd = c.word();
            const auto what = c.text();
            if (fd && what) v[*fd] = *what;
            return fd && what;
        };
    }
    // Keys may come in any order. One that this kind of event has not bound fails the line. A
    // repeated text or number overwrites the earlier one, while arg and piece add to their lists.
    bool read(Cursor& c) {
        while (!c.done()) {
            const auto k = c.word();
            if (!k || !c.equals()) return false;
            const auto b = bound.find(*k);
            if (b == bound.end() || !b->second(c)) return false;
        }
        return true;
    }
};

// The kind is known only at run time, so the fold compares it with each index and assigns the one
// that matches: kind 2 gives a new alternative 2. A kind out of range would leave the first
// alternative, so read_event rules it out before.
template <size_t... I>
What blank(size_t kind, std::index_sequence<I...>) {
    What w;
    ((kind == I ? (void)(w = std::variant_alternative_t<I, What>{}) : void()), ...);
    return w;
}

}  // namespace

std::string event_line(const Event& e, Clock::time_point zero) {
    Event copy = e;
    // The three times have fixed places and are written even when equal, as in: event quiet
    // +1.500000000 +2.000000000 +2.000000000 ms=500.
    Writer w{zero, std::string("event ") + kind_names[e.what.index()] + " " + time_of(e.at, zero) + " " +
                       time_of(e.until, zero) + " " + time_of(e.stamp, zero)};
    fields(w, copy);
    return w.s;
}

bool read_event(Cursor& c, Clock::time_point zero, Event& e) {
    const auto kind = c.word();
    size_t index = std::size(kind_names);
    for (size_t i = 0; kind && i < std::size(kind_names); ++i)
        if (*kind == kind_names[i]) index = i;
    const auto at = c.time(zero), until = c.time(zero), stamp = c.time(zero);
    if (index == std::size(kind_names) || !at || !until || !stamp) return false;
    e = Event{*at, *until, *stamp, {}, blank(index, std::make_index_sequence<std::variant_size_v<What>>())};
    Reader r{zero, {}};
    fields(r, e);
    return r.read(c);
}

}  // namespace tour::recorded
