// The compare table: every server of one subsystem, measured once by the
// short script of `bench/run --compare`, in one table a class reads at a
// glance, with what each column counts and what the machine was doing.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "report.hpp"

namespace report {

namespace {

constexpr const char* not_measured = "not measured";
constexpr double busy_percent = 5;  // idle CPU from which a server is said to keep a processor busy

std::string with_unit(const std::optional<Stat>& st, int decimals, const std::string& unit) {
    return st ? fixed(std::max(st->median, 0.0), decimals) + unit : not_measured;
}

// A cell: the figure, marked where other work loaded the machine while it was measured.
std::string cell(const Results& r, const std::string& s, const std::string& c, const std::string& metric,
                 int decimals, const std::string& unit = "") {
    auto st = stat(r, s, c, metric);
    if (!st) return failed_any(r, s, c) ? "failed" : not_measured;
    return with_unit(st, decimals, unit) + load_mark(r, s, c);
}

std::string text_of(const std::string& word) {
    std::string t = word;
    for (char& ch : t)
        if (ch == '_') ch = ' ';
    return t;
}

// Where it stopped, from the crowd of 1 000 (an echo) or the hold of 1 000 (a relay).
std::string stops(const Results& r, const std::string& s) {
    for (const std::string c : {"crowd-1000", "hold"}) {
        auto held = stat(r, s, c, "held");
        if (!held) continue;
        double asked = c == "hold" ? stat(r, s, c, "clients").value_or(Stat{1000}).median : 1000;
        auto q = stat(r, s, c, "queued");
        double queued = q ? q->median : 0;
        if (held->min >= asked) return "held all " + thousands(asked);
        std::string text = "took in " + thousands(held->min);
        if (queued > 0) text += ", " + thousands(queued) + " waited in the listener's queue";
        if (held->min + queued < asked) text += ", " + thousands(asked - held->min - queued) + " refused";
        return text;
    }
    // A crowd that ended at its first step never reached 1 000.
    if (stat(r, s, "crowd-0", "held")) return "did not reach 1 000";
    return not_measured;
}

// The processor time of a connection: the task clock's, or where the kernel refused it
// (an ordinary user, perf_event_paranoid), the clock ticks of /proc, said so.
std::string connection_cpu(const Results& r, const std::string& s) {
    if (stat(r, s, "cost", "us_per_connection")) return cell(r, s, "cost", "us_per_connection", 0);
    if (stat(r, s, "cost", "proc_us_per_connection"))
        return with_unit(stat(r, s, "cost", "proc_us_per_connection"), 0, " (/proc)") + load_mark(r, s, "cost");
    return cell(r, s, "cost", "us_per_connection", 0);
}


// What a kind of server is, in a sentence's words.
std::string kind_words(const std::string& kind) {
    static const std::map<std::string, std::string> words = {
        {"process-per-connection", "a process per connection"},
        {"thread-per-connection", "a thread per connection"},
        {"process-pool", "a pool of processes"},
        {"readiness-loop", "one loop over the ready descriptors"},
        {"busy-loop", "one loop that never sleeps"},
        {"ring", "one thread on io_uring"},
        {"one-at-a-time", "one client at a time"},
    };
    const auto at = words.find(kind);
    return at != words.end() ? at->second : text_of(kind);
}

// One figure of a server, with its name and, where other work loaded the
// machine while it was measured, other work's share.
struct Figure {
    std::string server;
    double value;
    std::optional<double> loaded;
};

// The figure `metric` of every server that has it, but those that have `unless`:
// one measure only, so that a sentence compares like with like.
std::vector<Figure> figures(const Results& r, const std::string& c, const std::string& metric,
                            const std::string& unless = "") {
    std::vector<Figure> out;
    for (const auto& s : r.servers) {
        if (!unless.empty() && stat(r, s, c, unless)) continue;
        auto st = stat(r, s, c, metric);
        if (!st) continue;
        auto share = other_share(r, s, c);
        out.push_back(
            {s, std::max(st->median, 0.0), share && *share > quiet_share ? share : std::optional<double>()});
    }
    return out;
}

std::pair<Figure, Figure> least_and_most(const std::vector<Figure>& f) {
    auto [least, most] = std::minmax_element(f.begin(), f.end(), [](const Figure& a, const Figure& b) {
        return a.value < b.value;
    });
    return {*least, *most};
}

// What the load marks of the figures a sentence compares make of it: ""
// when every one was measured on a quiet machine.
std::string reliability(const std::vector<Figure>& compared) {
    std::vector<std::string> whose, shares;
    for (const Figure& f : compared)
        if (f.loaded) {
            whose.push_back("`" + f.server + "`'s");
            shares.push_back(fixed(*f.loaded, 0) + " %");
        }
    if (whose.empty()) return "";
    const bool one = whose.size() == 1;
    return " " + joined(whose) + (one ? " figure was" : " figures were") +
           " measured while other work took " + joined(shares) + " of the processors (loaded), so " +
           (one ? "it" : "they") + " and the comparison are not reliable.";
}

// What one connection costs the dearest server against the cheapest, by one measure.
std::string connection_sentence(const std::vector<Figure>& cpu, const std::string& by,
                                const std::function<std::string(const Figure&)>& name) {
    const auto [least, most] = least_and_most(cpu);
    std::string s = by + "a connection costs " + name(most) + " the most processor time, " +
                    fixed(most.value, 0) + " µs, and " + name(least) + " the least, " +
                    fixed(least.value, 0) + " µs";
    if (least.value > 0 && most.value >= 2 * least.value)
        s += ": " + fixed(most.value / least.value, 0) + " times as much";
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + "." + reliability(cpu);
}

// What the table shows, in sentences made from its own figures: what a
// connection costs the dearest server against the cheapest, and of which
// kinds they are, by the task clock and by /proc's clock ticks apart; the
// fewest and most system calls per line; and whether any server keeps a
// processor busy while its clients are idle. A sentence whose figures were
// measured on a loaded machine says so.
std::string what_it_shows(const Results& r) {
    std::vector<std::string> said;
    const std::function<std::string(const Figure&)> name = [&](const Figure& f) {
        return "`" + f.server + "` (" + kind_words(kind_of(r, f.server)) + ")";
    };
    const auto clock = figures(r, "cost", "us_per_connection");
    const auto ticks = figures(r, "cost", "proc_us_per_connection", "us_per_connection");
    if (clock.size() >= 2) said.push_back(connection_sentence(clock, "", name));
    if (ticks.size() >= 2)
        said.push_back(
            connection_sentence(ticks, "by the clock ticks of `/proc`, coarser than the task clock, ", name));
    // A figure alone in its measure is compared with none of the other's.
    if (clock.size() == 1 && !ticks.empty())
        said.push_back("`" + clock.front().server + "`'s processor time is the task clock's, the others' " +
                       "the clock ticks of `/proc`: it is compared with none of them.");
    if (ticks.size() == 1 && !clock.empty())
        said.push_back("`" + ticks.front().server +
                       "`'s processor time is from the clock ticks of `/proc`, " +
                       "the others' the task clock's: it is compared with none of them.");
    const auto calls = figures(r, "syscalls-messages", "per_one");
    if (calls.size() >= 2) {
        const auto [least, most] = least_and_most(calls);
        said.push_back(least.value == most.value
                           ? "Every server makes " + fixed(least.value, 1) + " system calls per line."
                           : "Per line, `" + least.server + "` makes the fewest system calls, " +
                                 fixed(least.value, 1) + ", and `" + most.server + "` the most, " +
                                 fixed(most.value, 1) + ".");
    }
    const auto idle = figures(r, "idle", "cpu_percent");
    if (!idle.empty()) {
        const auto [least, most] = least_and_most(idle);
        if (most.value >= busy_percent) {
            double others = 0;
            for (const Figure& f : idle)
                if (f.server != most.server) others = std::max(others, f.value);
            said.push_back(
                "With its clients idle, " + name(most) + " keeps " + fixed(most.value, 1) +
                " % of a core busy" +
                (idle.size() > 1 ? "; no other server uses more than " + fixed(others, 1) + " %" : "") + "." +
                reliability(idle));
        } else {
            said.push_back("With their clients idle, no server keeps a processor busy: the most is " +
                           fixed(most.value, 1) + " % of a core, `" + most.server + "`'s." +
                           reliability(idle));
        }
    }
    std::string out;
    for (const auto& s : said) out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

void write_compare(const Results& r, const std::string& subsystem, const std::string& seconds, Markdown& md) {
    md.para("The " + subsystem + " servers side by side, each measured once on this machine" +
            (seconds.empty() ? "" : ", in " + seconds + " s") + ".");
    bool relay = false;
    for (const auto& s : r.servers) relay = relay || is_relay(r, s);
    std::string rtt0 = relay ? "one line to 1 other client, ms" : "round trip, 0 idle, µs";
    std::string rtt1000 = relay ? "one line to 1 000 clients, ms" : "round trip, 1 000 idle, µs";
    md.header({"server", "kind", "system calls per line", "system calls per connection",
               "CPU µs per connection", "idle CPU % of a core",
               relay ? "KiB per connection (1 000 clients)" : "KiB per connection (1 000 idle)", rtt0, rtt1000,
               "where it stops"});
    for (const auto& s : r.servers) {
        auto missing = r.runs.find(run_key(s, "missing"));
        if (missing != r.runs.end()) {
            std::string why = text_of(missing->second.front().count("missing") ? missing->second.front().at("missing")
                                                                               : "");
            md.row({"`" + s + "`", kind_of(r, s), "not run here: " + why, "", "", "", "", "", "", ""});
            continue;
        }
        std::string memory = relay ? cell(r, s, "hold", "kib_per_connection", 1)
                                   : cell(r, s, "crowd-1000", "kib_per_connection", 1);
        std::string near = relay ? cell(r, s, "deliver-2", "median_ms", 3) : cell(r, s, "crowd-0", "median_us", 1);
        std::string far =
            relay ? cell(r, s, "deliver-1000", "median_ms", 3) : cell(r, s, "crowd-1000", "median_us", 1);
        md.row({"`" + s + "`", kind_of(r, s), cell(r, s, "syscalls-messages", "per_one", 1),
                cell(r, s, "syscalls-connections", "per_one", 1), connection_cpu(r, s),
                cell(r, s, "idle", "cpu_percent", 1), memory, near, far, stops(r, s)});
    }
    md.para("");
    std::string how =
        "System calls: `strace -c -f` attached to every process of the server, all the calls of the pass "
        "(its warm-up round trips included) over the lines or connections made; the server's standard "
        "output is a file, so a server that logs every line writes its log in blocks (the tour's cost line, "
        "with the output on a terminal, counts a write per log line). CPU: the kernel's task clock over "
        "every process and thread of the server, the ones that ended included; where the kernel refuses "
        "it (to an ordinary user, under `kernel.perf_event_paranoid`), the clock ticks of `/proc`, marked "
        "(/proc): coarser, and without the children a server leaves to the kernel to reap. Memory: the proportional "
        "set size of the server's processes with the crowd held, over the connections it took in.";
    for (const Record& f : r.facts)
        if (f.at("mode") == "absent" && f.count("what"))
            how += " " + f.at("what") + " is not installed here: no system calls were counted.";
    md.para(how);
    for (const Record& f : r.facts)
        if (f.at("mode") == "limits" && f.count("soft")) {
            long soft = std::atol(f.at("soft").c_str()), hard = std::atol(f.at("hard").c_str());
            md.para(soft >= 2100 ? "Descriptors: the soft limit raised to " + std::to_string(soft) +
                                       (soft == hard ? " (the hard limit)" : "") +
                                       ", room for 1 000 idle clients on both ends."
                                 : "Descriptors: the soft limit could only be raised to " + std::to_string(soft) +
                                       " (the hard limit is " + std::to_string(hard) +
                                       "): a server and the clients may not hold 1 000 connections here.");
        }
    std::string quiet = load_text(r);
    auto at = quiet.find("**Quiet.**");
    md.para(at == std::string::npos ? "How busy the machine was is not known." : quiet.substr(at));
    const std::string shows = what_it_shows(r);
    if (!shows.empty()) md.para("**What it shows.** " + shows);
}

}  // namespace report
