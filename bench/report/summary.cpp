// The head of the report: the load the run was measured under, what the
// figures teach, and one row per server model. Every figure here comes from
// the results, and every server from the measured list (the registry says
// what each of the suite's programs is), so the text stays true when the
// benchmark runs again, on other servers.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include "report.hpp"

namespace report {

namespace {

// Stands in the table wherever a figure is missing, so that a missing figure never reads as a
// zero.
constexpr const char* not_measured = "not measured";

// A server as built: not a variant, and not a floor that is only a reference.
bool as_built(const Results& r, const std::string& s) {
    // A plus sign in the name marks a variant. A server also needs a cost or an idle measurement
    // to count, so one measured only in other cases gets no row in the table.
    return s.find('+') == std::string::npos && (has_case(r, s, "cost") || has_case(r, s, "idle"));
}

// The table and most of the lessons take their servers, and the order they name them in, from
// here.
std::vector<std::string> models(const Results& r) {
    std::vector<std::string> out;
    // The filter runs first and keeps the measured order, which the partition below then relies
    // on.
    for (const auto& s : r.servers)
        if (as_built(r, s)) out.push_back(s);
    // The suite's programs first, then the floors and the stock servers, each in measured order.
    std::stable_partition(out.begin(), out.end(), [](const std::string& s) { return program_of(s); });
    // The partition is the stable one because a plain std::partition could shuffle the servers
    // inside each group and lose the measured order.
    return out;
}

// An empty result means that the server has no such figure, so callers test it before they
// dereference it. The middle of the repetitions is used, so one odd repetition does not move what
// is printed.
std::optional<double> median(const Results& r, const std::string& s, const std::string& c,
                             const std::string& metric) {
    auto st = stat(r, s, c, metric);
    return st ? std::optional<double>(st->median) : std::nullopt;
}

std::string code(const std::string& s) {
    return "`" + s + "`";
}

// Half a core used with only silent clients is taken as a server that never sleeps: 99.8 % is
// spinning, 0.3 % is not. A server without an idle figure answers false and is therefore treated
// as one that sleeps.
bool spins(const Results& r, const std::string& s) {
    auto cpu = median(r, s, "idle", "cpu_percent");
    return cpu && *cpu >= 50;
}

// The crowd's last step that the server ran, or "".
std::string last_step(const Results& r, const std::string& s) {
    // Each match overwrites the one before, so the result is the largest crowd only as long as
    // cases_with lists the steps in rising order.
    std::string last;
    for (const auto& c : cases_with(r, "crowd-"))
        if (has_case(r, s, c)) last = c;
    return last;
}

// The most connections the server held at once, in `hold` or in its crowd.
std::optional<double> most_held(const Results& r, const std::string& s) {
    // The minimum over the repetitions is used, so the number is one that every repetition
    // reached. With a minimum of 1000 in hold and 4000 in the crowd the result is 4000; with
    // neither figure it stays empty and the table says it was not measured.
    std::optional<double> most;
    for (const std::string& c : {std::string("hold"), last_step(r, s)})
        if (auto held = stat(r, s, c, "held")) most = std::max(most.value_or(0), held->min);
    return most;
}

// What each connection costs the server in processes and threads, as `hold`
// (or the largest crowd) found them: "a process", "a thread" or "none".
std::string per_connection(const Results& r, const std::string& s) {
    // The hold case is tried first, and the last crowd step only if hold gives no usable answer.
    for (const std::string& c : {std::string("hold"), last_step(r, s)}) {
        auto held = stat(r, s, c, "held"), processes = stat(r, s, c, "processes"),
             threads = stat(r, s, c, "threads");
        // Below 10 connections a server's own few processes or threads could equal the count held
        // and pass for one per connection, so such a case is passed over.
        if (!held || !processes || !threads || held->min < 10) continue;
        // With 100 connections held, 101 processes means a process each, while 1 process with 101
        // threads means a thread each. Processes must be tested first, because every child process
        // brings a thread with it and could pass the second test too.
        if (processes->median >= held->min) return "a process";
        if (threads->median >= held->min) return "a thread";
        return "none";
    }
    // Empty means that it could not be told, which differs from "none", a measured answer: the
    // table prints the first as not measured and the second as nothing.
    return "";
}

// The page's one figure for the memory of a connection: `hold`'s, the
// memory its processes took for the connections it asked for, over those
// the server took in (and served).
std::optional<double> kib_per_connection(const Results& r, const std::string& s) {
    // A small negative difference in memory is shown as 0, while a missing figure stays missing
    // rather than turning into 0.
    if (auto kib = median(r, s, "hold", "kib_per_connection")) return std::max(*kib, 0.0);
    return std::nullopt;
}

// Why a server of the suite holds no more than it does, from its registry words.
std::string bound_of(const Results& r, const std::string& s) {
    // An empty result covers both a server outside the suite and a suite program with no bound of
    // its own. The program's clients word is looked at before its kind, so a table or a single
    // client is named even if the kind would also match a pool.
    const suite::ProgramEntry* p = program_of(s);
    if (!p) return "";
    if (p->clients == "table-1024") return "its table of 1024 descriptors";
    if (p->clients == "one") return "it serves one client at a time";
    std::string kind = kind_of(r, s);
    if (suite::pool_kind(kind) || p->clients == "pool") return "one connection a worker";
    return "";
}

// The connections of the crowd's step that waited in the listener's queue, or 0.
double queued_at(const Results& r, const std::string& s, const std::string& c) {
    auto queued = stat(r, s, c, "queued");
    return queued ? queued->median : 0;
}

// Builds the last column of the table. A crowd step tells more than the hold case, so hold is used
// only for a server that ran no crowd, and the bound alone is the last resort.
std::string where_it_stopped(const Results& r, const std::string& s) {
    std::string bound = bound_of(r, s);
    std::string c = last_step(r, s);
    if (!c.empty()) {
        long asked = case_number(c);
        auto held = stat(r, s, c, "held");
        // The step was run but left no count of held connections, which is reported as a failure
        // at that size.
        if (!held) return "failed at a crowd of " + thousands(static_cast<double>(asked));
        double queued = queued_at(r, s, c);
        // One repetition that fell short is enough to say that the server stopped here, since the
        // minimum is compared. For a pool asked for 1000 that took in 16 with 500 queued, the text
        // gives the 16 with the bound in brackets, then the 500 left in the queue, and, as 516 is
        // below 1000, says that the rest were refused.
        if (held->min < static_cast<double>(asked))
            return "at a crowd of " + thousands(static_cast<double>(asked)) + ": took in " +
                   thousands(held->min) + (bound.empty() ? "" : " (" + bound + ")") +
                   (queued > 0 ? ", " + thousands(queued) + " left in the listener's queue" : "") +
                   (held->min + queued < static_cast<double>(asked) ? ", the rest refused" : "");
        // Everything asked for was held. Without a bound the server did not stop at all; with one,
        // the crowd was chosen to fit the bound, so the text must not claim that it would hold
        // more.
        return bound.empty() ? "did not stop: held every crowd asked for, up to " +
                                   thousands(static_cast<double>(asked))
                             : "held " + thousands(static_cast<double>(asked)) +
                                   ", the largest crowd asked of " + bound;
    }
    auto clients = stat(r, s, "hold", "clients"), held = stat(r, s, "hold", "held");
    // A median of zero clients asked would give a meaningless "of 0 asked", so it falls through to
    // the last line.
    if (clients && held && clients->median > 0) {
        std::string text = "held " + thousands(held->min) + " of " + thousands(clients->median) + " asked";
        return bound.empty() ? text : text + ", all " + bound + " allows";
    }
    // No usable crowd or hold figure is left at this point, so the registry's bound is given if
    // there is one, with a note that no crowd backs it.
    return bound.empty() ? not_measured : bound + "; no crowd";
}

// The figure (a whole number with its thousands apart), or "not measured".
std::string or_not_measured(const std::optional<double>& v, int decimals) {
    // Only a missing value gives the words; a measured zero is printed as a number. Without
    // decimals the thousands are set apart, so both styles can share one table.
    return !v ? not_measured : decimals == 0 ? thousands(*v) : fixed(*v, decimals);
}

// How the system calls are counted, for every table that gives them.
const std::string syscall_counting =
    "System calls are counted by `strace -c -f` attached to every process of the server, in a pass of "
    "their own: all the calls of the pass (warm-up round trips included) over the messages or connections "
    "made; the server's standard output is a file, so a log line is written with others in blocks.";

// Where the tour's cost line, which counts the calls of one line with the
// program's output on its terminal, gives another figure, and why.
std::string tour_note(const Results& r, const std::string& s) {
    // A line of its own for every message: as many bytes as a short line, or more, a message.
    auto logged = median(r, s, "syscalls-messages", "logged"), messages = median(r, s, "syscalls-messages", "messages");
    // Eight bytes logged for each message is the mark of a line per message: 9000 bytes over 1000
    // messages gets the note, 7000 bytes does not. The test on the message count comes before the
    // product, so an empty pass gives no note.
    if (!logged || !messages || *messages <= 0 || *logged < 8 * *messages) return "";
    return " (it logs every message: here its output goes out in blocks; the tour, where each log line is "
           "written alone, counts one more call a line)";
}

// How the server waits: the registry's line for the suite's programs, the
// benchmark's own words for the others.
std::string how_it_waits(const Results& r, const std::string& s) {
    // The measured idle figure adds to the described model, but only when the description does not
    // already say that the server never sleeps, so the cell does not say it twice.
    std::string m = model_of(s);
    if (spins(r, s) && m.find("never sleeping") == std::string::npos) m += " (never sleeps)";
    return m;
}

}  // namespace

namespace {

// How quiet the machine was while the run measured: other work's share of
// all the processors, over every measurement kept, and how many were taken
// again or stayed loaded.
std::string quiet_text(const Results& r) {
    // One share is kept for each distinct measurement; the median and the maximum printed below
    // come from this list.
    std::vector<double> shares;
    int again = 0, loaded = 0;
    std::set<std::string> seen;  // a crowd's steps are one measurement
    for (const auto& [key, records] : r.runs)
        for (const Record& rec : records) {
            auto o = rec.find("other");
            // Skipped before the key is entered in the set below, so a failed step of a crowd does
            // not use up the key and hide a later good step of the same measurement.
            if (o == rec.end() || rec.count("failed")) continue;
            std::string c = rec.at("case");
            // Cutting at the last dash turns "crowd-1000" into "crowd", so that all the steps of
            // one crowd share a key.
            if (rec.count("step")) c = c.substr(0, c.rfind('-'));
            // The key is server, case and repetition, so repetitions count separately while the
            // steps of one crowd count once, by the first usable record met.
            if (!seen.insert(rec.at("server") + "|" + c + "|" + (rec.count("rep") ? rec.at("rep") : "")).second)
                continue;
            double share = std::atof(o->second.c_str());
            shares.push_back(share);
            // A record without a number of tries counts as taken once. The two counters are
            // independent: a measurement that was taken again and still stayed loaded raises both.
            if (auto t = rec.find("tries"); t != rec.end() && std::atoi(t->second.c_str()) > 1) ++again;
            if (share > quiet_share) ++loaded;
        }
    // This sentence leaves out the bold "Quiet" heading on purpose: load_text looks for that
    // heading to decide whether it must warn about other work itself. A change to the heading has
    // to be made in both places.
    if (shares.empty()) return " How much of the processors other work took was not measured in this run.";
    // The median and the maximum below are read by position, so the list must be sorted first.
    // With an even count the upper of the two middle values is taken: 1, 2, 3 and 8 give 3.
    std::sort(shares.begin(), shares.end());
    // The way of counting is told because it changes how the figure reads: without a cgroup, some
    // of the run's own work can be booked as other work.
    std::string how = r.accounting == "cgroup"
                          ? "its own work (the load generator, the servers and all their children) in a "
                            "cgroup of its own"
                          : "its own work from /proc (it could not make a cgroup of its own here; that misses "
                            "the children a server leaves to the kernel to reap, so other work may read high)";
    std::string text = " **Quiet.** The run counted " + how +
                       ", and other work as the rest of every processor's busy time in `/proc/stat`, steal "
                       "time included. Over the " +
                       std::to_string(shares.size()) + " measurements kept, other work took " +
                       fixed(shares[shares.size() / 2], 1) + " % of all the processors at the median and " +
                       fixed(shares.back(), 1) + " % at most; ";
    text += again == 0 ? std::string("none was taken again")
                       : std::to_string(again) + (again == 1 ? " was" : " were") +
                             " taken again (up to 3 times) for having had more than " +
                             fixed(quiet_share, 0) + " %";
    // The wording promises a quiet machine only if no kept measurement is above the limit; a
    // measurement exactly at the limit counts as quiet.
    text += loaded == 0 ? ", and every figure is from a quiet machine."
                        : ", and " + std::to_string(loaded) + " stayed above " + fixed(quiet_share, 0) +
                              " %: every figure, ratio, chart and lesson that uses one says \"loaded\", with the "
                              "share.";
    return text;
}

}  // namespace

std::string load_text(const Results& r) {
    // Worked out first because both ways out of the function append it, even when no load samples
    // were recorded.
    const std::string quiet = quiet_text(r);
    if (r.load.empty()) return "The machine's load was not recorded for this run." + quiet;
    // Every load record must have the "one" field, since at() throws on a missing key; the first
    // record must also have "tasks" and "running".
    auto one = [](const Record& rec) { return std::atof(rec.at("one").c_str()); };
    std::vector<double> samples;
    // The values are copied so that sorting them leaves r.load in the order of the run, which the
    // start and end figures below depend on.
    for (const Record& rec : r.load) samples.push_back(one(rec));
    std::sort(samples.begin(), samples.end());
    // With samples 2.0, 0.5 and 1.0 the text says 2.0 at the start, 1.0 at the end, between 0.50
    // and 2.00, and half of them above 1.00.
    double lo = samples.front(), hi = samples.back(), middle = samples[samples.size() / 2];
    // Taken from the unsorted records: these are the first and last in time, not the lowest and
    // highest.
    const Record& first = r.load.front();
    const Record& last = r.load.back();
    std::string text = "**Load.** The machine's load average over one minute (`/proc/loadavg`) was " +
                       first.at("one") + " at the start and " + last.at("one") + " at the end, between " +
                       fixed(lo, 2) + " and " + fixed(hi, 2) + " in the " + std::to_string(r.load.size()) +
                       " samples taken every 30 s (half of them above " + fixed(middle, 2) + ")";
    // The run records the machine's processors; an older run's report counts this machine's.
    double cpus = first.count("cpus") ? std::atof(first.at("cpus").c_str())
                                      : static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    text += ", on " + fixed(cpus, 0) + " processors";
    text += "; the run itself keeps about two busy. At the start the machine had " + first.at("tasks") +
            " tasks, " + first.at("running") + " of them runnable.";
    // One server and case with more than one record is enough to count the run as repeated; this
    // only picks the advice given below.
    bool repeated =
        std::any_of(r.runs.begin(), r.runs.end(), [](const auto& run) { return run.second.size() > 1; });
    if (hi > cpus / 4 && quiet.find("**Quiet.**") == std::string::npos)
        text += std::string(" Other work shared the processors ") +
                (middle > cpus / 4 ? "for most of the run" : "at times") +
                (repeated ? ", so single repetitions moved: read the medians, and the spreads beside them."
                          : ", and each figure is one measurement: read it as a rough one.");
    return text + quiet;
}

void write_summary(const Results& r, Markdown& md) {
    auto servers = models(r);
    // Without a server as built there is no table, and the heading is left out with it.
    if (servers.empty()) return;
    md.section("The models side by side");
    md.para(
        "One row per server as built: the suite's programs first, then the benchmark's floors and the "
        "stock servers. " + syscall_counting + " CPU time is the kernel's task clock over all the "
        "server's processes and threads; idle CPU is with 10 clients connected and silent; memory is the "
        "proportional set size its processes took for the connections of `hold`, over the connections it "
        "took in. Connections held are those the server took in (accepted and kept open), not those left "
        "in the listener's queue.");
    // The ten headings and the ten cells of each row below are matched by position only, so a
    // column has to be added or moved in both places.
    md.header({"server", "how it waits", "system calls per message (strace -c -f, one client)",
               "system calls per connection", "CPU µs per connection", "idle CPU % of a core",
               "started per connection", "KiB per connection held", "connections held", "where it stopped"});
    for (const auto& s : servers) {
        // Three answers are possible here: empty is printed as not measured, "none" as nothing,
        // and the others as they stand.
        std::string made = per_connection(r, s);
        auto held = most_held(r, s);
        // Each cell stands on its own, so a server that lacks one case still gets a row. The cells
        // for processor time, idle and memory carry the load mark of the case they came from; the
        // call counts carry none.
        md.row({code(s), how_it_waits(r, s),
                or_not_measured(median(r, s, "syscalls-messages", "per_one"), 1) + tour_note(r, s),
                or_not_measured(median(r, s, "syscalls-connections", "per_one"), 1),
                or_not_measured(median(r, s, "cost", "us_per_connection"), 0) + load_mark(r, s, "cost"),
                or_not_measured(median(r, s, "idle", "cpu_percent"), 1) + load_mark(r, s, "idle"),
                made.empty()     ? not_measured
                : made == "none" ? "nothing"
                                 : made,
                or_not_measured(kib_per_connection(r, s), 1) + load_mark(r, s, "hold"),
                or_not_measured(held, 0), where_it_stopped(r, s)});
    }
    md.para("");
}

namespace {

// The servers as built that are neither floors nor spinning, with the figure.
std::vector<std::pair<std::string, double>> figures(const Results& r, const std::string& c,
                                                    const std::string& metric, bool with_floors) {
    // Servers that spin are left out because their processor time follows the clock and not the
    // work. Floors are included when with_floors is true, as it is in each call here.
    std::vector<std::pair<std::string, double>> out;
    for (const auto& s : models(r))
        if ((with_floors || !is_floor(s)) && !spins(r, s))
            if (auto v = median(r, s, c, metric)) out.push_back({s, *v});
    // Lowest first: message_lesson reads the front as the cheapest server and the back as the
    // dearest, and the connection lesson promises this order in its text.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

// Keeps the order of the items it is given. The note is asked for each server's name and put right
// after the unit; an empty function means no note.
std::string listed(const std::vector<std::pair<std::string, double>>& items, int decimals,
                   const std::string& unit, std::function<std::string(const std::string&)> note = nullptr) {
    std::vector<std::string> parts;
    for (const auto& [s, v] : items)
        parts.push_back(code(s) + " " + (decimals == 0 ? thousands(v) : fixed(v, decimals)) + unit +
                        (note ? note(s) : ""));
    return joined(parts);
}

// Sorts the servers into three groups by how their round trip changed from no idle connections to
// the largest crowd they held: flat, grown, and grown although each connection has a process or
// thread of its own. Each group gets its own sentence, as the reason differs.
void crowd_lesson(const Results& r, std::vector<std::string>& out) {
    std::vector<std::string> flat, grew, apart;
    // Start values that the first flat server replaces; they are printed only if there is one.
    double lo = 1e9, hi = 0;
    long most = 0;
    for (const auto& s : servers_with(r, "crowd-")) {
        if (s.find('+') != std::string::npos) continue;
        // The largest step it took in whole: a pool's crowd beyond its workers waits in the queue.
        std::string c;
        // Each step held whole overwrites the one before, so the last one in the list's order is
        // compared.
        for (const auto& step : cases_with(r, "crowd-"))
            if (held_whole(r, s, step)) c = step;
        // With no crowd beyond the step of zero connections there is nothing to compare with the
        // base, so the server is left out.
        if (case_number(c) == 0) continue;
        auto x = ratio_to_case(r, s, c, "crowd-0", "median_us");
        // The two medians dereferenced further down rely on this ratio having been found.
        if (!x) continue;
        auto slope = crowd_slope(r, s);
        // A round trip that moved with the machine's load but not with the
        // crowd (a slope within the noise) is flat, not a cost.
        if (*x <= 1.25 || slope_flat(r, s)) {
            // A round trip going from 50 to 60 µs is ×1.20 and counts as flat; 50 to 75 µs is
            // ×1.50 and does so only if its slope is within the noise. The upper end of the
            // printed range can therefore be above 1.25.
            flat.push_back(code(s) + load_mark(r, s, c));
            lo = std::min(lo, *x);
            hi = std::max(hi, *x);
            most = std::max(most, case_number(c));
        } else {
            // A process or thread of its own per connection visits no other
            // connection: what it pays for a crowd is not a pass over it.
            // Such a server is said with what the step counted of it, its
            // processes or threads.
            const std::string kind = kind_of(r, s);
            // Decides the group: these two kinds never pass over other connections, so the
            // sentence about visiting each one in turn would be false for them.
            const bool own = kind == "process-per-connection" || kind == "thread-per-connection";
            const bool forks = kind == "process-per-connection";
            // Read for every server that grew, but printed only for those with a process or thread
            // per connection, and only if the step has the count.
            auto ran = stat(r, s, c, forks ? "processes" : "threads");
            (own ? apart : grew).push_back(code(s) + " grew from " + fixed(*median(r, s, "crowd-0", "median_us"), 1) +
                           " µs with none to " + fixed(*median(r, s, c, "median_us"), 1) + " µs with " +
                           thousands(static_cast<double>(case_number(c))) +
                           (own && ran ? " (" + thousands(ran->median) + (forks ? " processes" : " threads") +
                                             " running)"
                                       : "") +
                           (slope ? ", " + fixed(*slope, 3) + " µs for every idle connection" : "") +
                           load_mark(r, s, c));
        }
    }
    // If no server could be compared, the lesson is left out whole, headline included.
    if (flat.empty() && grew.empty() && apart.empty()) return;
    std::string text =
        "**An idle connection costs nothing per message to a server that waits in the kernel.**";
    if (!flat.empty())
        text += " With up to " + thousands(static_cast<double>(most)) +
                " idle connections held, the round trip of " + joined(flat) + " stayed within ×" +
                fixed(lo, 2) + " to ×" + fixed(hi, 2) +
                " of its round trip with none: the kernel wakes only the waiter of the socket that has data "
                "(a thread blocked in `read`, a blocked process, an `epoll` instance's ready list).";
    if (!grew.empty())
        text += " A server that visits every connection in turn pays for each one on every pass: " +
                joined(grew) + ".";
    if (!apart.empty())
        text += " A server that gives each connection a process or thread of its own (a super-server's "
                "child is one) visits none of the others, yet its round trip grew with the crowd too: " +
                joined(apart) + ".";
    out.push_back(text);
}

void message_lesson(const Results& r, std::vector<std::string>& out) {
    auto cpu = figures(r, "cost", "us_per_message", true);
    auto calls = figures(r, "syscalls-messages", "per_one", true);
    // A comparison needs at least two servers. The call counts may be missing, in which case only
    // their clause is dropped.
    if (cpu.size() < 2) return;
    // The headline follows the figures: with 10 µs as the lowest, a highest of 25 µs still counts
    // as about the same, while 30 µs counts as different. The closing sentence below depends on
    // the same test, so the two cannot contradict each other.
    bool close = cpu.back().second < 3 * cpu.front().second;
    std::string text =
        std::string(close ? "**A message costs about the same in every model that sleeps:**"
                          : "**What a message costs differs between the models that sleep:**") +
        " from " + fixed(cpu.front().second, 1) + " µs of processor time (" + code(cpu.front().first) +
        load_mark(r, cpu.front().first, "cost") + ") to " + fixed(cpu.back().second, 1) + " µs (" +
        code(cpu.back().first) + load_mark(r, cpu.back().first, "cost") + ")";
    if (!calls.empty())
        text += ", and " + fixed(calls.front().second, 1) + " to " + fixed(calls.back().second, 1) +
                " system calls (" + code(calls.back().first) + " the most)";
    text += ". Most of it is the kernel's: a `write` on loopback runs the peer's whole TCP receive path.";
    if (close)
        text +=
            " The model decides how the server waits for a message, not what the message costs once it is "
            "awake.";
    // These are the servers that figures() left out. They are listed apart so that the reader sees
    // why they are not in the range above.
    std::vector<std::string> spinning;
    for (const auto& s : models(r))
        if (spins(r, s))
            if (auto v = median(r, s, "cost", "us_per_message"))
                spinning.push_back(code(s) + " (" + fixed(*v, 1) + " µs)");
    if (!spinning.empty())
        text +=
            " A server that never sleeps is left out: its processor time per message is the wall time "
            "between messages, " +
            joined(spinning) + ".";
    out.push_back(text);
}

void connection_lesson(const Results& r, std::vector<std::string>& out) {
    auto cpu = figures(r, "cost", "us_per_connection", true);
    if (cpu.size() < 2) return;
    // Builds the bracket after each figure from the parts that are known. A super-server with a
    // process per connection and 40 calls gives "a process each, exec'd, 40.0 calls"; with nothing
    // known there is no bracket at all, but the load mark still follows.
    auto note = [&](const std::string& s) {
        std::string made = per_connection(r, s), text;
        if (made == "a thread" || made == "a process") text = made + " each";
        const suite::ProgramEntry* p = program_of(s);
        // The words change with what comes before: alone it must say "each" itself, after a
        // process or thread that has already been said.
        if (p && p->start == "super-server") text += text.empty() ? "exec'd each" : ", exec'd";
        auto calls = median(r, s, "syscalls-connections", "per_one");
        if (calls) text += (text.empty() ? "" : ", ") + fixed(*calls, 1) + " calls";
        return (text.empty() ? std::string() : " (" + text + ")") + load_mark(r, s, "cost");
    };
    out.push_back(
        "**A connection is where the models part.** Processor time for one connection (accept, "
        "one message, close), lowest first: " +
        listed(cpu, 0, " µs", note) +
        ". A thread adds a `clone3` and its exit; a process adds a `fork` and the teardown of its "
        "copy of the address space; a super-server adds an `exec`, the dynamic loader and the C "
        "library's start.");
}

void memory_lesson(const Results& r, std::vector<std::string>& out) {
    std::vector<std::pair<std::string, double>> kib;
    // Taken from all the models and not through figures(), so a server that spins is included:
    // spinning does not distort its memory.
    for (const auto& s : models(r))
        if (auto k = kib_per_connection(r, s)) kib.push_back({s, *k});
    if (kib.size() < 2) return;
    // Sorted before the split below, so both groups come out lowest first.
    std::sort(kib.begin(), kib.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> nothing;
    std::vector<std::pair<std::string, double>> some;
    for (const auto& k : kib) {
        // Figures under half a KiB are named together without their numbers; exactly 0.5 is still
        // listed with its figure.
        if (k.second < 0.5)
            nothing.push_back(code(k.first));
        else
            some.push_back(k);
    }
    auto note = [&](const std::string& s) {
        std::string made = per_connection(r, s);
        return (made.empty() || made == "none" ? std::string() : " (" + made + " each)") +
               load_mark(r, s, "hold");
    };
    // The comma is added only when servers with figures follow, so the sentence reads well if
    // either group is empty.
    std::string held = nothing.empty() ? "" : joined(nothing) + " under 0.5 KiB" + (some.empty() ? "" : ", ");
    out.push_back(
        "**An idle connection costs what its waiter costs to keep.** Memory per connection held (`hold`: "
        "what the server's processes took for the connections, over those it took in): " + held +
        listed(some, 1, " KiB", note) +
        ". A waiting thread costs the few pages of its stack it has touched; a forked child its page "
        "tables and the pages it has written since the fork; a child that exec'd a program shares "
        "nothing with its parent. A single loop keeps a connection in a few bytes of its own (the "
        "kernel's socket buffers are in nobody's figure).");
}

void idle_lesson(const Results& r, std::vector<std::string>& out) {
    // The first list is used only for its size and the second is printed by name. The limit of 50
    // % is the one in spins(), so the two must change together; here a server without an idle
    // figure falls in neither list.
    std::vector<std::string> quiet, busy;
    for (const auto& s : models(r))
        if (auto cpu = median(r, s, "idle", "cpu_percent"))
            (*cpu >= 50 ? busy : quiet)
                .push_back(*cpu >= 50 ? code(s) + " " + fixed(*cpu, 1) + " %" + load_mark(r, s, "idle") : code(s));
    // The lesson is a contrast, so it needs at least one server on each side.
    if (busy.empty() || quiet.empty()) return;
    bool one = busy.size() == 1;
    out.push_back("**Polling costs a processor for nothing.** With 10 silent clients, " +
                  std::to_string(quiet.size()) + " servers used no measurable processor time; " +
                  (one ? "the one that never sleeps used" : "the ones that never sleep used") +
                  " a core's worth: " + joined(busy) + ". In exchange " + (one ? "it has" : "they have") +
                  " no wakeup between a message and its reply.");
}

void stop_lesson(const Results& r, std::vector<std::string>& out) {
    std::vector<std::string> bound, unbound;
    long asked = 0;
    for (const auto& s : models(r)) {
        // Only the suite's programs have registry words to tell a bound from, so floors and stock
        // servers are left out.
        if (!program_of(s)) continue;
        std::string b = bound_of(r, s);
        auto held = most_held(r, s);
        // A bound is listed even without a measured count, which is then simply omitted. A server
        // without a bound is named only if it ran a crowd; otherwise nothing here would support
        // the sentence about it.
        if (!b.empty())
            bound.push_back(code(s) + " (" + (held ? thousands(*held) + ", " : std::string()) + b + ")");
        else if (std::string c = last_step(r, s); !c.empty()) {
            unbound.push_back(code(s));
            // The text gives one figure for the whole group, the largest crowd that was asked of
            // one of them.
            asked = std::max(asked, case_number(c));
        }
    }
    if (bound.empty() && unbound.empty()) return;
    std::string text = "**Where each model stops.**";
    if (!bound.empty())
        text += " The suite's servers with a bound of their own stop at it: " + joined(bound) + ".";
    if (!unbound.empty())
        text += " " + joined(unbound) + " took every crowd asked of " + (unbound.size() > 1 ? "them" : "it") +
                ", up to " + thousands(static_cast<double>(asked)) +
                " idle connections; past that the limits are the machine's (descriptors, processes, memory "
                "maps, memory), not the model's.";
    out.push_back(text);
}

void nagle_lesson(const Results& r, std::vector<std::string>& out) {
    std::vector<std::string> parts;
    for (const auto& s : servers_with(r, "deliver-"))
        if (s.size() > 6 && s.compare(s.size() - 6, 6, "+nagle") == 0) {
            // For "chat+nagle" this leaves "chat", the same server as built. The length test above
            // keeps the name from being the suffix alone, so the base is never empty.
            std::string base = s.substr(0, s.size() - 6);
            auto off = median(r, s, "deliver-10", "p99_ms"), built = median(r, base, "deliver-10", "p99_ms");
            // Both sides are needed, since the sentence sets one figure against the other; a pair
            // with one missing is skipped.
            if (off && built)
                parts.push_back(code(base) + " " + fixed(*built, 3) + " ms as built, " + fixed(*off, 3) +
                                " ms with it off");
        }
    if (parts.empty()) return;
    out.push_back(
        "**A relay must set `TCP_NODELAY`.** A listening client sends nothing for its "
        "acknowledgement to ride on, so it delays it, and with Nagle's algorithm the relay's next "
        "write to it waits for that: the 99th percentile of one message to 10 clients is " +
        joined(parts) + ".");
}

}  // namespace

// Each function appends at most one paragraph, or none if its figures are missing, so the order of
// these calls is the order on the page.
void write_lessons(const Results& r, Markdown& md) {
    std::vector<std::string> lessons;
    crowd_lesson(r, lessons);
    idle_lesson(r, lessons);
    message_lesson(r, lessons);
    connection_lesson(r, lessons);
    memory_lesson(r, lessons);
    stop_lesson(r, lessons);
    nagle_lesson(r, lessons);
    // Checked after all the lessons have run, so a run without enough figures leaves no empty
    // section behind.
    if (lessons.empty()) return;
    md.section("What the figures teach");
    for (const auto& l : lessons) md.para("- " + l);
}

}  // namespace report

namespace report {

namespace {

// Whether the server did better than its floor (or `against`) in every
// repetition: its worst figure beyond the floor's best.
bool beats(const Results& r, const std::string& s, const std::string& c, const std::string& metric,
           const std::string& against, bool lower_is_better) {
    auto it = r.ref.find(s);
    // A floor named by the caller wins over the one recorded for the server.
    std::string floor = !against.empty() ? against : it == r.ref.end() ? "" : it->second;
    auto mine = stat(r, s, c, metric), theirs = stat(r, floor, c, metric);
    // A missing figure on either side counts as not beaten, so the report makes no claim without a
    // measurement.
    if (!mine || !theirs) return false;
    // The two ranges must not touch. For a time, a server whose worst is 40 µs beats a floor whose
    // best is 42 µs, but at a worst of 43 µs it does not, however good its median is. For a rate
    // the ends are swapped.
    return lower_is_better ? mine->max < theirs->min : mine->min > theirs->max;
}

}  // namespace

void write_floor_note(const Results& r, Markdown& md) {
    struct Case {
        std::string c, metric, what;
        bool lower_is_better;
    };
    // The two times are better when lower and the stream rate when higher; a wrong flag here would
    // turn the claim around.
    const Case cases[] = {{"rtt-64", "median_us", "round trip", true},
                          {"stream-1024", "mbps", "stream", false},
                          {"fanout-100", "seconds", "100-client burst", true}};
    std::vector<std::string> beat;
    for (const auto& s : r.servers) {
        // Variants and the floors themselves are passed over, so only servers as built can be said
        // to beat a floor.
        if (s.find('+') != std::string::npos || is_floor(s)) continue;
        for (const Case& k : cases)
            if (beats(r, s, k.c, k.metric, "", k.lower_is_better))
                beat.push_back(code(s) + "'s " + k.what + " (" + times(ratio(r, s, k.c, k.metric)) + ")");
        // The emptiness test is needed because back() on an empty list is undefined.
        std::string last = cases_with(r, "deliver-").empty() ? "" : cases_with(r, "deliver-").back();
        // Delivery to many clients is set against the relay floor by name, and not against the
        // floor recorded for the server.
        if (beats(r, s, last, "median_ms", "floor-relay", true))
            beat.push_back(code(s) + "'s delivery to " + std::to_string(case_number(last)) + " clients (" +
                           times(ratio(r, s, last, "median_ms", "floor-relay")) + ")");
    }
    md.section("What a floor is");
    std::string text =
        "A floor is a reference, not a lower bound: the plain way to do the same work, one `epoll` loop in "
        "the load generator that reads 1024 bytes and writes them back (or to every client, for the relay "
        "floor), measured in the same run so that a ratio to it cancels what the machine's load did to "
        "both. A server can beat it: one that never sleeps has no wakeup to pay before it reads, and a "
        "thread "
        "blocked in `read` makes one system call where the floor makes two (`epoll_wait`, then `read`). And "
        "the floor is measured once per repetition like any server, so on a shared machine it moves too: "
        "where a ratio's distance from ×1 is smaller than the spreads of the two figures, the server and "
        "its floor are equal.";
    // The explanation above is printed in every report; only this sentence depends on the figures
    // of the run.
    if (!beat.empty())
        text += " In this run, better than the floor in every repetition: " + joined(beat) + ".";
    md.para(text);
}

}  // namespace report
