// The targets, each with how far it is met. They are stated for kinds of
// server, as the registry names them (and the run records them, for the
// floors and the stock servers too): a thread or a process per connection,
// a super-server's service, a pool of processes or of threads, one thread
// with a readiness call, a ring, one client at a time. A comparison target
// compares a kind with another kind, never with a program.
#include <algorithm>
#include <cmath>

#include "report.hpp"

namespace report {

namespace {

// How the server serves its clients: its kind, with a super-server's
// service apart (it is exec'd per connection) and a loop bound by a table
// of 1024 descriptors apart; "" for a server the run gave no kind.
std::string serving(const Results& r, const std::string& server) {
    const suite::ProgramEntry* p = program_of(server);
    if (p && p->start == "super-server") return "super-server";
    if (p && p->clients == "table-1024") return "table-1024";
    return kind_of(r, server);
}

// The first suite server measured of that way of serving, for a target
// that compares one kind with another; "" when the run has none.
std::string first_of(const Results& r, const std::string& how, const std::string& c) {
    for (const auto& s : servers_with(r, c))
        if (program_of(s) && s.find('+') == std::string::npos && serving(r, s) == how) return s;
    return "";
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

// How far inside (by) or outside (short by) the bound: to the whole per
// cent, or to a tenth where a whole one would read 0 (a missed target is
// never short by 0 %).
std::string margin(double x, double bound, bool at_most) {
    bool met = at_most ? x <= bound : x >= bound;
    double m = std::fabs(x - bound) / bound * 100;
    std::string text = m >= 0.5 ? fixed(m, 0) : m >= 0.05 ? fixed(m, 1) : met ? "0" : "under 0.1";
    return std::string(met ? "by " : "short by ") + text + "%";
}

// The ratio with as many places as it takes not to read as the bound it misses or meets: ×0.798
// beside 0.8, where two places would read ×0.80.
std::string times_beside(double x, double bound) {
    std::string text = times(x);
    for (int places = 3; places <= 6 && x != bound && text == times(bound); ++places)
        text = "×" + fixed(x, places);
    return text;
}

Verdict bounded(const std::string& what, std::optional<double> x, double bound, bool at_most,
                const std::string& mark = "") {
    Verdict v{what, "", std::nullopt};
    if (x) {
        v.measured = times_beside(*x, bound) + " (" + margin(*x, bound, at_most) + ")" + mark;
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
        // A ring's one system call for a send and the next receive should beat epoll's three.
        bool uring = kind_of(r, s) == "ring";
        out.push_back(bounded("`rtt` 64 B: `" + s + "` " +
                                  (spins   ? "at or below its floor (it never sleeps)"
                                   : uring ? "at or below its floor"
                                           : "within 1.25 × its floor"),
                              ratio(r, s, "rtt-64", "median_us"), spins || uring ? 1.0 : 1.25, true,
                              ratio_mark(r, s, "rtt-64")));
    }
    for (const auto& s : suite_servers(r, "stream-1024", false))
        out.push_back(bounded("`stream` 1024 B: `" + s + "` ≥ 0.8 × its floor",
                              ratio(r, s, "stream-1024", "mbps"), 0.8, false, ratio_mark(r, s, "stream-1024")));
    // Against the floor, a stock server, or the first server of another kind ("kind:").
    struct Rate {
        std::string serving, against, text;
        double bound;
    };
    const Rate rates[] = {
        {"thread-per-connection", "floor", "0.5 × floor", 0.5},
        {"process-per-connection", "xinetd-echo", "xinetd's built-in echo", 1.0},
        {"process-pool", "kind:process-per-connection", "2 × a process per connection's", 2.0},
        {"thread-pool", "kind:process-pool", "a pool of processes'", 1.0},
        {"super-server", "xinetd-cat", "0.9 × xinetd starting /bin/cat", 0.9}};
    for (std::string w : {"1", "4"})
        for (const auto& s : suite_servers(r, "connrate-" + w, false))
            for (const Rate& rate : rates) {
                if (serving(r, s) != rate.serving) continue;
                std::string c = "connrate-" + w, against = rate.against, text = rate.text;
                if (against.rfind("kind:", 0) == 0) {
                    against = first_of(r, against.substr(5), c);
                    text += against.empty() ? " (none measured)" : " (`" + against + "`)";
                }
                out.push_back(bounded("`connrate` " + w + ": `" + s + "` ≥ " + text,
                                      against.empty() ? std::nullopt
                                                      : ratio(r, s, c, "per_second", against),
                                      rate.bound, false, against.empty() ? "" : ratio_mark(r, s, c, against)));
            }
}

void relay_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : suite_servers(r, "fanout-100", true)) {
        auto lost = stat(r, s, "fanout-100", "lost");
        out.push_back({"`fanout` 100: `" + s + "` loses no message",
                       lost ? fixed(lost->max, 0) + " lost" : "",
                       lost ? std::optional<bool>(lost->max == 0) : std::nullopt});
        out.push_back(bounded("`fanout` 100: `" + s + "` messages/s ≥ ncat's",
                              ratio(r, s, "fanout-100", "per_second", "ncat"), 1.0, false,
                              ratio_mark(r, s, "fanout-100", "ncat")));
        out.push_back(bounded("`fanout` 100: `" + s + "` time ≤ 1.5 × floor relay",
                              ratio(r, s, "fanout-100", "seconds", "floor-relay"), 1.5, true,
                              ratio_mark(r, s, "fanout-100", "floor-relay")));
    }
    for (const auto& s : suite_servers(r, "deliver-", true)) {
        std::string c = largest(r, s, "deliver-");
        out.push_back(bounded("`deliver` " + std::to_string(case_number(c)) + ": `" + s +
                                  "` within 1.5 × the floor relay (1024-byte reads, TCP_NODELAY on)",
                              ratio(r, s, c, "median_ms", "floor-relay"), 1.5, true,
                              ratio_mark(r, s, c, "floor-relay")));
    }
}

// The memory per connection held (hold's figure, the page's one), and how
// far the crowd got: the connections taken in, and those left in the
// listener's queue.
Verdict crowd_memory(const Results& r, const std::string& s) {
    std::string c = largest(r, s, "crowd-");
    std::string n = std::to_string(case_number(c));
    auto kib = stat(r, s, "hold", "kib_per_connection");
    auto held = stat(r, s, c, "held");
    auto queued = stat(r, s, c, "queued");
    std::string measured = kib ? fixed(std::max(kib->median, 0.0), 1) + " KiB per connection held" +
                                     load_mark(r, s, "hold")
                               : "memory not measured";
    if (held)
        measured += "; of a crowd of " + n + ", " + fixed(held->min, 0) + " taken in" +
                    (queued && queued->median > 0
                         ? ", " + fixed(queued->median, 0) + " in the listener's queue"
                         : "");
    return {"`crowd`: `" + s + "`'s memory per connection, and how much of a crowd it takes in (reported, not judged)",
            measured, std::nullopt, true};
}

void crowd_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : servers_with(r, "crowd-")) {
        std::string how = serving(r, s);
        if (s == "floor" || how == "thread-per-connection" || how == "process-per-connection" ||
            how == "ring") {
            std::string c = largest(r, s, "crowd-");
            std::string n = std::to_string(case_number(c));
            auto held = stat(r, s, c, "held");
            auto x = ratio_to_case(r, s, c, "crowd-0", "median_us");
            Verdict v = bounded("`crowd`: `" + s + "` holds " + n + " of " + n + ", round trip at " + n +
                                    " idle within 1.25 × at 0",
                                x, 1.25, true);
            v.measured += load_mark(r, s, c);
            if (held) {
                v.measured = fixed(held->min, 0) + " of " + n + ", " + v.measured;
                v.met = v.met && *v.met && held->min >= static_cast<double>(case_number(c));
            } else {
                v.met = std::nullopt;
            }
            out.push_back(v);
        } else if (how == "table-1024") {
            out.push_back({"`crowd`: `" + s + "`'s cost per idle connection (reported, not judged)",
                           slope_text(r, s), std::nullopt, true});
        } else if (how == "readiness-loop" && program_of(s)) {
            // A readiness call that is handed every descriptor (poll) pays for each one on every
            // call; one that keeps a ready list (epoll, the floor's) does not.
            std::string c = largest(r, s, "crowd-");
            std::string beside;
            for (const auto& other : servers_with(r, "crowd-"))
                if (other == "floor" || serving(r, other) == "table-1024")
                    beside += (beside.empty() ? "; " : ", ") +
                              std::string(other == "floor" ? "the epoll floor" : "`" + other + "`") + " " +
                              slope_text(r, other);
            out.push_back({"`crowd`: `" + s + "`'s cost per idle connection, to " +
                               std::to_string(case_number(c)) + " (reported beside the others', not judged)",
                           slope_text(r, s) + beside, std::nullopt, true});
            out.push_back(crowd_memory(r, s));
        } else if (suite::pool_kind(how)) {
            out.push_back(crowd_memory(r, s));
        }
    }
}

// io_uring's system calls per message against the epoll floor's, with one
// client and with many at once.
void syscall_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& s : servers_with(r, "syscalls-messages")) {
        if (kind_of(r, s) != "ring" || !program_of(s)) continue;
        for (const auto& [c, who] : {std::pair<std::string, std::string>{"syscalls-messages", "one client"},
                                     {"syscalls-messages-many", "many clients at once"}}) {
            auto mine = stat(r, s, c, "per_one"), floor = stat(r, "floor", c, "per_one");
            Verdict v{"system calls per message, " + who + ": `" + s + "` below the epoll floor's", "",
                      std::nullopt};
            if (mine && floor && floor->median > 0) {
                double x = mine->median / floor->median;
                v.measured = fixed(mine->median, 2) + " against " + fixed(floor->median, 2) + ", " +
                             times(x) + " (" + margin(x, 1.0, true) + ")";
                v.met = x < 1.0;
            }
            out.push_back(v);
        }
    }
}

void hold_and_idle_targets(const Results& r, std::vector<Verdict>& out) {
    for (const auto& relays : {false, true})
        for (const auto& s : suite_servers(r, "hold", relays)) {
            auto clients = stat(r, s, "hold", "clients");
            auto served = stat(r, s, "hold", "served");
            Verdict v{"`hold`: `" + s + "` takes in, holds and serves every connection asked for", "",
                      std::nullopt};
            // No connections asked for (a pool whose workers could not be counted) is no measurement.
            if (clients && served && clients->median > 0) {
                v.measured = fixed(served->min, 0) + " of " + fixed(clients->median, 0) + load_mark(r, s, "hold");
                v.met = served->min >= clients->median;
            }
            out.push_back(v);
        }
    for (const auto& s : servers_with(r, "idle")) {
        if (!program_of(s)) continue;
        auto cpu = stat(r, s, "idle", "cpu_percent");
        if (never_sleeps(r, s)) {
            out.push_back({"`idle`: `" + s + "` never sleeps: a processor busy (shown, by design)",
                           fixed(cpu->median, 1) + " %" + load_mark(r, s, "idle"), std::nullopt, true});
            continue;
        }
        // One clock tick in a 5-second window is 0.2 %; anything below is nothing.
        out.push_back({"`idle`: `" + s + "` uses no processor time",
                       cpu ? fixed(cpu->median, 1) + " %" + load_mark(r, s, "idle") : "",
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

std::optional<double> crowd_slope(const Results& r, const std::string& server) {
    std::vector<std::pair<double, double>> points;
    for (const auto& c : cases_with(r, "crowd-"))
        if (held_whole(r, server, c))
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
    if (d == 0) return std::nullopt;
    return (n * sxy - sx * sy) / d;
}

bool held_whole(const Results& r, const std::string& server, const std::string& c) {
    auto held = stat(r, server, c, "held");
    return held && held->min >= static_cast<double>(case_number(c));
}

bool slope_flat(const Results& r, const std::string& server) {
    auto slope = crowd_slope(r, server);
    if (!slope) return false;
    if (*slope <= 0) return true;
    // Within noise: what the slope adds over the largest crowd held is less than the round trip
    // moved between repetitions, or than a tenth of it, with no crowd.
    double most = 0;
    for (const auto& c : cases_with(r, "crowd-"))
        if (held_whole(r, server, c)) most = std::max(most, static_cast<double>(case_number(c)));
    auto none = stat(r, server, "crowd-0", "median_us");
    if (!none) return false;
    return *slope * most < std::max(none->max - none->min, 0.1 * none->median);
}

std::string slope_text(const Results& r, const std::string& s) {
    auto slope = crowd_slope(r, s);
    if (!slope) return "not measured";
    return slope_flat(r, s) ? "flat" : fixed(*slope, 3) + " µs per idle connection";
}

std::vector<Verdict> targets(const Results& r) {
    std::vector<Verdict> out;
    echo_targets(r, out);
    relay_targets(r, out);
    crowd_targets(r, out);
    syscall_targets(r, out);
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
