/*
 * Parses the run's raw text into records and derives from them the medians, ratios, load marks and
 * formatted text that the report's tables show. read_raw fills a Results once; the other functions
 * take it by const reference and look their records up again by server and case, so nothing is
 * cached between calls. A missing figure travels as nullopt through the numeric functions and
 * becomes a word or an empty string only in the formatting ones. Failed repetitions stay in the
 * records, and each calculation leaves them out for itself.
 */
#include "results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace report {

std::string run_key(const std::string& server, const std::string& c) {
    return server + "|" + c;
}

// Relative to the median: min 9, max 11 and median 10 give 0.2. A zero median gives 0 instead of a
// division by zero.
double Stat::spread() const {
    return median != 0 ? (max - min) / std::fabs(median) : 0;
}

// A path that cannot be opened ends the loop at once and gives the same empty Results as an empty
// file.
Results read_raw(const std::string& path) {
    Results r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Record rec;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            // The split is at the first "=", so a value may itself contain one, but not white
            // space, which ends the word. A repeated name keeps its last value.
            auto eq = w.find('=');
            if (eq == std::string::npos)
                rec["mode"] = w;
            else
                rec[w.substr(0, eq)] = w.substr(eq + 1);
        }
        // Indexing with [] inserts an empty mode where the line had none, so every record stored
        // has the key. write_compare relies on this when it reads a fact's mode with at(), which
        // throws on a missing key.
        if (rec["mode"] == "load") {
            r.load.push_back(rec);
            continue;
        }
        if (rec["mode"] == "accounting") {
            r.accounting = rec["how"];
            continue;
        }
        // Only a line with both a server and a case is a measurement. Of the rest, those with a
        // mode are kept as facts and blank lines are dropped.
        if (!rec.count("server") || !rec.count("case")) {
            if (!rec["mode"].empty()) r.facts.push_back(rec);
            continue;
        }
        const std::string& s = rec["server"];
        // The linear search keeps the order of first appearance, which a set would lose.
        if (std::find(r.servers.begin(), r.servers.end(), s) == r.servers.end()) r.servers.push_back(s);
        // The last line of a server decides its floor, and one without ref clears it; a kind, in
        // contrast, survives later lines that omit it.
        r.ref[s] = rec.count("ref") ? rec["ref"] : "";
        if (rec.count("kind")) r.kind[s] = rec["kind"];
        r.cases.insert(rec["case"]);
        // An entry of runs is created only together with its first record, so its vector is never
        // empty and callers may use front().
        r.runs[run_key(s, rec["case"])].push_back(rec);
    }
    return r;
}

std::optional<Stat> stat(const Results& r, const std::string& server, const std::string& c,
                         const std::string& metric) {
    auto it = r.runs.find(run_key(server, c));
    if (it == r.runs.end()) return std::nullopt;
    std::vector<double> v;
    for (const Record& rec : it->second) {
        auto m = rec.find(metric);
        // Failed repetitions and "-" are left out, so Stat::runs counts the values used and may be
        // less than the repetitions made.
        if (m != rec.end() && !rec.count("failed") && m->second != "-")
            v.push_back(std::atof(m->second.c_str()));
    }
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count takes the mean of the middle two: 10, 20, 30, 40 gives 25.
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Stat{median, v.front(), v.back(), static_cast<int>(n)};
}

// One failed repetition is enough, so callers ask stat() first and say "failed" only when no value
// is left.
bool failed_any(const Results& r, const std::string& server, const std::string& c) {
    auto it = r.runs.find(run_key(server, c));
    if (it == r.runs.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const Record& rec) { return rec.count("failed"); });
}

namespace {

// The figure of each repetition that has it.
std::map<std::string, double> by_repetition(const Results& r, const std::string& server, const std::string& c,
                                            const std::string& metric) {
    // Keyed by the repetition's text so that ratio() can pair two servers; records without rep
    // share the key "", where the last one wins.
    std::map<std::string, double> out;
    auto it = r.runs.find(run_key(server, c));
    if (it == r.runs.end()) return out;
    for (const Record& rec : it->second) {
        auto m = rec.find(metric);
        auto rep = rec.find("rep");
        if (m != rec.end() && !rec.count("failed") && m->second != "-")
            out[rep == rec.end() ? "" : rep->second] = std::atof(m->second.c_str());
    }
    return out;
}

// The vector must not be empty, or the index n / 2 - 1 would wrap around. It is taken by value
// because it is sorted.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::optional<double> ratio(const Results& r, const std::string& server, const std::string& c,
                            const std::string& metric, const std::string& against) {
    auto it = r.ref.find(server);
    std::string floor = !against.empty() ? against : it == r.ref.end() ? "" : it->second;
    // Dividing within each repetition, before taking the median, compares figures of the same
    // round. With 20, 40, 30 over 10, 10, 30 the ratios are 2, 4, 1 and the result is 2, where the
    // medians alone would give 3. Repetitions that only one side has, or where the floor's figure
    // is 0, are skipped.
    auto mine = by_repetition(r, server, c, metric), theirs = by_repetition(r, floor, c, metric);
    std::vector<double> ratios;
    for (const auto& [rep, v] : mine) {
        auto t = theirs.find(rep);
        if (t != theirs.end() && t->second != 0) ratios.push_back(v / t->second);
    }
    if (ratios.empty()) return std::nullopt;
    return median_of(ratios);
}

std::optional<double> other_share(const Results& r, const std::string& server, const std::string& c) {
    auto it = r.runs.find(run_key(server, c));
    if (it == r.runs.end()) return std::nullopt;
    std::optional<double> most;
    for (const Record& rec : it->second)
        if (auto o = rec.find("other"); o != rec.end() && !rec.count("failed"))
            most = std::max(most.value_or(0), std::atof(o->second.c_str()));
    return most;
}

std::string load_mark(const Results& r, const std::string& server, const std::string& c) {
    auto share = other_share(r, server, c);
    // A share of exactly quiet_share still counts as quiet. The comparison uses the unrounded
    // share, so 10.4 is marked, and printed as 10 %.
    if (!share || *share <= quiet_share) return "";
    return " (loaded: other work " + fixed(*share, 0) + " %)";
}

std::string ratio_mark(const Results& r, const std::string& server, const std::string& c,
                       const std::string& against) {
    std::string mine = load_mark(r, server, c);
    // The server's own mark wins, so a ratio carries at most one even when both sides were loaded.
    if (!mine.empty()) return mine;
    auto it = r.ref.find(server);
    return load_mark(r, !against.empty() ? against : it == r.ref.end() ? "" : it->second, c);
}

std::string kind_of(const Results& r, const std::string& server) {
    auto it = r.kind.find(server);
    // The kind recorded with the run takes precedence over the registry's.
    if (it != r.kind.end()) return it->second;
    const suite::ProgramEntry* p = program_of(server);
    return p ? p->kind : "";
}

std::string fixed(double v, int decimals) {
    // Values that would round to zero are made zero first: with one decimal the limit is 0.05, so
    // -0.04 loses its sign.
    if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0;  // "0.0", not "-0.0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // The first item is tested before the last, so a single item gets no " and ".
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

std::string thousands(double v) {
    std::string digits = fixed(v, 0), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in where the digits left are a multiple of three: 12345 becomes "12 345".
        // The test for "-" keeps -123456 from becoming "- 123 456".
        if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ' ';
        out += digits[i];
    }
    return out;
}

// Whether a run wrote the figure as "-": the load generator could not measure it.
bool unmeasured(const Results& r, const std::string& s, const std::string& c, const std::string& metric) {
    auto it = r.runs.find(run_key(s, c));
    if (it == r.runs.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Record& rec) {
        auto m = rec.find(metric);
        return m != rec.end() && m->second == "-";
    });
}

// A figure with its spread, "35.2 (3%)", or "failed" / "not measured" / "" when there is none.
std::string figure(const Results& r, const std::string& s, const std::string& c, const std::string& metric,
                   int dec) {
    auto st = stat(r, s, c, metric);
    // The order matters: a failure outranks a "-", and the empty string is left for a case or
    // metric with neither.
    if (!st) return failed_any(r, s, c) ? "failed" : unmeasured(r, s, c, metric) ? "not measured" : "";
    std::string text = fixed(st->median, dec);
    // A single run has no spread to show. With min 34, median 35 and max 36 the text is "35 (6%)"
    // at no decimals.
    if (st->runs > 1) text += " (" + fixed(st->spread() * 100, 0) + "%)";
    return text + load_mark(r, s, c);
}

std::string plain_figure(const Results& r, const std::string& s, const std::string& c,
                         const std::string& metric, int dec) {
    auto st = stat(r, s, c, metric);
    // Without a value, figure() is called only for its word, so both give the same one.
    return st ? fixed(st->median, dec) + load_mark(r, s, c) : figure(r, s, c, metric, dec);
}

std::string times(const std::optional<double>& x) {
    // Small ratios get a third decimal to keep two significant digits: 0.023 would otherwise read
    // 0.02.
    return x ? "×" + fixed(*x, *x < 0.095 ? 3 : 2) : "";
}

std::optional<double> ratio_to_case(const Results& r, const std::string& server, const std::string& c,
                                    const std::string& base, const std::string& metric) {
    // Divides median by median, unlike ratio(), which pairs repetitions.
    auto a = stat(r, server, c, metric), b = stat(r, server, base, metric);
    if (!a || !b || b->median == 0) return std::nullopt;
    return a->median / b->median;
}

bool has_case(const Results& r, const std::string& s, const std::string& c) {
    return r.runs.count(run_key(s, c)) > 0;
}

std::vector<std::string> servers_with(const Results& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : r.servers)
        for (const auto& c : r.cases)
            if (c.rfind(prefix, 0) == 0 && has_case(r, s, c)) {
                out.push_back(s);
                // One matching case is enough; going on would list the server again for each
                // further one.
                break;
            }
    return out;
}

long case_number(const std::string& c) {
    auto dash = c.rfind('-');
    // Reads after the last dash; a name with no dash, or with no number there, gives 0.
    return dash == std::string::npos ? 0 : std::atol(c.c_str() + dash + 1);
}

std::vector<std::string> cases_with(const Results& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : r.cases)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    // The set is in text order, where "crowd-1000" comes before "crowd-200", so the cases are
    // sorted again by number.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return case_number(a) < case_number(b); });
    return out;
}

const suite::ProgramEntry* program_of(const std::string& server) {
    // Cuts the name at the first "+"; without one, find gives npos and substr keeps the whole
    // name.
    return suite::registry_entry(server.substr(0, server.find('+')));
}

bool is_floor(const std::string& server) {
    return server.rfind("floor", 0) == 0;
}

bool is_relay(const Results& r, const std::string& server) {
    auto it = r.ref.find(server);
    // Judged by the floor the server is measured against, not by its own name; a server with no
    // recorded floor is not a relay.
    return it != r.ref.end() && it->second.rfind("floor-relay", 0) == 0;
}

namespace {

// The benchmark's own servers: its floors and the stock servers people would run instead.
const std::map<std::string, std::string> own_models = {
    {"floor", "loadgen's floor: one epoll loop, read 1024 bytes, write back what was read"},
    {"floor-block", "the floor answering every read with a 1024-byte block"},
    {"floor-block6", "the block floor over ::1"},
    {"xinetd-echo", "xinetd's built-in echo (echo-stream), a forked xinetd per connection"},
    {"xinetd-cat", "xinetd starting /bin/cat per connection"},
    {"socat", "socat forking a child per connection (PIPE)"},
    {"floor-relay", "loadgen's relay floor: one epoll loop, every 1024-byte read to every client, no prefix"},
    {"floor-relay-8k", "the relay floor reading 8192 bytes at a time"},
    {"ncat", "ncat --chat: \"<userN> \" prefix, sender excluded, join announcements"},
};

}  // namespace

std::string model_of(const std::string& server) {
    const suite::ProgramEntry* program = program_of(server);
    auto own = own_models.find(server);
    // The registry's text comes first and describes the base program, so what a variant's suffix
    // changes is appended below.
    std::string m = program ? program->model : own == own_models.end() ? "" : own->second;
    if (program && program->start == "super-server") m += " (under xinetd)";
    if (server.find("+nodelay") != std::string::npos) m += "; TCP_NODELAY forced on for accepted connections";
    if (server.find("+nagle") != std::string::npos) m += "; TCP_NODELAY forced off for accepted connections";
    return m;
}

}  // namespace report
