// The targets, each with how far it is met. They are stated for kinds of
// server, and the registry says which of the suite's programs is which: a
// thread or a process per connection, a super-server's service, a
// descriptor table, one client at a time.
#include <algorithm>
#include <cmath>

#include "report.hpp"

namespace report {

namespace {

// How the suite's server serves its clients: "thread", "process",
// "super-server", "table-1024" or "one"; "" for the benchmark's own.
std::string serving(const std::string& server) {
    const suite::ProgramEntry* p = program_of(server);
    if (!p) return "";
    // The start field is tested before clients, so a super-server's service is classed as one
    // whatever its clients field says.
    if (p->start == "super-server") return "super-server";
    if (p->clients == "at-once") return p->threads ? "thread" : "process";
    // Any other clients value passes through unchanged, and callers compare it as a string.
    return p->clients;
}

// The suite's servers as built (no variants) that have the case, echo servers or relays.
std::vector<std::string> suite_servers(const Results& r, const std::string& c, bool relays) {
    std::vector<std::string> out;
    // Three filters apply: the registry must know the name, a '+' in it marks a variant, and
    // is_relay must agree with the kind asked for.
    for (const auto& s : servers_with(r, c))
        if (program_of(s) && s.find('+') == std::string::npos && is_relay(r, s) == relays) out.push_back(s);
    return out;
}

std::string margin(double x, double bound, bool at_most) {
    double m = at_most ? (bound - x) / bound : (x - bound) / bound;
    return std::string(m >= 0 ? "by " : "short by ") + fixed(std::fabs(m) * 100, 0) + "%";
}

// Without a ratio both the measured text and met stay empty, which verdict_text turns into "not
// measured". A value equal to the bound meets it in either direction.
Verdict bounded(const std::string& what, std::optional<double> x, double bound, bool at_most) {
    Verdict v{what, "", std::nullopt};
    if (x) {
        v.measured = times(x) + " (" + margin(*x, bound, at_most) + ")";
        v.met = at_most ? *x <= bound : *x >= bound;
    }
    return v;
}

// The idle processor time of a server that never sleeps: shown, not judged.
bool never_sleeps(const Results& r, const std::string& s) {
    auto cpu = stat(r, s, "idle", "cpu_percent");
    // A server with no idle measurement counts as one that sleeps, so echo_targets gives it the
    // 1.25 bound.
    return cpu && cpu->median >= 50;
}

// Keeps the last matching case that the server has, so the result is the largest only because
// cases_with is expected to list them in ascending order. It is empty when the server has none.
std::string largest(const Results& r, const std::string& s, const std::string& prefix) {
    std::string last;
    for (const auto& c : cases_with(r, prefix))
        if (has_case(r, s, c)) last = c;
    return last;
}

void echo_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : suite_servers(r, "rtt-64", false)) {
        bool spins = never_sleeps(r, s);
        out.push_back(
            bounded("`rtt` 64 B: `" + s + "` " +
                        (spins ? "at or below its floor (it never sleeps)" : "within 1.25 × its floor"),
                    ratio(r, s, "rtt-64", "median_us"), spins ? 1.0 : 1.25, true));
    }
    for (const auto& s : suite_servers(r, "stream-1024", false))
        out.push_back(bounded("`stream` 1024 B: `" + s + "` ≥ 0.8 × its floor",
                              ratio(r, s, "stream-1024", "mbps"), 0.8, false));
    struct Rate {
        std::string serving, against, text;
        double bound;
    };
    // A server is judged only against the row whose first field equals its serving() string;
    // "table-1024" and "one" match no row and get no `connrate` verdict.
    const Rate rates[] = {{"thread", "floor", "0.5 × floor", 0.5},
                          {"process", "xinetd-echo", "xinetd's built-in echo", 1.0},
                          {"super-server", "xinetd-cat", "0.9 × xinetd starting /bin/cat", 0.9}};
    for (std::string w : {"1", "4"})
        for (const auto& s : suite_servers(r, "connrate-" + w, false))
            for (const Rate& rate : rates)
                if (serving(s) == rate.serving)
                    out.push_back(bounded("`connrate` " + w + ": `" + s + "` ≥ " + rate.text,
                                          ratio(r, s, "connrate-" + w, "per_second", rate.against),
                                          rate.bound, false));
}

void relay_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : suite_servers(r, "fanout-100", true)) {
        auto lost = stat(r, s, "fanout-100", "lost");
        // The maximum is judged rather than the median, so a loss in a single sample misses the
        // target.
        out.push_back({"`fanout` 100: `" + s + "` loses no message",
                       lost ? fixed(lost->max, 0) + " lost" : "",
                       lost ? std::optional<bool>(lost->max == 0) : std::nullopt});
        out.push_back(bounded("`fanout` 100: `" + s + "` messages/s ≥ ncat's",
                              ratio(r, s, "fanout-100", "per_second", "ncat"), 1.0, false));
        out.push_back(bounded("`fanout` 100: `" + s + "` time ≤ 1.5 × floor relay",
                              ratio(r, s, "fanout-100", "seconds", "floor-relay"), 1.5, true));
    }
    for (const auto& s : suite_servers(r, "deliver-", true)) {
        // Each relay is judged on one `deliver` case, the last it has, and the floor relay's
        // figure for that same case is the reference.
        std::string c = largest(r, s, "deliver-");
        out.push_back(bounded("`deliver` " + std::to_string(case_number(c)) + ": `" + s +
                                  "` within 1.5 × the floor relay (1024-byte reads, TCP_NODELAY on)",
                              ratio(r, s, c, "median_ms", "floor-relay"), 1.5, true));
    }
}

void crowd_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : servers_with(r, "crowd-")) {
        std::string how = serving(s);
        // The floor is named explicitly because serving() classes only programs in the registry.
        // Servers classed "super-server" or "one" fall through both branches and get no crowd
        // verdict.
        if (s == "floor" || how == "thread" || how == "process") {
            std::string c = largest(r, s, "crowd-");
            std::string n = std::to_string(case_number(c));
            auto held = stat(r, s, c, "held");
            // The server is compared with itself at crowd-0, not with the floor, so the ratio
            // shows only what the idle connections add.
            auto x = ratio_to_case(r, s, c, "crowd-0", "median_us");
            Verdict v = bounded("`crowd`: `" + s + "` holds " + n + " of " + n + ", round trip at " + n +
                                    " idle within 1.25 × at 0",
                                x, 1.25, true);
            // The round trip and the count must both pass. The smallest held count is used: with n
            // = 1000, one sample that held 999 misses the target even if the ratio is within 1.25.
            if (held) {
                v.measured = fixed(held->min, 0) + " of " + n + ", " + v.measured;
                v.met = v.met && *v.met && held->min >= static_cast<double>(case_number(c));
            } else {
                // The ratio alone cannot show that the connections were held, so its verdict is
                // withdrawn while its text stays in the measured column.
                v.met = std::nullopt;
            }
            out.push_back(v);
        } else if (how == "table-1024") {
            auto slope = crowd_slope(r, s);
            // The final true sets reported, so the row reads "reported" whether or not a slope
            // could be computed.
            Verdict v{"`crowd`: `" + s + "`'s cost per idle connection (reported, not judged)",
                      slope ? fixed(*slope, 3) + " µs per idle connection" : "", std::nullopt, true};
            out.push_back(v);
        }
    }
}

void hold_and_idle_targets(const Results& r, std::vector<Verdict>& out) {
    // suite_servers returns one kind at a time, so two passes are needed; echo servers are listed
    // before relays.
    for (const auto& relays : {false, true})
        for (const auto& s : suite_servers(r, "hold", relays)) {
            auto clients = stat(r, s, "hold", "clients");
            auto served = stat(r, s, "hold", "served");
            Verdict v{"`hold`: `" + s + "` holds and serves every connection asked for", "", std::nullopt};
            if (clients && served) {
                v.measured = fixed(served->min, 0) + " of " + fixed(clients->median, 0);
                // The worst served count is held against the median number of clients asked for.
                v.met = served->min >= clients->median;
            }
            out.push_back(v);
        }
    for (const auto& s : servers_with(r, "idle")) {
        // Servers outside the registry are skipped, but variants are not filtered out by name
        // here.
        if (!program_of(s)) continue;
        auto cpu = stat(r, s, "idle", "cpu_percent");
        // never_sleeps is true only when the idle figure exists, so cpu can be dereferenced in
        // this branch without another test.
        if (never_sleeps(r, s)) {
            out.push_back({"`idle`: `" + s + "` never sleeps: a processor busy (shown, by design)",
                           fixed(cpu->median, 2) + " %", std::nullopt, true});
            continue;
        }
        // One clock tick in a 5-second window is 0.2 %; anything below is nothing.
        out.push_back({"`idle`: `" + s + "` uses no processor time", cpu ? fixed(cpu->median, 2) + " %" : "",
                       cpu ? std::optional<bool>(cpu->max < 0.25) : std::nullopt});
    }
}

std::string verdict_text(const Verdict& v) {
    // This has to come first: reported verdicts carry an empty met and would otherwise read "not
    // measured".
    if (v.reported) return "reported";
    return !v.met ? "not measured" : *v.met ? "met" : "**missed**";
}

}  // namespace

// Fits a least-squares line through (idle connections, median round trip) and returns its slope in
// µs per connection. For the points (0, 10), (100, 12) and (200, 14), d is 3 × 50000 − 300² =
// 60000 and the numerator 3 × 4000 − 300 × 36 = 1200, so the slope is 0.02.
std::optional<double> crowd_slope(const Results& r, const std::string& server) {
    std::vector<std::pair<double, double>> points;
    for (const auto& c : cases_with(r, "crowd-"))
        if (auto st = stat(r, server, c, "median_us"))
            points.push_back({static_cast<double>(case_number(c)), st->median});
    if (points.size() < 2) return std::nullopt;
    double n = static_cast<double>(points.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : points) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double d = n * sxx - sx * sx;
    // d is zero when all points share one connection count, where no slope exists and the division
    // would fail.
    if (d == 0) return std::nullopt;
    return (n * sxy - sx * sy) / d;
}

// Each helper appends to the same vector, so the order of these calls is the order of the rows in
// the table.
std::vector<Verdict> targets(const Results& r) {
    std::vector<Verdict> out;
    echo_targets(r, out);
    relay_targets(r, out);
    crowd_targets(r, out);
    hold_and_idle_targets(r, out);
    return out;
}

void write_targets(const std::vector<Verdict>& verdicts, Markdown& md) {
    // With no verdicts, neither the explanation nor an empty table is written.
    if (verdicts.empty()) return;
    md.para(
        "Each target is stated for a kind of server and judged on the medians; the margin says how far the "
        "median is inside the target (by) or outside it (short by). A ratio is to the floor, which is a "
        "reference: a target of 1.25 × the floor asks for no more than a quarter more than the plain "
        "`epoll` loop, measured in the same run.");
    md.header({"target", "measured", "verdict"});
    for (const auto& v : verdicts) md.row({v.target, v.measured, verdict_text(v)});
}

}  // namespace report
