// The parts of the report: the Markdown tables, the targets with how far each
// is met, and the charts, all made from the same results.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "results.hpp"

namespace report {

class Markdown {
public:
    void section(const std::string& text) { out_ << "\n## " << text << "\n\n"; }
    void heading(const std::string& text) { out_ << "\n### " << text << "\n\n"; }
    void para(const std::string& text) { out_ << text << "\n\n"; }
    void row(const std::vector<std::string>& cells);
    void header(const std::vector<std::string>& cells);
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// The load the run was measured under, in a paragraph.
std::string load_text(const Results& r);
// What the figures teach, one paragraph each; one row per server model; what a floor is.
void write_lessons(const Results& r, Markdown& md);
void write_summary(const Results& r, Markdown& md);
void write_floor_note(const Results& r, Markdown& md);

// The servers and what each one is, then every table of figures.
void write_tables(const Results& r, Markdown& md);

struct Verdict {
    std::string target, measured;
    std::optional<bool> met;  // nullopt: not measured, or only reported
    bool reported = false;    // shown, not judged
};
std::vector<Verdict> targets(const Results& r);
void write_targets(const std::vector<Verdict>& verdicts, Markdown& md);

// The µs of round trip that each idle connection adds, from a least-squares
// line through the steps of the server's crowd that it held whole.
std::optional<double> crowd_slope(const Results& r, const std::string& server);
// Whether the server took in every idle connection of the crowd's step.
bool held_whole(const Results& r, const std::string& server, const std::string& c);
// Whether the slope is within the noise of the round trip (or not above 0): a flat line.
bool slope_flat(const Results& r, const std::string& server);
// "flat", "0.230 µs per idle connection", or "not measured".
std::string slope_text(const Results& r, const std::string& server);

// The compare table: one row per server of the subsystem, each measured once.
void write_compare(const Results& r, const std::string& subsystem, const std::string& seconds, Markdown& md);

// The charts as SVG: every server against its floor (bars), the round trip
// against the idle crowd, and chat delivery against the clients (lines).
std::string ratio_chart(const Results& r, const std::string& title);
std::string crowd_chart(const Results& r, const std::string& title);
std::string delivery_chart(const Results& r, const std::string& title);
// The charts in the Markdown, each with what to read in it; linked by the
// names bench_report writes, or as PREFIX.svg, PREFIX-crowd.svg, PREFIX-delivery.svg.
void write_chart_links(const Results& r, const std::string& prefix, Markdown& md);

}  // namespace report
