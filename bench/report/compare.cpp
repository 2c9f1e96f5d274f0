// The compare table: every server of one subsystem, measured once by the
// short script of `bench/run --compare`, in one table a class reads at a
// glance, with what each column counts and what the machine was doing.
#include <cmath>
#include <cstdlib>

#include "report.hpp"

namespace report {

namespace {

constexpr const char* not_measured = "not measured";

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
}

}  // namespace report
