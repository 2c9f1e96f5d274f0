// bench_report: turns the raw lines that bench/run collected into the
// results: a Markdown table per kind of work, the same figures as CSV, the
// targets with how far each is met, and a chart as SVG.
//
//   bench_report --raw FILE --out DIR [--title TEXT] [--notes FILE]
//
// Each raw line is name=value words: server, ref (the floor it is compared
// with), rep, case, then the load generator's line (its mode, then its
// figures), or failed=1 when the run produced none. Every figure is the
// median of its repetitions; its spread is (max - min) / median; its ratio
// is its median over the median of its floor in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.hpp"

namespace {

using Record = std::map<std::string, std::string>;

// The figures of one metric over the repetitions that gave it. Repetitions of 10, 11 and 12 have a
// median of 11 and a spread of 2 / 11, about 0.18. fabs keeps the spread positive when the median
// is negative, and a median of 0 gives a spread of 0 instead of a division by it.
struct Stat {
    double median = 0, min = 0, max = 0;
    int runs = 0;
    double spread() const { return median != 0 ? (max - min) / std::fabs(median) : 0; }
};

// Everything the tables and the chart draw on, filled by read_raw. Each name in servers has an
// entry in ref, empty when its lines name no floor, so r.ref.at(s) can't throw for a listed
// server.
struct Results {
    std::vector<std::string> servers;                 // in the order they were measured
    std::map<std::string, std::string> ref;           // server -> its floor
    std::map<std::string, std::vector<Record>> runs;  // "server|case" -> one record per repetition
    std::set<std::string> cases;
};

std::string key(const std::string& server, const std::string& c) {
    return server + "|" + c;
}

// Splits each line on blanks, so a value can't hold a space. A word without '=' becomes the mode,
// and only the first '=' of a word splits it: a=b=c gives a the value b=c.
Results read_raw(const std::string& path) {
    Results r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Record rec;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            auto eq = w.find('=');
            if (eq == std::string::npos)
                rec["mode"] = w;
            else
                rec[w.substr(0, eq)] = w.substr(eq + 1);
        }
        // Without a server and a case a line can't be filed, so blank lines and stray output are
        // skipped.
        if (!rec.count("server") || !rec.count("case")) continue;
        const std::string& s = rec["server"];
        if (std::find(r.servers.begin(), r.servers.end(), s) == r.servers.end()) r.servers.push_back(s);
        r.ref[s] = rec.count("ref") ? rec["ref"] : "";
        r.cases.insert(rec["case"]);
        r.runs[key(s, rec["case"])].push_back(rec);
    }
    return r;
}

// Collects a metric from the repetitions of a case that have it and didn't fail, and takes the
// median of those. Nothing comes back when the case wasn't run or no repetition is left, so
// callers can tell a missing figure from a measured 0.
std::optional<Stat> stat(const Results& r, const std::string& server, const std::string& c,
                         const std::string& metric) {
    auto it = r.runs.find(key(server, c));
    if (it == r.runs.end()) return std::nullopt;
    std::vector<double> v;
    for (const Record& rec : it->second) {
        auto m = rec.find(metric);
        if (m != rec.end() && !rec.count("failed")) v.push_back(std::atof(m->second.c_str()));
    }
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even number of values has no middle one, so the two around it are averaged: 1, 2, 3, 10
    // gives 2.5.
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Stat{median, v.front(), v.back(), static_cast<int>(n)};
}

// True when at least one repetition failed. figure asks this only once stat has found no value, so
// a case with one good repetition still shows its figure.
bool failed_any(const Results& r, const std::string& server, const std::string& c) {
    auto it = r.runs.find(key(server, c));
    if (it == r.runs.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const Record& rec) { return rec.count("failed"); });
}

// Divides the server's median by that of `against`, or of the server's own floor when `against` is
// empty, for the same case and metric. A missing side or a divisor of 0 gives nothing, which the
// tables print as an empty cell and the targets as not measured.
std::optional<double> ratio(const Results& r, const std::string& server, const std::string& c,
                            const std::string& metric, const std::string& against = "") {
    auto it = r.ref.find(server);
    std::string floor = !against.empty() ? against : it == r.ref.end() ? "" : it->second;
    auto a = stat(r, server, c, metric), b = stat(r, floor, c, metric);
    if (!a || !b || b->median == 0) return std::nullopt;
    return a->median / b->median;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A figure with its spread, "35.2 (3%)", or "failed" / "" when there is none.
std::string figure(const Results& r, const std::string& s, const std::string& c, const std::string& metric,
                   int dec) {
    auto st = stat(r, s, c, metric);
    if (!st) return failed_any(r, s, c) ? "failed" : "";
    std::string text = fixed(st->median, dec);
    if (st->runs > 1) text += " (" + fixed(st->spread() * 100, 0) + "%)";
    return text;
}

// Small ratios get a third decimal, so 0.042 reads ×0.042 and not ×0.04, while 1.234 reads ×1.23.
std::string times(const std::optional<double>& x) {
    return x ? "×" + fixed(*x, *x < 0.095 ? 3 : 2) : "";
}

// Descriptions are looked up by the name before any '+'. targets also uses the keys, to choose
// which servers get an idle verdict, so a new entry here can add a row there.
const std::map<std::string, std::string> models = {
    {"floor", "loadgen's floor: one epoll loop, read 1024 bytes, write back what was read"},
    {"floor-block", "the floor answering every read with a 1024-byte block"},
    {"floor-block6", "the block floor over ::1"},
    {"ricochet", "one thread polling nonblocking sockets, never sleeping; 1024-byte blocks"},
    {"rebound", "a thread per connection"},
    {"resound", "a forked process per connection"},
    {"porter", "xinetd starting porter per connection, the connection on descriptor 0"},
    {"canyon", "one client at a time over IPv6, 1024-byte frames"},
    {"xinetd-echo", "xinetd's built-in echo (echo-stream), a forked xinetd per connection"},
    {"xinetd-cat", "xinetd starting /bin/cat per connection"},
    {"socat", "socat forking a child per connection (PIPE)"},
    {"floor-relay", "loadgen's relay floor: one epoll loop, every 1024-byte read to every client, no prefix"},
    {"floor-relay-8k", "the relay floor reading 8192 bytes at a time"},
    {"parley", "queued SIGRTMIN per event, sigwaitinfo; \"user name (%d) \" prefix"},
    {"palaver", "one level-triggered epoll; 1048-byte frames"},
    {"ncat", "ncat --chat: \"<userN> \" prefix, sender excluded, join announcements"},
};

// Cuts the name at the first '+' to find the description, then adds a clause for the suffix:
// "rebound+nodelay" gets the text of rebound and the note that TCP_NODELAY is forced on.
std::string model_of(const std::string& server) {
    auto base = server.substr(0, server.find('+'));
    auto it = models.find(base);
    std::string m = it == models.end() ? "" : it->second;
    if (server.find("+nodelay") != std::string::npos) m += "; TCP_NODELAY forced on for accepted connections";
    if (server.find("+nagle") != std::string::npos) m += "; TCP_NODELAY forced off for accepted connections";
    return m;
}

// Builds the report in memory, so that main can send the same text to a file and to standard
// output. header must come before the rows of its table and follow a blank line, which heading and
// para both leave.
class Markdown {
public:
    void heading(const std::string& text) { out_ << "\n### " << text << "\n\n"; }
    void para(const std::string& text) { out_ << text << "\n\n"; }
    void row(const std::vector<std::string>& cells) {
        out_ << "|";
        for (const auto& c : cells) out_ << " " << c << " |";
        out_ << "\n";
    }
    void header(const std::vector<std::string>& cells) {
        row(cells);
        row(std::vector<std::string>(cells.size(), "---"));
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

bool has_case(const Results& r, const std::string& s, const std::string& c) {
    return r.runs.count(key(s, c)) > 0;
}

// Lists the servers with at least one run of a case that starts with the prefix, in measured
// order. Failed runs count, so such a server keeps its row and shows "failed". The break keeps a
// server with several such cases from being listed twice.
std::vector<std::string> servers_with(const Results& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : r.servers)
        for (const auto& c : r.cases)
            if (c.rfind(prefix, 0) == 0 && has_case(r, s, c)) {
                out.push_back(s);
                break;
            }
    return out;
}

// The set holds the cases in text order, where rtt-1024 comes before rtt-64, so they are sorted by
// the number behind the prefix: 64, then 1024.
std::vector<std::string> cases_with(const Results& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : r.cases)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
        return std::atol(a.c_str() + prefix.size()) < std::atol(b.c_str() + prefix.size());
    });
    return out;
}

// Makes one row for each server and three columns for each size. Head and rows walk the same list
// cs, which keeps the cells lined up, and with no such case the whole section is left out. The
// stream, connrate, fanout and turns tables follow this pattern.
void rtt_table(const Results& r, Markdown& md) {
    auto cs = cases_with(r, "rtt-");
    if (cs.empty()) return;
    md.heading("Round trips (`rtt`): one connection, µs per round trip, lower is better");
    std::vector<std::string> head{"server"};
    for (const auto& c : cs) {
        // 4 is the length of "rtt-", which leaves "64" of "rtt-64"; the number has to change with
        // the prefix.
        std::string size = c.substr(4);
        head.insert(head.end(), {size + " B: median µs", "× floor", "p99 µs"});
    }
    md.header(head);
    for (const auto& s : servers_with(r, "rtt-")) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cs)
            row.insert(row.end(), {figure(r, s, c, "median_us", 1), times(ratio(r, s, c, "median_us")),
                                   figure(r, s, c, "p99_us", 0)});
        md.row(row);
    }
}

void stream_table(const Results& r, Markdown& md) {
    auto cs = cases_with(r, "stream-");
    if (cs.empty()) return;
    md.heading("Streaming (`stream`): one connection, MB/s echoed back, higher is better");
    std::vector<std::string> head{"server"};
    for (const auto& c : cs) head.insert(head.end(), {c.substr(7) + "-byte writes: MB/s", "× floor"});
    md.header(head);
    for (const auto& s : servers_with(r, "stream-")) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cs)
            row.insert(row.end(), {figure(r, s, c, "mbps", 1), times(ratio(r, s, c, "mbps"))});
        md.row(row);
    }
}

void connrate_table(const Results& r, Markdown& md) {
    auto cs = cases_with(r, "connrate-");
    if (cs.empty()) return;
    md.heading(
        "Connections (`connrate`): connect, one 64-byte round trip, close; per second, higher is better");
    std::vector<std::string> head{"server"};
    for (const auto& c : cs) head.insert(head.end(), {c.substr(9) + " workers: /s", "× floor", "failed"});
    md.header(head);
    for (const auto& s : servers_with(r, "connrate-")) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cs) {
            auto f = stat(r, s, c, "failures");
            row.insert(row.end(), {figure(r, s, c, "per_second", 0), times(ratio(r, s, c, "per_second")),
                                   f ? fixed(f->median, 0) : ""});
        }
        md.row(row);
    }
}

void fanout_table(const Results& r, Markdown& md) {
    auto cs = cases_with(r, "fanout-");
    if (cs.empty()) return;
    md.heading("Chat relays (`fanout`): every client sends, every client receives; lower time is better");
    std::vector<std::string> head{"server"};
    for (const auto& c : cs)
        head.insert(head.end(),
                    {c.substr(7) + " clients: s", "× floor", "messages/s", "lost", "bytes/message"});
    md.header(head);
    for (const auto& s : servers_with(r, "fanout-")) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cs) {
            // Losses are shown as the worst repetition, not the median: 0, 0 and 7 lost must read
            // 7, since a median of 0 would hide it.
            auto lost = stat(r, s, c, "lost");
            row.insert(row.end(), {figure(r, s, c, "seconds", 3), times(ratio(r, s, c, "seconds")),
                                   figure(r, s, c, "per_second", 0), lost ? fixed(lost->max, 0) : "",
                                   figure(r, s, c, "wire_bytes_per_message", 1)});
        }
        md.row(row);
    }
}

void turns_table(const Results& r, Markdown& md) {
    auto cs = cases_with(r, "turns-");
    if (cs.empty()) return;
    md.heading("Chat relays taking turns (`fanout --turns 1`): one message at a time, lower is better");
    std::vector<std::string> head{"server"};
    for (const auto& c : cs)
        head.insert(head.end(), {c.substr(6) + " clients: ms per message", "× floor", "lost"});
    md.header(head);
    for (const auto& s : servers_with(r, "turns-")) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cs) {
            auto lost = stat(r, s, c, "lost");
            // ms_per_turn is the whole time over the turns completed, so a mean within one run;
            // figure then takes the median of those means across the repetitions.
            row.insert(row.end(), {figure(r, s, c, "ms_per_turn", 3), times(ratio(r, s, c, "ms_per_turn")),
                                   lost ? fixed(lost->max, 0) : ""});
        }
        md.row(row);
    }
}

void hold_table(const Results& r, Markdown& md) {
    if (servers_with(r, "hold").empty()) return;
    md.heading("Holding connections (`hold`): opened 4 at a time, kept, then one round trip on each");
    md.header({"server", "clients", "held", "served", "KiB per connection", "processes", "threads"});
    for (const auto& s : servers_with(r, "hold")) {
        // The least value is taken, so one repetition that dropped connections shows. Without any
        // held figure the row says failed, and served may stay empty.
        auto held = stat(r, s, "hold", "held"), served = stat(r, s, "hold", "served");
        md.row({"`" + s + "`", figure(r, s, "hold", "clients", 0), held ? fixed(held->min, 0) : "failed",
                served ? fixed(served->min, 0) : "", figure(r, s, "hold", "kib_per_connection", 1),
                figure(r, s, "hold", "processes", 0), figure(r, s, "hold", "threads", 0)});
    }
    md.para(
        "Held and served are the least of the repetitions. Memory is the proportional set size of the "
        "server's processes (`/proc/PID/smaps_rollup`), after less before, over the connections held; the "
        "kernel's socket buffers are not in it.");
}

void idle_table(const Results& r, Markdown& md) {
    if (servers_with(r, "idle").empty()) return;
    md.heading("Idle (`idle`): 10 clients connected, nothing sent; processor time of the server's processes");
    md.header({"server", "clients held", "CPU % of one core"});
    for (const auto& s : servers_with(r, "idle"))
        md.row({"`" + s + "`", figure(r, s, "idle", "held", 0), figure(r, s, "idle", "cpu_percent", 2)});
}

// ---- targets ----

struct Verdict {
    std::string target, measured;
    std::optional<bool> met;  // nullopt: not measured
};

std::string yes_no(std::optional<bool> met) {
    return !met ? "not measured" : *met ? "met" : "**missed**";
}

// Adds one verdict on a ratio, whose bound is an upper limit when at_most is true and a lower one
// otherwise. The margin is relative to the bound: ×1.10 against at most 1.25 is met "by 12%", and
// ×0.60 against at least 0.8 is "short by 25%". The exact ratio is compared, not the rounded text,
// and without a ratio the target is still listed, as not measured.
void ratio_target(const Results& r, std::vector<Verdict>& out, const std::string& server,
                  const std::string& c, const std::string& metric, bool at_most, double bound,
                  const std::string& against, const std::string& what) {
    auto x = ratio(r, server, c, metric, against);
    Verdict v{what, "", std::nullopt};
    if (x) {
        v.measured = times(x);
        v.met = at_most ? *x <= bound : *x >= bound;
        double margin = at_most ? (bound - *x) / bound : (*x - bound) / bound;
        v.measured +=
            " (" + std::string(margin >= 0 ? "by " : "short by ") + fixed(std::fabs(margin) * 100, 0) + "%)";
    }
    out.push_back(v);
}

// Each goal ties a server to a case, a metric and a bound, and these names must match the raw
// lines; a fixed goal that finds no figures shows as not measured. An empty `against` means the
// server's own floor, while the connrate and fanout goals name the server to compare with.
std::vector<Verdict> targets(const Results& r) {
    std::vector<Verdict> out;
    for (std::string s : {"rebound", "resound", "porter", "canyon"})
        ratio_target(r, out, s, "rtt-64", "median_us", true, 1.25, "",
                     "`rtt` 64 B: `" + s + "` within 1.25 × its floor");
    ratio_target(r, out, "ricochet", "rtt-64", "median_us", true, 1.0, "",
                 "`rtt` 64 B: `ricochet` at or below the block floor");
    for (std::string s : {"ricochet", "rebound", "resound", "porter", "canyon"})
        ratio_target(r, out, s, "stream-1024", "mbps", false, 0.8, "",
                     "`stream` 1024 B: `" + s + "` ≥ 0.8 × its floor");
    for (std::string w : {"1", "4"}) {
        std::string c = "connrate-" + w;
        ratio_target(r, out, "rebound", c, "per_second", false, 0.5, "floor",
                     "`connrate` " + w + ": `rebound` ≥ 0.5 × floor");
        ratio_target(r, out, "resound", c, "per_second", false, 1.0, "xinetd-echo",
                     "`connrate` " + w + ": `resound` ≥ xinetd's built-in echo");
        ratio_target(r, out, "porter", c, "per_second", false, 0.9, "xinetd-cat",
                     "`connrate` " + w + ": `porter` ≥ 0.9 × xinetd starting /bin/cat");
    }
    for (std::string s : {"parley", "palaver"}) {
        // The largest loss of the repetitions decides, so one lost message in one repetition
        // misses the target.
        auto lost = stat(r, s, "fanout-100", "lost");
        out.push_back({"`fanout` 100: `" + s + "` loses no message",
                       lost ? fixed(lost->max, 0) + " lost" : "",
                       lost ? std::optional<bool>(lost->max == 0) : std::nullopt});
        ratio_target(r, out, s, "fanout-100", "per_second", false, 1.0, "ncat",
                     "`fanout` 100: `" + s + "` messages/s ≥ ncat's");
        ratio_target(r, out, s, "fanout-100", "seconds", true, 1.5, "floor-relay",
                     "`fanout` 100: `" + s + "` time ≤ 1.5 × floor relay");
    }
    for (std::string s : {"rebound", "resound", "porter", "parley", "palaver", "ricochet"}) {
        auto clients = stat(r, s, "hold", "clients");
        auto served = stat(r, s, "hold", "served");
        Verdict v{"`hold`: `" + s + "` holds and serves every connection asked for", "", std::nullopt};
        if (clients && served) {
            v.measured = fixed(served->min, 0) + " of " + fixed(clients->median, 0);
            // The worst repetition must serve as many as were asked for: 998 of 1000 is a miss.
            v.met = served->min >= clients->median;
        }
        out.push_back(v);
    }
    for (const auto& s : servers_with(r, "idle")) {
        // Floors get no idle verdict. Names are looked up whole here, so a variant such as
        // "parley+nodelay" is left out too.
        if (s.rfind("floor", 0) == 0 || !models.count(s)) continue;
        auto cpu = stat(r, s, "idle", "cpu_percent");
        // The server that never sleeps must pass 50 % in the median. For the others even the worst
        // repetition has to stay below 0.25 %, so two ticks in 5 seconds, 0.4 %, are a miss.
        bool busy = s == "ricochet";
        Verdict v{busy ? "`idle`: `ricochet` keeps a processor busy (shown, by design)"
                       : "`idle`: `" + s + "` uses no processor time",
                  cpu ? fixed(cpu->median, 2) + " %" : "", std::nullopt};
        // One clock tick in a 5-second window is 0.2 %; anything below is nothing.
        if (cpu) v.met = busy ? cpu->median > 50 : cpu->max < 0.25;
        out.push_back(v);
    }
    return out;
}

void target_table(const Results& r, Markdown& md, const std::vector<Verdict>& verdicts) {
    (void)r;
    md.heading("Targets");
    md.header({"target", "measured", "verdict"});
    for (const auto& v : verdicts) md.row({v.target, v.measured, yes_no(v.met)});
}

// ---- the chart ----

struct Bar {
    std::string label, text;
    double value;
};

// One chart of horizontal bars. The defaults suit a ratio: a log axis from 0.01 to 10 with the
// reference line at 1. A reference of 0 draws no line, and a log axis needs lo above 0.
struct Panel {
    std::string title;
    std::vector<Bar> bars;
    bool log = true;
    double lo = 0.01, hi = 10, reference = 1;
};

// Works character by character, so the & of an entity it has just written isn't escaped again.
// Quotes are left alone because svg puts the result between tags, not inside an attribute.
std::string escape_xml(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '&')
            out += "&amp;";
        else if (ch == '<')
            out += "&lt;";
        else if (ch == '>')
            out += "&gt;";
        else
            out += ch;
    }
    return out;
}

// Grey for the floors, orange for the stock servers, blue for the suite's own.
std::string colour_of(const std::string& server) {
    if (server.rfind("floor", 0) == 0) return "#999999";
    for (const char* peer : {"xinetd-echo", "xinetd-cat", "socat", "ncat"})
        if (server == peer) return "#d98c2b";
    return "#3b6fb6";
}

// Makes one bar for each server that ran the case, except a server that is its own floor, whose
// ratio would be 1. A server without a ratio gets no bar, so the result can be empty, and panels
// then drops it.
Panel ratio_panel(const Results& r, const std::string& title, const std::string& c,
                  const std::string& metric) {
    Panel p{title, {}};
    for (const auto& s : r.servers) {
        if (!has_case(r, s, c) || s == r.ref.at(s)) continue;
        if (auto x = ratio(r, s, c, metric)) p.bars.push_back({s, times(x), *x});
    }
    return p;
}

// Draws the panels below each other, with y as the running top edge. The opening tag needs the
// height, so a first pass over the panels adds it up: a panel with 3 bars counts 34 + 3 × 18 + 26
// = 114 pixels, and drawing it moves y on by 108, which leaves the last axis labels inside the
// picture.
std::string svg(const std::vector<Panel>& panels, const std::string& title) {
    constexpr int width = 900, left = 150, right = 110, bar = 14, gap = 4, head = 34;
    int height = 52;
    for (const auto& p : panels) height += head + static_cast<int>(p.bars.size()) * (bar + gap) + 26;
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Every server against its floor, "
         "measured in the same run</text>\n"
      << "<text x=\"10\" y=\"40\" font-size=\"10\" fill=\"#444\">" << escape_xml(title) << "</text>\n";
    int y = 52;
    const double span = width - left - right;
    for (const auto& p : panels) {
        // Turns a value into a horizontal position after clamping it to the axis, which also keeps
        // 0 and negatives away from log10. On the default axis a value of 1 lies at (0 + 2) / (1 +
        // 2), two thirds of the 640 pixels, so at about 577.
        auto x_of = [&](double v) {
            v = std::clamp(v, p.lo, p.hi);
            double f = p.log ? (std::log10(v) - std::log10(p.lo)) / (std::log10(p.hi) - std::log10(p.lo))
                             : (v - p.lo) / (p.hi - p.lo);
            return left + f * span;
        };
        o << "<text x=\"10\" y=\"" << y + 18 << "\" font-weight=\"bold\">" << escape_xml(p.title)
          << "</text>\n";
        int top = y + head - 6, bottom = top + static_cast<int>(p.bars.size()) * (bar + gap);
        std::vector<double> ticks;
        // The small margin lets the last power of ten in despite rounding. The default axis gets
        // ticks at 0.01, 0.1, 1 and 10; a linear one from 0 to 100 gets 0, 25, 50, 75 and 100.
        if (p.log)
            for (double t = p.lo; t <= p.hi * 1.0001; t *= 10) ticks.push_back(t);
        else
            for (int i = 0; i <= 4; ++i) ticks.push_back(p.lo + (p.hi - p.lo) * i / 4);
        for (double t : ticks) {
            double x = x_of(t);
            o << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << bottom
              << "\" stroke=\"#ddd\"/>\n<text x=\"" << x << "\" y=\"" << bottom + 14
              << "\" text-anchor=\"middle\" fill=\"#666\" font-size=\"10\">" << fixed(t, t < 1 ? 2 : 0)
              << "</text>\n";
        }
        int by = top;
        for (const auto& b : p.bars) {
            // A bar is cut at the end of the axis but its text keeps the real figure: on the
            // default axis ×25.00 is drawn as long as ×10.00. The least width of 1 pixel keeps a
            // bar at the low end visible.
            double x = x_of(b.value);
            std::string colour = colour_of(b.label);
            o << "<text x=\"" << left - 6 << "\" y=\"" << by + bar - 3 << "\" text-anchor=\"end\">"
              << escape_xml(b.label) << "</text>\n<rect x=\"" << left << "\" y=\"" << by << "\" width=\""
              << std::max(1.0, x - left) << "\" height=\"" << bar << "\" fill=\"" << colour
              << "\"/>\n<text x=\"" << x + 4 << "\" y=\"" << by + bar - 3 << "\">" << escape_xml(b.text)
              << "</text>\n";
            by += bar + gap;
        }
        if (p.reference > 0) {
            double x = x_of(p.reference);
            o << "<line x1=\"" << x << "\" y1=\"" << top - 4 << "\" x2=\"" << x << "\" y2=\"" << bottom
              << "\" stroke=\"#c00\" stroke-dasharray=\"4 3\"/>\n";
        }
        y = bottom + 26;
    }
    o << "</svg>\n";
    return o.str();
}

// Chooses what the chart shows and in which order. The ratio panels need a floor for each server,
// while idle and hold plot plain medians and so set their own axis and no reference line.
std::vector<Panel> panels(const Results& r) {
    std::vector<Panel> ps;
    auto add = [&](const Panel& p) {
        if (!p.bars.empty()) ps.push_back(p);
    };
    add(ratio_panel(r, "rtt, 64 bytes: time per round trip × floor (lower is better)", "rtt-64",
                    "median_us"));
    add(ratio_panel(r, "stream, 1024-byte writes: MB/s × floor (higher is better)", "stream-1024", "mbps"));
    add(ratio_panel(r, "connrate, 1 worker: connections/s × floor (higher is better)", "connrate-1",
                    "per_second"));
    add(ratio_panel(r, "connrate, 64 workers: connections/s × floor (higher is better)", "connrate-64",
                    "per_second"));
    add(ratio_panel(r, "fanout, 100 clients: time × floor relay (lower is better)", "fanout-100", "seconds"));
    Panel turns =
        ratio_panel(r, "fanout, 10 clients taking turns: time per message × floor relay (lower is better)",
                    "turns-10", "ms_per_turn");
    // This axis runs over six decades, 0.01 to 10000, where the default would cut bars at ×10.
    turns.hi = 10000;
    add(turns);
    Panel idle{"idle with 10 clients: CPU % of one core", {}, false, 0, 100, 0};
    for (const auto& s : servers_with(r, "idle"))
        if (auto st = stat(r, s, "idle", "cpu_percent"))
            idle.bars.push_back({s, fixed(st->median, 1) + " %", st->median});
    add(idle);
    // The log axis can't take 0 or less, so a bar's value is raised to at least 0.1 while its text
    // shows the true median.
    Panel hold{"hold: KiB of server memory per connection held (log scale)", {}, true, 0.1, 10000, 0};
    for (const auto& s : servers_with(r, "hold"))
        if (auto st = stat(r, s, "hold", "kib_per_connection"))
            hold.bars.push_back({s, fixed(st->median, 1) + " KiB", std::max(st->median, 0.1)});
    add(hold);
    return ps;
}

// Writes one line for each server, case and metric. The names are gathered from every repetition,
// so a metric that one repetition lacks still gets its line, while one that only failed runs
// carry, such as failed itself, has no stat and gets none.
void write_csv(const Results& r, const std::string& path) {
    std::ofstream out(path);
    out << "server,reference,case,metric,median,min,max,spread,ratio,runs\n";
    for (const auto& s : r.servers)
        for (const auto& c : r.cases) {
            auto it = r.runs.find(key(s, c));
            if (it == r.runs.end()) continue;
            std::set<std::string> metrics;
            for (const Record& rec : it->second)
                for (const auto& [name, value] : rec)
                    if (!std::set<std::string>{"server", "ref", "rep", "case", "mode"}.count(name))
                        metrics.insert(name);
            for (const auto& m : metrics) {
                auto st = stat(r, s, c, m);
                if (!st) continue;
                auto x = ratio(r, s, c, m);
                out << s << "," << r.ref.at(s) << "," << c << "," << m << "," << st->median << "," << st->min
                    << "," << st->max << "," << fixed(st->spread(), 4) << "," << (x ? fixed(*x, 4) : "")
                    << "," << st->runs << "\n";
            }
        }
}

}  // namespace

// Reads the raw lines once and derives the tables, the CSV and the chart from the same Results, so
// the three agree. The output directory must exist beforehand, since an ofstream creates files but
// no directories.
int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    // Options are taken in pairs of name and value; a last word without a partner is dropped, and
    // a repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (!opt.count("--raw") || !opt.count("--out")) {
        std::fprintf(stderr, "usage: bench_report --raw FILE --out DIR [--title TEXT] [--notes FILE]\n");
        return 2;
    }
    Results r = read_raw(opt["--raw"]);
    std::string dir = opt["--out"];
    std::string title = opt.count("--title") ? opt["--title"] : "Benchmark";
    Markdown md;
    md.para(title);
    if (opt.count("--notes")) {
        std::string notes = suite::read_file(opt["--notes"]);
        if (!notes.empty()) md.para(notes);
    }
    md.heading("The servers");
    md.header({"server", "model", "compared with"});
    for (const auto& s : r.servers) md.row({"`" + s + "`", model_of(s), "`" + r.ref[s] + "`"});
    // A blank line has to end the table, or the paragraph after it would be read as one more row.
    md.para("");
    md.para(
        "Each figure is the median of the repetitions, with the spread ((max − min) / median) in brackets; "
        "× floor is that median over the median of the server's floor in the same run.");
    auto verdicts = targets(r);
    target_table(r, md, verdicts);
    rtt_table(r, md);
    stream_table(r, md);
    connrate_table(r, md);
    fanout_table(r, md);
    turns_table(r, md);
    hold_table(r, md);
    idle_table(r, md);
    std::ofstream(dir + "/results.md") << md.text();
    write_csv(r, dir + "/results.csv");
    std::ofstream(dir + "/results.svg") << svg(panels(r), title);
    std::fputs(md.text().c_str(), stdout);
    return 0;
}
