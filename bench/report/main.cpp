// bench_report: turns the raw lines that bench/run collected into the
// results: a Markdown table per kind of work, the same figures as CSV, the
// targets with how far each is met, and the charts as SVG.
//
//   bench_report --raw FILE --out DIR [--title TEXT] [--notes FILE] [--charts PREFIX]
//   bench_report --raw FILE --compare SUBSYSTEM [--seconds S]
//
// It writes results.md, results.csv, results.svg (every server against its
// floor), crowd.svg (the round trip against the idle crowd) and delivery.svg
// (chat delivery against the clients) into DIR, and the Markdown on
// standard output. The Markdown links the charts by those names, or, given
// a prefix, as the documentation keeps them: PREFIX.svg, PREFIX-crowd.svg,
// PREFIX-delivery.svg.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "files.hpp"
#include "report.hpp"

namespace {

using namespace report;

void write_csv(const Results& r, const std::string& path) {
    std::ofstream out(path);
    out << "server,reference,case,metric,median,min,max,spread,ratio,runs\n";
    for (const auto& s : r.servers)
        for (const auto& c : r.cases) {
            auto it = r.runs.find(run_key(s, c));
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

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (opt.count("--raw") && opt.count("--compare")) {
        // The compare table alone, on standard output.
        Markdown md;
        write_compare(read_raw(opt["--raw"]), opt["--compare"], opt.count("--seconds") ? opt["--seconds"] : "", md);
        std::fputs(md.text().c_str(), stdout);
        return 0;
    }
    if (!opt.count("--raw") || !opt.count("--out")) {
        std::fprintf(
            stderr,
            "usage: bench_report --raw FILE --out DIR [--title TEXT] [--notes FILE] [--charts PREFIX]\n"
            "       bench_report --raw FILE --compare SUBSYSTEM [--seconds S]\n");
        return 2;
    }
    Results r = read_raw(opt["--raw"]);
    std::string dir = opt["--out"];
    std::string title = opt.count("--title") ? opt["--title"] : "Benchmark";
    std::string charts = opt.count("--charts") ? opt["--charts"] : "";
    Markdown md;
    md.para(title);
    md.para(load_text(r));
    if (opt.count("--notes")) {
        std::string notes = suite::read_file(opt["--notes"]);
        if (!notes.empty()) md.para(notes);
    }
    write_lessons(r, md);
    write_summary(r, md);
    write_floor_note(r, md);
    write_chart_links(r, charts, md);
    md.section("Every figure");
    write_tables(r, md);
    md.section("The targets");
    write_targets(targets(r), md);
    std::ofstream(dir + "/results.md") << md.text();
    write_csv(r, dir + "/results.csv");
    std::ofstream(dir + "/results.svg") << ratio_chart(r, title);
    std::ofstream(dir + "/crowd.svg") << crowd_chart(r, title);
    std::ofstream(dir + "/delivery.svg") << delivery_chart(r, title);
    std::fputs(md.text().c_str(), stdout);
    return 0;
}
