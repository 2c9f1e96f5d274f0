// The charts, as SVG written by hand: bars of every server against its
// floor, and lines of a figure against a count on a logarithmic axis.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "report.hpp"

namespace report {

namespace {

struct Bar {
    std::string label, text;
    double value;
};

struct Panel {
    std::string title;
    std::vector<Bar> bars;
    bool log = true;
    double lo = 0.01, hi = 10, reference = 1;
};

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

Panel ratio_panel(const Results& r, const std::string& title, const std::string& c,
                  const std::string& metric) {
    Panel p{title, {}};
    for (const auto& s : r.servers) {
        if (!has_case(r, s, c) || s == r.ref.at(s)) continue;
        if (auto x = ratio(r, s, c, metric)) p.bars.push_back({s, times(x), *x});
    }
    return p;
}

std::string bar_svg(const std::vector<Panel>& panels, const std::string& title) {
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
    Panel turns = ratio_panel(
        r, "deliver, 10 clients taking turns: median time per message × floor relay (lower is better)",
        "deliver-10", "median_ms");
    turns.hi = 10000;
    add(turns);
    Panel idle{"idle with 10 clients: CPU % of one core", {}, false, 0, 100, 0};
    for (const auto& s : servers_with(r, "idle"))
        if (auto st = stat(r, s, "idle", "cpu_percent"))
            idle.bars.push_back({s, fixed(st->median, 1) + " %", st->median});
    add(idle);
    Panel hold{"hold: KiB of server memory per connection held (log scale)", {}, true, 0.1, 10000, 0};
    for (const auto& s : servers_with(r, "hold"))
        if (auto st = stat(r, s, "hold", "kib_per_connection"))
            hold.bars.push_back({s, fixed(st->median, 1) + " KiB", std::max(st->median, 0.1)});
    add(hold);
    return ps;
}

// ---- lines ----

struct Line {
    std::string server;
    std::vector<std::pair<double, double>> points;  // (count, figure), counts ascending
};

struct LineChart {
    std::string title, subtitle, x_label, y_label;
    std::vector<Line> lines;
};

// Distinct colours for the lines, in turn; the floors are grey and dashed.
const char* const palette[] = {"#3b6fb6", "#d98c2b", "#2b9d5b", "#c0392b", "#8e44ad",
                               "#16a2b8", "#b5651d", "#e377c2", "#7f7f00", "#1f3a93"};

// 1, 2 and 5 times the powers of ten from `lo` to `hi`.
std::vector<double> log_ticks(double lo, double hi) {
    std::vector<double> ticks;
    for (double decade = std::pow(10, std::floor(std::log10(lo))); decade <= hi; decade *= 10)
        for (double m : {1.0, 2.0, 5.0})
            if (decade * m >= lo * 0.999 && decade * m <= hi * 1.001) ticks.push_back(decade * m);
    return ticks;
}

std::string tick_text(double v) {
    if (v == 0) return "0";
    if (v >= 1000 && std::fmod(v, 1000) == 0) return fixed(v / 1000, 0) + " 000";
    return fixed(v, v < 1 ? (v < 0.1 ? 2 : 1) : 0);
}

// Both axes logarithmic; a count of 0 sits half a decade left of the smallest other count.
std::string line_svg(const LineChart& chart) {
    constexpr int width = 900, height = 520, left = 80, right = 190, top = 60, bottom = 60;
    double xmin = 1e18, xmax = 0, ymin = 1e18, ymax = 0;
    for (const Line& l : chart.lines)
        for (auto [x, y] : l.points) {
            if (x > 0) xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            if (y > 0) {
                ymin = std::min(ymin, y);
                ymax = std::max(ymax, y);
            }
        }
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
         "fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" << escape_xml(chart.title)
      << "</text>\n<text x=\"10\" y=\"40\" font-size=\"10\" fill=\"#444\">" << escape_xml(chart.subtitle)
      << "</text>\n";
    if (chart.lines.empty() || xmax <= 0 || ymax <= 0) {
        o << "</svg>\n";
        return o.str();
    }
    if (xmax <= xmin) xmax = xmin * 10;
    double lx0 = std::log10(xmin) - 0.5, lx1 = std::log10(xmax);
    double ly0 = std::floor(std::log10(ymin)), ly1 = std::ceil(std::log10(ymax));
    if (ly1 <= ly0) ly1 = ly0 + 1;
    const double w = width - left - right, h = height - top - bottom;
    auto px = [&](double x) { return left + ((x > 0 ? std::log10(x) : lx0) - lx0) / (lx1 - lx0) * w; };
    auto py = [&](double y) {
        return top + h - (std::log10(std::max(y, std::pow(10, ly0))) - ly0) / (ly1 - ly0) * h;
    };
    std::vector<double> xs{0};
    for (double t = std::pow(10, std::ceil(std::log10(xmin))); t <= xmax * 1.001; t *= 10) xs.push_back(t);
    for (const Line& l : chart.lines)
        for (auto [x, y] : l.points)
            if (x > 0 && std::find(xs.begin(), xs.end(), x) == xs.end()) xs.push_back(x);
    for (double t : xs)
        o << "<line x1=\"" << px(t) << "\" y1=\"" << top << "\" x2=\"" << px(t) << "\" y2=\"" << top + h
          << "\" stroke=\"#ddd\"/>\n<text x=\"" << px(t) << "\" y=\"" << top + h + 16
          << "\" text-anchor=\"middle\" fill=\"#666\" font-size=\"10\">" << tick_text(t) << "</text>\n";
    for (double t : log_ticks(std::pow(10, ly0), std::pow(10, ly1)))
        o << "<line x1=\"" << left << "\" y1=\"" << py(t) << "\" x2=\"" << left + w << "\" y2=\"" << py(t)
          << "\" stroke=\"#eee\"/>\n<text x=\"" << left - 6 << "\" y=\"" << py(t) + 4
          << "\" text-anchor=\"end\" fill=\"#666\" font-size=\"10\">" << tick_text(t) << "</text>\n";
    o << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"none\" stroke=\"#999\"/>\n<text x=\"" << left + w / 2 << "\" y=\"" << height - 18
      << "\" text-anchor=\"middle\">" << escape_xml(chart.x_label) << "</text>\n<text x=\"18\" y=\""
      << top + h / 2 << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " << top + h / 2 << ")\">"
      << escape_xml(chart.y_label) << "</text>\n";
    size_t next = 0;
    int legend = top + 10;
    for (const Line& l : chart.lines) {
        bool floor = is_floor(l.server);
        std::string colour = floor ? "#888888" : palette[next++ % std::size(palette)];
        std::string dash = floor ? " stroke-dasharray=\"5 3\"" : "";
        o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash << " points=\"";
        for (auto [x, y] : l.points) o << px(x) << "," << py(y) << " ";
        o << "\"/>\n";
        for (auto [x, y] : l.points)
            o << "<circle cx=\"" << px(x) << "\" cy=\"" << py(y) << "\" r=\"3\" fill=\"" << colour
              << "\"/>\n";
        o << "<line x1=\"" << left + w + 14 << "\" y1=\"" << legend << "\" x2=\"" << left + w + 40
          << "\" y2=\"" << legend << "\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash
          << "/>\n<text x=\"" << left + w + 46 << "\" y=\"" << legend + 4 << "\">" << escape_xml(l.server)
          << "</text>\n";
        legend += 18;
    }
    o << "</svg>\n";
    return o.str();
}

// One line per server (its variants left out): the metric at each case of the prefix.
std::vector<Line> lines_of(const Results& r, const std::string& prefix, const std::string& metric) {
    std::vector<Line> lines;
    for (const auto& s : servers_with(r, prefix)) {
        if (s.find('+') != std::string::npos) continue;
        Line l{s, {}};
        for (const auto& c : cases_with(r, prefix))
            if (auto st = stat(r, s, c, metric))
                l.points.push_back({static_cast<double>(case_number(c)), st->median});
        if (!l.points.empty()) lines.push_back(l);
    }
    return lines;
}

}  // namespace

std::string ratio_chart(const Results& r, const std::string& title) {
    return bar_svg(panels(r), title);
}

std::string crowd_chart(const Results& r, const std::string& title) {
    return line_svg({"The round trip of one active client against the idle connections held", title,
                     "idle connections held (logarithmic; 0 at the left)",
                     "64-byte round trip, median µs (logarithmic)", lines_of(r, "crowd-", "median_us")});
}

std::string delivery_chart(const Results& r, const std::string& title) {
    return line_svg({"Chat delivery: one message until every client has it, against the clients", title,
                     "clients connected (logarithmic)", "median ms until all have it (logarithmic)",
                     lines_of(r, "deliver-", "median_ms")});
}

}  // namespace report
