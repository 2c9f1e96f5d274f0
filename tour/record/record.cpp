#include "record/record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "files.hpp"

namespace tour {

namespace {

static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
              "times are recorded in nanoseconds, the steady clock's own tick");

constexpr const char* format_line = "tour-recording 1";

// The longest run of one byte a recording may write: no line of a scene is
// near it, and a damaged count must not take the memory.
constexpr unsigned long max_run = 1UL << 24;

const std::array<const char*, 15> kind_names = {
    "started", "lane_begun", "lane_ended", "ended",     "printed", "connected", "accepted", "sent",
    "received", "closed",    "call",       "mark",      "woke",    "signalled", "aside"};
static_assert(kind_names.size() == Fact::aside + 1, "a name for every kind of fact");

const std::array<const char*, 3> line_kinds = {"event", "aside", "check"};

// A run of this many equal bytes or more is written as one and a count.
constexpr size_t shortest_run = 8;

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const auto b = static_cast<unsigned char>(c);
        size_t run = 1;
        while (i + run < s.size() && s[i + run] == c) ++run;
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
    const unsigned long long whole = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns)
                                            : static_cast<unsigned long long>(ns);
    char s[48];
    std::snprintf(s, sizeof s, "%c%llu.%09llu", ns < 0 ? '-' : '+', whole / 1000000000ULL,
                  whole % 1000000000ULL);
    return s;
}

std::string fact_line(const Fact& f, Clock::time_point zero) {
    const Fact blank;
    std::string s = std::string("fact ") + kind_names[f.kind] + " " + time_of(f.at, zero) + " " +
                    time_of(f.until, zero);
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) s += std::string(" ") + key + "=" + quoted(value);
    };
    auto number = [&](const char* key, long value, long unset) {
        if (value != unset) s += std::string(" ") + key + "=" + std::to_string(value);
    };
    text("client", f.client);
    number("pid", f.pid, 0);
    number("tid", f.tid, 0);
    number("parent", f.parent, 0);
    text("who", f.who);
    text("stream", f.stream);
    number("upstream", f.upstream, blank.upstream);
    text("bytes", f.bytes);
    text("text", f.text);
    text("name", f.name);
    text("result", f.result);
    for (const auto& arg : f.args) s += " arg=" + quoted(arg);
    number("count", f.count, blank.count);
    number("waits", f.waits, blank.waits);
    number("model", f.model, blank.model);
    text("moved_by", f.moved_by);
    return s;
}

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
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '\\': out += '\\'; break;
                case '"': out += '"'; break;
                case '{': {
                    const size_t close = rest_.find('}', i);
                    if (out.empty() || close == std::string_view::npos || close == i + 1) return std::nullopt;
                    const std::string count(rest_.substr(i + 1, close - i - 1));
                    char* end = nullptr;
                    const unsigned long more = std::strtoul(count.c_str(), &end, 10);
                    if (end != count.c_str() + count.size() || count[0] == '-' || more > max_run) return std::nullopt;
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
                default: return std::nullopt;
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

// One fact's fields after its kind and times; false when one is not known.
bool read_fields(Cursor& c, Fact& f) {
    while (!c.done()) {
        const auto key = c.word();
        if (!key || !c.equals()) return false;
        auto text = [&](std::string& into) {
            const auto v = c.text();
            if (v) into = *v;
            return v.has_value();
        };
        auto number = [&](auto& into) {
            const auto v = c.number();
            if (v) into = static_cast<std::remove_reference_t<decltype(into)>>(*v);
            return v.has_value();
        };
        bool ok = false;
        if (*key == "client") ok = text(f.client);
        else if (*key == "pid") ok = number(f.pid);
        else if (*key == "tid") ok = number(f.tid);
        else if (*key == "parent") ok = number(f.parent);
        else if (*key == "who") ok = text(f.who);
        else if (*key == "stream") ok = text(f.stream);
        else if (*key == "upstream") ok = number(f.upstream);
        else if (*key == "bytes") ok = text(f.bytes);
        else if (*key == "text") ok = text(f.text);
        else if (*key == "name") ok = text(f.name);
        else if (*key == "result") ok = text(f.result);
        else if (*key == "arg") ok = text(f.args.emplace_back());
        else if (*key == "count") ok = number(f.count);
        else if (*key == "waits") ok = number(f.waits);
        else if (*key == "model") ok = number(f.model);
        else if (*key == "moved_by") ok = text(f.moved_by);
        if (!ok) return false;
    }
    return true;
}

template <size_t N>
std::optional<size_t> index_of(const std::array<const char*, N>& names, const std::optional<std::string>& w) {
    if (!w) return std::nullopt;
    for (size_t i = 0; i < N; ++i)
        if (*w == names[i]) return i;
    return std::nullopt;
}

// Whether a traced call took a signal sent in the scene: a call of the
// process the signal went to, returning the signal's number, when or after
// it was sent. The diagram joins each signal to the call that took it.
bool took_a_signal(const Fact& call, const std::vector<Fact>& facts) {
    for (const Fact& f : facts)
        if (f.kind == Fact::signalled && f.pid == call.pid && f.result == call.result && call.until >= f.at)
            return true;
    return false;
}

// A path in one of the machine's folders, written from that folder: "porter"
// for "/home/me/suite/build/default/bin/porter".
void leave_out(std::string& text, const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        if (dir.empty() || dir == "/") continue;
        const std::string prefix = dir.back() == '/' ? dir : dir + "/";
        for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) text.erase(at, prefix.size());
    }
}

// The contents a compact recording keeps: every line, every fact but the
// raw calls that took no signal, the transfers between the facts kept, and
// no path in the machine's folders.
void make_compact(Transcript::Contents& c, const std::vector<std::string>& dirs) {
    std::vector<Fact> kept;
    std::vector<long> place(c.facts.size(), -1);  // by fact: its place among those kept
    for (size_t i = 0; i < c.facts.size(); ++i) {
        const Fact& f = c.facts[i];
        if (f.kind == Fact::call && !took_a_signal(f, c.facts)) continue;
        place[i] = static_cast<long>(kept.size());
        kept.push_back(f);
    }
    std::vector<Transfer> transfers;
    for (const Transfer& t : c.transfers)
        if (place[t.from] >= 0 && place[t.to] >= 0)
            transfers.push_back({static_cast<size_t>(place[t.from]), static_cast<size_t>(place[t.to]), t.bytes});
    for (Fact& f : kept) {
        for (std::string* text : {&f.client, &f.who, &f.stream, &f.bytes, &f.text, &f.name, &f.result, &f.moved_by})
            leave_out(*text, dirs);
        for (auto& arg : f.args) leave_out(arg, dirs);
    }
    for (auto& line : c.lines) leave_out(line.text, dirs);
    for (auto& t : transfers) leave_out(t.bytes, dirs);
    leave_out(c.model, dirs);
    leave_out(c.skipped, dirs);
    c.facts = std::move(kept);
    c.transfers = std::move(transfers);
}

}  // namespace

std::string recording(const Transcript& t, const RunRecord& run) {
    Transcript::Contents contents = t.contents();
    std::vector<std::string> run_notes = run.notes;
    std::string run_where = run.where;
    if (run.compact) {
        // A folder inside another is left out first: "porter", not "build/default/bin/porter".
        std::vector<std::string> dirs = run.machine_dirs;
        std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        make_compact(contents, dirs);
        for (auto& note : run_notes) leave_out(note, dirs);
        leave_out(run_where, dirs);
    }
    const Transcript::Contents& c = contents;
    const std::vector<std::string>& notes = run_notes;
    const std::string& where = run_where;
    std::string s = std::string(format_line) + "\n";
    s += "scene " + c.name + "\n";
    s += "model " + quoted(c.model) + "\n";
    s += "run where " + quoted(where) + "\n";
    if (run.calls) s += "run calls\n";
    if (run.traced) s += "run traced\n";
    if (run.compact) s += "run compact\n";
    s += "run seconds " + std::to_string(run.nanoseconds) + "\n";
    for (const auto& note : notes) s += "run note " + quoted(note) + "\n";
    s += "zero " + std::to_string(c.zero.time_since_epoch().count()) + "\n";
    for (const auto& line : c.lines)
        s += std::string("line ") + line_kinds[line.kind] + " " + time_of(line.at, c.zero) + " " +
             quoted(line.text) + "\n";
    s += "checks " + std::to_string(c.checks) + " failed " + std::to_string(c.failures) + "\n";
    if (!c.skipped.empty()) s += "skipped " + quoted(c.skipped) + "\n";
    for (const auto& f : c.facts) s += fact_line(f, c.zero) + "\n";
    if (c.complete) s += "resolved\n";
    for (const auto& t : c.transfers)
        s += "transfer " + std::to_string(t.from) + " " + std::to_string(t.to) + " " + quoted(t.bytes) + "\n";
    return s + "end\n";
}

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
            if (line != format_line) return fail("not a recording of the tour (\"" + std::string(format_line) + "\" first)");
            continue;
        }
        if (whole) return fail("a line after \"end\"");
        Cursor cur(line);
        const auto word = cur.word();
        bool ok = word.has_value();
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
        } else if (*word == "line") {
            const auto kind = index_of(line_kinds, cur.word());
            const auto at = cur.time(c.zero);
            const auto shown = cur.text();
            ok = kind && at && shown;
            if (ok) c.lines.push_back({static_cast<Transcript::Line::Kind>(*kind), *at, *shown});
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
        } else if (*word == "fact") {
            const auto kind = index_of(kind_names, cur.word());
            const auto at = cur.time(c.zero);
            const auto until = cur.time(c.zero);
            ok = kind && at && until;
            if (ok) {
                Fact f(static_cast<Fact::Kind>(*kind), *at, *until);
                ok = read_fields(cur, f);
                c.facts.push_back(std::move(f));
            }
        } else if (*word == "resolved") {
            c.complete = true;
        } else if (*word == "transfer") {
            const auto from = cur.number();
            const auto to = cur.number();
            const auto bytes = cur.text();
            const auto facts = static_cast<long long>(c.facts.size());
            ok = c.complete && from && to && bytes && *from >= 0 && *from < facts && *to >= 0 && *to < facts;
            if (ok) c.transfers.push_back({static_cast<size_t>(*from), static_cast<size_t>(*to), *bytes});
        } else if (*word == "end") {
            whole = true;
        } else {
            return fail("\"" + *word + "\" is not a word of a recording");
        }
        if (!ok || !cur.done()) return fail("cannot be read: " + line.substr(0, 80));
    }
    if (number == 0) return fail("the file is empty");
    if (!named) return fail("no \"scene\" line");
    if (!whole) return fail("the recording ends before its \"end\"");
    r.transcript = std::make_unique<Transcript>(std::move(c));
    return r;
}

std::string recording_file(const std::string& dir, const std::string& name) {
    return dir + "/" + name + ".record";
}

std::vector<Recorded> read_recordings(const std::string& dir, const std::vector<std::string>& names, Views views,
                                      bool present_only, std::string& error) {
    std::vector<Recorded> recorded;
    std::error_code ec;
    for (const auto& name : names) {
        const std::string file = recording_file(dir, name);
        if (!std::filesystem::exists(file, ec)) {
            if (present_only) continue;
            error = "no recording of " + name + " in " + dir + " (" + file + ")";
            return {};
        }
        std::string why;
        Recorded r = read_recording(suite::read_file(file), why);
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
    if (recorded.empty()) error = "no recording in " + dir + " (tour --record " + dir + " makes them)";
    return recorded;
}

}  // namespace tour
