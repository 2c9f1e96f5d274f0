// Every table of figures has one shape: a row per server that has the
// table's cases, and a group of columns per case (one group when the table
// has a single case). What differs between tables is data: the cases'
// prefix, the heading, how a group is labelled, and the columns.
#include <algorithm>
#include <cmath>
#include <functional>

#include "report.hpp"

namespace report {

// Every row goes out through here, the header and its rule included, so the layout of a table is
// settled in one place. Cells are written as they are: {"a", "b"} gives "| a | b |", and a cell
// must hold no pipe or line break of its own, since either would change the table's shape.
void Markdown::row(const std::vector<std::string>& cells) {
    out_ << "|";
    for (const auto& c : cells) out_ << " " << c << " |";
    out_ << "\n";
}

// Markdown takes a line of pipes for a table only when a rule of dashes with as many cells follows
// its heads, so the second row is sized from the first: three heads give three "---" cells.
void Markdown::header(const std::vector<std::string>& cells) {
    row(cells);
    row(std::vector<std::string>(cells.size(), "---"));
}

namespace {

using Cell = std::function<std::string(const Results&, const std::string& server, const std::string& c)>;

// One figure within a case's group. The cell function is called once per server and case, and
// gives finished text; an empty string leaves the cell blank but still holds its place in the row.
struct Column {
    std::string head;
    Cell cell;
};

// Filled by position in the lists below, so the order of the fields matters: a new one belongs at
// the end, with a default, or each list has to change.
struct Table {
    std::string prefix;                                      // the cases it shows: those that start with it
    std::string heading;                                     // "" for no heading
    std::function<std::string(const std::string& c)> group;  // a case's label, before its first column
    std::vector<Column> columns;
    std::string after;  // a paragraph below it
    bool once = false;  // one group for all the cases: its columns look at them themselves
};

// Heads and cells are built by the same two loops, cases outside and columns inside, and must stay
// that way, since nothing else ties a cell to its head. Three cases of three columns make ten
// cells to a row, the server's name being the first.
void write(const Results& r, Markdown& md, const Table& t) {
    auto cases = cases_with(r, t.prefix);
    auto servers = servers_with(r, t.prefix);
    // Leaves before anything is written, so a run without these cases shows no heading over an
    // empty table.
    if (cases.empty() || servers.empty()) return;
    // Has to come after the check above: with the prefix put in as the one case, the list could no
    // longer be empty. The cells are then handed the prefix itself, which is not the name of a
    // case.
    if (t.once) cases = {t.prefix};
    if (!t.heading.empty()) md.heading(t.heading);
    std::vector<std::string> head{"server"};
    for (const auto& c : cases)
        for (size_t i = 0; i < t.columns.size(); ++i) {
            // Only the first column of a group bears the case's label; the others stand under it
            // with a bare head. With the label "64 B" the heads read "64 B: median µs", "× floor",
            // "p99 µs". A table with no group function, or an empty label, gets bare heads
            // throughout.
            std::string label = i == 0 && t.group ? t.group(c) : "";
            head.push_back(label.empty() ? t.columns[i].head : label + ": " + t.columns[i].head);
        }
    md.header(head);
    for (const auto& s : servers) {
        std::vector<std::string> row{"`" + s + "`"};
        for (const auto& c : cases)
            for (const Column& col : t.columns) row.push_back(col.cell(r, s, c));
        md.row(row);
    }
    // The line break in front leaves a blank line after the last row; without it Markdown would
    // read the paragraph as one more row of the table.
    if (!t.after.empty()) md.para("\n" + t.after);
}

// The columns most tables are made of.
Column median_of(const std::string& head, const std::string& metric, int decimals) {
    // Captured by value, here and in the makers below: the cell is called long after this function
    // has returned, when references to its parameters would dangle.
    return {head, [=](const Results& r, const std::string& s, const std::string& c) {
                return figure(r, s, c, metric, decimals);
            }};
}

// A tail or a count: its spread over the repetitions tells nothing.
Column plain(const std::string& head, const std::string& metric, int decimals) {
    return {head, [=](const Results& r, const std::string& s, const std::string& c) {
                return plain_figure(r, s, c, metric, decimals);
            }};
}

Column against_floor(const std::string& metric, const std::string& head = "× floor") {
    return {head, [=](const Results& r, const std::string& s, const std::string& c) {
                auto x = ratio(r, s, c, metric);
                // The mark is added only to a ratio that exists, so a server with nothing to
                // compare gets a blank cell, not a mark on its own.
                return x ? times(x) + ratio_mark(r, s, c) : std::string();
            }};
}

// A count of what the server had (clients asked, processes, threads): no spread and no mark of
// load, which moves times, not counts.
Column counted(const std::string& head, const std::string& metric) {
    return {head, [=](const Results& r, const std::string& s, const std::string& c) {
                // The median is printed directly to keep spread and mark out of it; only when
                // there is no statistic is the cell left to figure(), which then decides what
                // stands for a missing value.
                auto st = stat(r, s, c, metric);
                return st ? fixed(st->median, 0) : figure(r, s, c, metric, 0);
            }};
}

// The worst of the repetitions: the most (lost messages) or the least (connections held).
Column worst(const std::string& head, const std::string& metric, bool most) {
    return {head, [=](const Results& r, const std::string& s, const std::string& c) {
                auto st = stat(r, s, c, metric);
                // Without a statistic, a case that failed is told apart from one that was not run:
                // the first reads "failed", the second is blank.
                if (!st) return failed_any(r, s, c) ? std::string("failed") : std::string();
                // With 0, 0 and 3 messages lost in three repetitions this shows 3, where a median
                // would show 0; with 1000, 998 and 1000 connections held it shows 998.
                return fixed(most ? st->max : st->min, 0);
            }};
}

// Makes a group label from the number in the case's name: "rtt-1024" with the unit " B" becomes
// "1024 B". The unit brings its own space or hyphen, as "-byte writes" does.
std::function<std::string(const std::string&)> after_dash(const std::string& unit) {
    return [=](const std::string& c) { return std::to_string(case_number(c)) + unit; };
}

std::string reached(const Results& r, const std::string& s) {
    auto steps = cases_with(r, "crowd-");
    std::string text;
    for (const auto& c : steps) {
        // A step the server was not given is passed over, so that it is not taken for the failure
        // reported below, which is a step that was run and has no held figure.
        if (!has_case(r, s, c)) continue;
        auto held = stat(r, s, c, "held");
        long asked = case_number(c);
        if (!held) return "failed at " + std::to_string(asked);
        // Judged on the least of the repetitions: 1000 asked and at least 1000 held each time
        // reads "1000", while a single repetition with 998 makes it "998 of 1000".
        text = held->min >= static_cast<double>(asked) ? std::to_string(asked)
                                                       : fixed(held->min, 0) + " of " + std::to_string(asked);
    }
    const suite::ProgramEntry* p = program_of(s);
    // The pointer is tested first because a server need not have a program entry. The note
    // explains a limit that comes from how the server waits for its clients, not from the load.
    if (p && p->clients == "table-1024") text += " (a table of 1024 descriptors)";
    return text;
}

// The servers run as built and with TCP_NODELAY forced off and on, side by side.
void write_nodelay(const Results& r, Markdown& md) {
    struct Figure {
        std::string c, metric, head;
        int decimals;
    };
    const Figure figures[] = {{"deliver-10", "ms_per_turn", "turns to 10 clients, mean ms", 3},
                              {"deliver-10", "p99_ms", "p99 ms", 3},
                              {"rtt-1024", "median_us", "1024-byte round trip µs", 1}};
    // The servers to show are found by their "+nagle" variant: "chat+nagle" gives the base "chat".
    // The length is tested before the subtraction, which would wrap round for a name shorter than
    // the suffix, and a name that is only the suffix has no base.
    std::vector<std::string> bases;
    for (const auto& s : r.servers)
        if (s.size() > 6 && s.compare(s.size() - 6, 6, "+nagle") == 0)
            bases.push_back(s.substr(0, s.size() - 6));
    if (bases.empty()) return;
    md.heading("TCP_NODELAY forced off and on: as built, off (`+nagle`), on (`+nodelay`)");
    std::vector<std::string> head{"server"};
    // Points into the array above, which outlives it. A figure is kept when at least one base has
    // its case, and this list then drives both heads and cells, so the two stay in step.
    std::vector<const Figure*> shown;
    for (const Figure& f : figures)
        if (std::any_of(bases.begin(), bases.end(),
                        [&](const std::string& b) { return has_case(r, b, f.c); })) {
            shown.push_back(&f);
            for (const char* how : {"as built", "off", "on"}) head.push_back(f.head + ": " + how);
        }
    md.header(head);
    for (const auto& b : bases) {
        std::vector<std::string> row{"`" + b + "`"};
        // The variants are listed in the order of the heads, as built, off, on; changing one list
        // without the other would put figures under the wrong setting.
        for (const Figure* f : shown)
            for (const std::string& s : {b, b + "+nagle", b + "+nodelay"})
                row.push_back(plain_figure(r, s, f->c, f->metric, f->decimals));
        md.row(row);
    }
    md.para(
        "\nThe mean is what a reader of the chat waits on average: most turns go out at once, but with "
        "the option off every few turns one waits for a delayed acknowledgement, which the p99 shows.");
}

}  // namespace

void write_tables(const Results& r, Markdown& md) {
    md.heading("The servers");
    md.header({"server", "model", "compared with"});
    // Each server needs an entry in r.ref, as at() throws when there is none.
    for (const auto& s : r.servers) md.row({"`" + s + "`", model_of(s), "`" + r.ref.at(s) + "`"});
    md.para("");
    md.para(
        "Each figure is the median of the repetitions, with the spread ((max − min) / median) in brackets "
        "beside the medians of times, rates and memory; a 99th percentile or a count has none, since one "
        "repetition's tail says nothing about the next. × floor is the median over the median of the "
        "server's floor in the same run.");

    // The order here is the order on the page. Prefixes that end in a dash take in a family of
    // cases, one group each, labelled by number; "hold" and "idle" have no number to show, and so
    // no group function.
    const std::vector<Table> tables = {
        {"rtt-",
         "Round trips (`rtt`): one connection, µs per round trip, lower is better",
         after_dash(" B"),
         {median_of("median µs", "median_us", 1), against_floor("median_us"), plain("p99 µs", "p99_us", 0)},
         ""},
        {"stream-",
         "Streaming (`stream`): one connection, MB/s echoed back, higher is better",
         after_dash("-byte writes"),
         {median_of("MB/s", "mbps", 1), against_floor("mbps")},
         ""},
        {"connrate-",
         "Connections (`connrate`): connect, one 64-byte round trip, close; per second, higher is better",
         after_dash(" workers"),
         {median_of("/s", "per_second", 0), against_floor("per_second"), worst("failed", "failures", true)},
         ""},
        {"crowd-",
         "Idle crowds (`crowd`): one active client's 64-byte round trip, µs, while N idle connections are "
         "held",
         after_dash(" idle"),
         {median_of("µs", "median_us", 1),
          {"× at 0",
           [](const Results& r, const std::string& s, const std::string& c) {
               // Compares the server with itself when no idle connections are held, not with the
               // floor, so it shows what the crowd adds whatever the server's own speed.
               return times(ratio_to_case(r, s, c, "crowd-0", "median_us"));
           }},
          worst("held", "held", false)},
         "Held is the least of the repetitions: connections the server took in (open at the client's "
         "end, not closed by the server, open at its end as the kernel's tables show them, and not "
         "waiting in the listener's queue)."},
        {"deliver-",
         "Chat delivery (`fanout --turns`): one message at a time, ms until every client has it, lower is "
         "better",
         after_dash(" clients"),
         {median_of("median ms", "median_ms", 3), against_floor("median_ms", "× floor relay"),
          median_of("mean ms", "ms_per_turn", 3), plain("p99 ms", "p99_ms", 3), worst("lost", "lost", true)},
         ""},
        {"fanout-",
         "Chat relays (`fanout`): every client sends, every client receives; lower time is better",
         after_dash(" clients"),
         {median_of("s", "seconds", 3), against_floor("seconds"), median_of("messages/s", "per_second", 0),
          worst("lost", "lost", true), plain("bytes/message", "wire_bytes_per_message", 1)},
         ""},
        {"hold",
         "Holding connections (`hold`): opened 4 at a time, kept, then one round trip on each",
         nullptr,
         {counted("clients", "clients"), worst("held", "held", false), counted("queued", "queued"),
          worst("served", "served", false),
          median_of("KiB per connection", "kib_per_connection", 1), counted("processes", "processes"),
          counted("threads", "threads")},
         "Held and served are the least of the repetitions; held are the connections the server took in, "
         "queued those left in the listener's queue. Memory is the proportional set size of the "
         "server's processes (`/proc/PID/smaps_rollup`), after less before, over the connections held: "
         "the page's one figure of memory per connection. The kernel's socket buffers are not in it."},
        {"idle",
         "Idle (`idle`): 10 clients connected, nothing sent; processor time of the server's processes",
         nullptr,
         {worst("clients held", "held", false), median_of("CPU % of one core", "cpu_percent", 1)},
         ""},
    };
    for (const Table& t : tables) write(r, md, t);

    // The crowd's largest step, the memory it took, and what each idle connection cost.
    Table largest{"crowd-",
                  "The largest crowd: how far each server got, its memory, and the slope",
                  nullptr,
                  {},
                  "Reached is the largest crowd the server took in whole (or what it took in of the "
                  "first one it did not); the connections it did not take in wait in the listener's "
                  "queue, where the kernel keeps them; the slope is a least-squares line through the "
                  "round trips of every step it took in whole, flat where what it adds over the largest "
                  "such crowd is within the noise of the round trip with none (or is not above 0)."};
    largest.columns = {
        {"reached", [](const Results& r, const std::string& s, const std::string&) { return reached(r, s); }},
        {"in the listener's queue",
         [](const Results& r, const std::string& s, const std::string&) {
             auto cs = cases_with(r, "crowd-");
             // Goes from the last step back and takes the first that has a figure, so a server
             // with nothing recorded at the largest step still shows that of the one before.
             for (auto c = cs.rbegin(); c != cs.rend(); ++c)
                 if (auto q = stat(r, s, *c, "queued")) return fixed(q->median, 0);
             return std::string();
         }},
        {"processes, threads",
         [](const Results& r, const std::string& s, const std::string&) {
             auto cs = cases_with(r, "crowd-");
             for (auto c = cs.rbegin(); c != cs.rend(); ++c) {
                 // Both counts must come from the same step; taken apart, they could pair the
                 // processes of one crowd with the threads of another.
                 auto p = stat(r, s, *c, "processes"), t = stat(r, s, *c, "threads");
                 if (p && t) return fixed(p->median, 0) + ", " + fixed(t->median, 0);
             }
             return std::string();
         }},
        {"µs per idle connection",
         [](const Results& r, const std::string& s, const std::string&) {
             auto slope = crowd_slope(r, s);
             // A slope needs two steps held whole, and is tested before it is read. Round trips of
             // 50 µs at 0 and 62 µs at 1000 give 12 / 1000 = 0.012; the 12 µs added exceed a tenth
             // of 50, so "0.012" is shown, unless the repetitions at 0 were more than 12 µs apart,
             // which makes it "flat".
             return !slope ? std::string() : slope_flat(r, s) ? std::string("flat") : fixed(*slope, 3);
         }},
    };
    // Gives one group for the whole crowd. Left false, the same four columns would be repeated for
    // each step, since their cells ignore the case they are given.
    largest.once = true;
    write(r, md, largest);

    write_nodelay(r, md);

    // The rows are the servers that have a "cost" case; the system call columns name their own
    // cases instead, because those counts are recorded under other names.
    Table cost{
        "cost",
        "The cost of one operation: the server's processor time and system calls",
        nullptr,
        {median_of("CPU µs per connection", "us_per_connection", 0),
         median_of("(/proc)", "proc_us_per_connection", 0),
         median_of("CPU µs per message", "us_per_message", 1),
         median_of("(/proc)", "proc_us_per_message", 1),
         {"system calls per connection",
          [](const Results& r, const std::string& s, const std::string&) {
              return figure(r, s, "syscalls-connections", "per_one", 1);
          }},
         {"per message", [](const Results& r, const std::string& s,
                            const std::string&) { return figure(r, s, "syscalls-messages", "per_one", 1); }},
         {"per message, many clients",
          [](const Results& r, const std::string& s, const std::string&) {
              return figure(r, s, "syscalls-messages-many", "per_one", 1);
          }}},
        "CPU time is all of the server's processes and threads, the ones that ended included: the "
        "kernel's task clock, opened on every thread of every process of the server and inherited by "
        "every thread and child started after, and beside it the clock ticks of `/proc/PID/stat` (user "
        "and system time of the live processes, with the children they waited for: not measured where "
        "the kernel reaps the children, whose time goes with them). A connection is a connect, one "
        "64-byte message and its answer, and a close, two at a time; a message is one 64-byte round trip "
        "on one connection (for ncat, which leaves the sender out, from one client to another). System "
        "calls are counted in a pass of their own, untimed, by `strace -c -f` attached to every process "
        "of the server; many clients are 32 connections at once (8 with --quick; a pool's workers, where "
        "it has fewer), each with its share of the round trips."};
    write(r, md, cost);
}

}  // namespace report
