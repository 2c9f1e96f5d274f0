// The raw lines that bench/run collected, read into figures: every figure is
// the median of its repetitions, its spread is (max - min) / median, and its
// ratio is its median over the median of the server's floor in the same run.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "registry.hpp"

namespace report {

// One raw line: name=value words (server, ref, rep, case, then the load
// generator's figures, or failed=1); the word without "=" is the mode.
using Record = std::map<std::string, std::string>;

struct Stat {
    double median = 0, min = 0, max = 0;
    int runs = 0;
    double spread() const;
};

struct Results {
    std::vector<Record> load;                         // /proc/loadavg at the start, during and at the end
    std::string accounting;                           // how the run counted its own work: cgroup, proc or ""
    std::vector<Record> facts;                        // the run's other lines with no server: limits, absent
    std::map<std::string, std::string> kind;          // server -> how it serves connections (the registry's word)
    std::vector<std::string> servers;                 // in the order they were measured
    std::map<std::string, std::string> ref;           // server -> its floor
    std::map<std::string, std::vector<Record>> runs;  // "server|case" -> one record per repetition
    std::set<std::string> cases;
};

Results read_raw(const std::string& path);
// The key of Results::runs: "server|case".
std::string run_key(const std::string& server, const std::string& c);

std::optional<Stat> stat(const Results& r, const std::string& server, const std::string& c,
                         const std::string& metric);
bool failed_any(const Results& r, const std::string& server, const std::string& c);
// Whether a run wrote the figure as "-": the load generator could not measure it.
bool unmeasured(const Results& r, const std::string& server, const std::string& c, const std::string& metric);
bool has_case(const Results& r, const std::string& server, const std::string& c);
// The server's figure over that of `against` (its own floor when empty), for the same case:
// the median of the ratios of the repetitions both ran, each over the other's figure of the
// same repetition.
std::optional<double> ratio(const Results& r, const std::string& server, const std::string& c,
                            const std::string& metric, const std::string& against = "");
std::optional<double> ratio_to_case(const Results& r, const std::string& server, const std::string& c,
                                    const std::string& base, const std::string& metric);

// The servers that have a case starting with `prefix`, in measured order.
std::vector<std::string> servers_with(const Results& r, const std::string& prefix);
// The cases starting with `prefix`, by the number that follows it.
std::vector<std::string> cases_with(const Results& r, const std::string& prefix);
// The number that follows the prefix of a case: 1000 for "crowd-1000".
long case_number(const std::string& c);

std::string fixed(double v, int decimals);
// A count with a space between thousands: 10 000.
std::string thousands(double v);
// "a, b and c".
std::string joined(const std::vector<std::string>& items);

// Other work's share of all the processors during the measurements of a case, as the run
// measured it (%), the most of its repetitions; nullopt when the run did not measure it.
std::optional<double> other_share(const Results& r, const std::string& server, const std::string& c);
// The share above which a measurement is loaded (%).
constexpr double quiet_share = 10;
// " (loaded: other work 23 %)" when a kept measurement of the case had other work above the
// quiet share, else "".
std::string load_mark(const Results& r, const std::string& server, const std::string& c);
// The mark of a ratio: the server's case's load mark, or else that of the figure it is over
// (its own floor when `against` is empty).
std::string ratio_mark(const Results& r, const std::string& server, const std::string& c,
                       const std::string& against = "");
// The server's kind, as the run recorded it (the registry's word), or "".
std::string kind_of(const Results& r, const std::string& server);
// A figure with its spread, "35.2 (3%)", or "failed" / "not measured" / "" when there is none.
std::string figure(const Results& r, const std::string& s, const std::string& c, const std::string& metric,
                   int decimals);
// The median alone, for a tail or a count, whose spread over the
// repetitions says nothing; what figure() says when there is none.
std::string plain_figure(const Results& r, const std::string& s, const std::string& c,
                         const std::string& metric, int decimals);
// "×1.23", or "" when there is no ratio.
std::string times(const std::optional<double>& x);

// The suite's program a server runs (a variant runs its base), or nullptr
// for a floor or a stock server.
const suite::ProgramEntry* program_of(const std::string& server);
bool is_floor(const std::string& server);
bool is_relay(const Results& r, const std::string& server);
// What the server is, in one line.
std::string model_of(const std::string& server);

}  // namespace report
