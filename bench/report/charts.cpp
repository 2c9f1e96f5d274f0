// The charts, as SVG written by hand: bars of every server against its
// floor on a linear axis around ×1, and lines of a figure against a count on
// logarithmic axes. Each title says what to read in the chart.
#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include "report.hpp"

namespace report {

namespace {

// The label is the server's name and also picks the bar's colour; the text is the figure printed
// beside it, already formatted, while the value alone decides the length.
struct Bar {
    std::string label, text;
    double value;
};

// A panel of bars. A ratio panel draws each bar from the ×1 line (the floor)
// to the server's ratio; the others draw from 0.
struct Panel {
    std::string title;
    std::vector<Bar> bars;
    // The ends of the axis, which must differ because bar_svg divides by their distance. A value
    // outside them is drawn at the nearer end.
    double lo = 0, hi = 2;
    bool ratio = true;
    std::string unit;  // the ticks' unit, for a panel that is not a ratio
};

// Works one character at a time, so the ampersands it writes are not escaped again. Quotes pass
// through, which suits the text of an element but not the value of an attribute.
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

constexpr const char* suite_colour = "#3b6fb6";
constexpr const char* stock_colour = "#d98c2b";
constexpr const char* floor_colour = "#999999";
constexpr const char* reference_colour = "#c00000";

// Grey for the floors, orange for the stock servers, blue for the suite's own.
std::string colour_of(const std::string& server) {
    // Asked first, so a floor is grey whatever program_of says of it.
    if (is_floor(server)) return floor_colour;
    return program_of(server) ? suite_colour : stock_colour;
}

Panel ratio_panel(const Results& r, const std::string& title, const std::string& c,
                  const std::string& metric) {
    Panel p{title, {}, 0, 2, true, ""};
    for (const auto& s : r.servers) {
        // A server that is its own reference would only draw a bar of no length at ×1.
        if (!has_case(r, s, c) || s == r.ref.at(s)) continue;
        if (auto x = ratio(r, s, c, metric)) p.bars.push_back({s, times(x) + load_mark(r, s, c), *x});
    }
    return p;
}

// A round upper end for an axis from 0: 1, 2 or 5 times a power of ten.
double round_up(double v) {
    // The lower bound of 1e-9 keeps log10 away from 0 and negative numbers. For 37 the decade is
    // 10; 10 and 20 are too small, so the result is 50.
    double decade = std::pow(10, std::floor(std::log10(std::max(v, 1e-9))));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (decade * m >= v) return decade * m;
    // Reached only when rounding in log10 and pow leaves the decade slightly too low for its
    // tenfold to cover the value.
    return decade * 10;
}

// The text is escaped here, but the attributes go in as they are, so callers must pass well-formed
// ones.
void text_at(std::ostringstream& o, double x, double y, const std::string& text, const std::string& attrs) {
    o << "<text x=\"" << x << "\" y=\"" << y << "\" " << attrs << ">" << escape_xml(text) << "</text>\n";
}

// Draws two rows: the colour keys with their text baseline at y, and 18 below them the dashed
// reference line.
void bar_legend(std::ostringstream& o, int y) {
    struct Key {
        const char* colour;
        const char* text;
    };
    const Key keys[] = {{suite_colour, "the suite's servers"},
                        {stock_colour, "stock servers"},
                        {floor_colour, "a floor variant, against the floor"}};
    int x = 10;
    for (const Key& k : keys) {
        o << "<rect x=\"" << x << "\" y=\"" << y - 10 << "\" width=\"14\" height=\"12\" fill=\"" << k.colour
          << "\"/>\n";
        text_at(o, x + 20, y, k.text, "");
        // SVG gives no text width here, so each byte is reckoned at 7 pixels, plus 40 for the
        // swatch and gaps: "stock servers" has 13 and moves the next key on by 131.
        x += 40 + static_cast<int>(std::string(k.text).size()) * 7;
    }
    // The middle of the first swatch, which starts at 10 and is 14 wide.
    x = 17;
    y += 18;
    o << "<line x1=\"" << x << "\" y1=\"" << y - 12 << "\" x2=\"" << x << "\" y2=\"" << y + 2
      << "\" stroke=\"" << reference_colour << "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/>\n";
    text_at(o, x + 13, y,
            "×1: the server's floor, measured in the same run (a reference, which a server can beat)", "");
}

std::string bar_svg(const std::vector<Panel>& panels, const std::string& subtitle) {
    constexpr int width = 960, left = 150, right = 120, bar = 14, gap = 4, head = 40;
    int height = 110;
    // The opening tag needs the full height, so it is added up before anything is drawn. A panel
    // of 5 bars reserves 40 + 90 + 36 = 166, and the loop below moves down 160 for it; a change to
    // the spacing there must be matched here or the last panels are cut off.
    for (const auto& p : panels) height += head + static_cast<int>(p.bars.size()) * (bar + gap) + 36;
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    text_at(
        o, 10, 22,
        "Each server against its floor: read how far each bar reaches from the ×1 line, and to which side",
        "font-size=\"15\" font-weight=\"bold\"");
    text_at(o, 10, 40, subtitle, "font-size=\"10\" fill=\"#444\"");
    bar_legend(o, 62);
    int y = 110;
    const double span = width - left - right;
    for (const auto& p : panels) {
        // Clamps to the axis, then scales to its 690 pixels: on a ratio panel from 0 to 2, ×1
        // lands at 150 + 345 = 495.
        auto x_of = [&](double v) {
            return left + (std::clamp(v, p.lo, p.hi) - p.lo) / (p.hi - p.lo) * span;
        };
        text_at(o, 10, y + 18, p.title, "font-weight=\"bold\"");
        int top = y + head - 6, bottom = top + static_cast<int>(p.bars.size()) * (bar + gap);
        // Five gridlines, at the ends and the quarters: 0, 0.5, 1, 1.5 and 2 on a ratio panel.
        // Elsewhere one decimal is kept only for a tick below 10 that is not whole.
        for (int i = 0; i <= 4; ++i) {
            double t = p.lo + (p.hi - p.lo) * i / 4, x = x_of(t);
            std::string label =
                p.ratio ? "×" + fixed(t, 1) : fixed(t, t < 10 && t != std::floor(t) ? 1 : 0) + p.unit;
            o << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << bottom
              << "\" stroke=\"#ddd\"/>\n";
            text_at(o, x, bottom + 14, label, "text-anchor=\"middle\" fill=\"#666\" font-size=\"10\"");
        }
        int by = top;
        double from = x_of(p.ratio ? 1 : 0);
        for (const auto& b : p.bars) {
            double to = x_of(b.value);
            // Compares the value itself, since x_of has already clamped the position and hides the
            // excess.
            bool over = b.value > p.hi;
            text_at(o, left - 6, by + bar - 3, b.label, "text-anchor=\"end\"");
            // A bar can run to either side of its starting line, so the left edge is the smaller
            // of the two ends. The width is at least 1, so that a value right on the line still
            // shows.
            o << "<rect x=\"" << std::min(from, to) << "\" y=\"" << by << "\" width=\""
              << std::max(1.0, std::fabs(to - from)) << "\" height=\"" << bar << "\" fill=\""
              << colour_of(b.label) << "\"/>\n";
            if (over)  // off the axis: an arrowhead at its end, the figure beside it
                o << "<path d=\"M" << to << "," << by - 1 << " l8," << bar / 2 + 1 << " l-8," << bar / 2 + 1
                  << "z\" fill=\"" << colour_of(b.label) << "\"/>\n";
            // Only a ratio below ×1 reaches to the left. At ×0.8 the bar ends at 426, and its
            // figure is set to finish at 422.
            bool left_of = p.ratio && b.value < 1;
            // Within 50 pixels of the axis's start, which is below about ×0.14, the figure would
            // run into the server's name.
            if (left_of && to - left < 50)  // no room before the bar: the figure goes inside it
                text_at(o, to + 4, by + bar - 3, b.text, "fill=\"white\"");
            else
                text_at(o, left_of ? to - 4 : std::max(from, to) + (over ? 12 : 4), by + bar - 3, b.text,
                        left_of ? "text-anchor=\"end\"" : "");
            by += bar + gap;
        }
        // SVG paints in document order, so the reference line has to come after the bars to stay
        // visible across them.
        if (p.ratio) {
            o << "<line x1=\"" << from << "\" y1=\"" << top - 4 << "\" x2=\"" << from << "\" y2=\"" << bottom
              << "\" stroke=\"" << reference_colour << "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/>\n";
            text_at(o, from, bottom + 26, "the floor",
                    "text-anchor=\"middle\" fill=\"" + std::string(reference_colour) + "\" font-size=\"10\"");
        }
        // The 36 pixels hold the tick labels at 14 below the bars and the floor's caption at 26.
        y = bottom + 36;
    }
    o << "</svg>\n";
    return o.str();
}

// The order of the calls is the order of the panels from top to bottom.
std::vector<Panel> panels(const Results& r) {
    std::vector<Panel> ps;
    // Drops a panel without bars, so a case that was not run leaves no empty frame.
    auto add = [&](const Panel& p) {
        if (!p.bars.empty()) ps.push_back(p);
    };
    add(ratio_panel(r, "Round trip of 64 bytes, time × the floor's: left of ×1 is faster", "rtt-64",
                    "median_us"));
    add(ratio_panel(r, "Stream of 1024-byte writes, MB/s × the floor's: right of ×1 is faster", "stream-1024",
                    "mbps"));
    add(ratio_panel(r, "New connections, 1 client at a time, per second × the floor's: right of ×1 is more",
                    "connrate-1", "per_second"));
    add(ratio_panel(r, "New connections, 64 clients at once, per second × the floor's: right of ×1 is more",
                    "connrate-64", "per_second"));
    add(ratio_panel(r, "Chat burst, 100 clients, time × the relay floor's: left of ×1 is faster",
                    "fanout-100", "seconds"));
    add(ratio_panel(r,
                    "One chat message to 10 clients, median time × the relay floor's: left of ×1 is faster",
                    "deliver-10", "median_ms"));
    // An absolute figure rather than a ratio, on a fixed axis from 0 to 100. A server that uses
    // more than one core goes past its end and gets the arrowhead.
    Panel idle{
        "Idle, 10 silent clients: processor time, % of one core: a bar is time spent waiting for nothing",
        {},
        0,
        100,
        false,
        " %"};
    for (const auto& s : servers_with(r, "idle"))
        if (auto st = stat(r, s, "idle", "cpu_percent"))
            idle.bars.push_back({s, fixed(st->median, 1) + " %" + load_mark(r, s, "idle"), st->median});
    add(idle);
    Panel hold{"Memory per connection held (hold), KiB: the cost of keeping a waiter per connection",
               {},
               0,
               1,
               false,
               ""};
    for (const auto& s : servers_with(r, "hold"))
        if (auto st = stat(r, s, "hold", "kib_per_connection")) {
            // A median below 0 counts as 0, in the bar as well as in its text.
            double kib = std::max(st->median, 0.0);
            hold.bars.push_back({s, fixed(kib, 1) + " KiB" + load_mark(r, s, "hold"), kib});
            // Starts from 1, so the axis keeps a usable length even when every figure is tiny or
            // 0.
            hold.hi = std::max(hold.hi, kib);
        }
    // Rounded only after all bars are in. The end is then at or above the largest figure, so this
    // panel needs no arrowhead.
    hold.hi = round_up(hold.hi);
    add(hold);
    return ps;
}

// ---- lines ----

struct Line {
    std::string server, mark;  // the mark: a loaded step's share of other work, or ""
    std::vector<std::pair<double, double>> points;  // (count, figure), counts ascending
};

// What line_svg draws. Each line must hold at least one point, because the drawing reads its last
// one without a check; lines_of keeps empty ones out. The zero label names the strip for a count
// of 0 and goes unused when no line has such a point.
struct LineChart {
    std::string title, read, subtitle, x_label, y_label, zero_label;
    std::vector<Line> lines;
    bool proportional = false;  // a guide line proportional to the count
};

// Distinct colours for the servers' lines, in turn.
const char* const palette[] = {"#3b6fb6", "#d98c2b", "#2b9d5b", "#c0392b", "#8e44ad",
                               "#16a2b8", "#b5651d", "#e377c2", "#7f7f00", "#1f3a93"};
// The floors: grey, each with a dash and a marker of its own, so two floors that
// run close are still told apart.
struct FloorStyle {
    const char *colour, *dash;
    // The marker is a square when this is set, and a circle otherwise.
    bool square;
};
const FloorStyle floor_styles[] = {
    {"#666666", "6 3", false}, {"#aaaaaa", "2 3", true}, {"#444444", "10 4", true}};

// 1, 2 and 5 times the powers of ten from `lo` to `hi`.
std::vector<double> log_ticks(double lo, double hi) {
    // Both ends must be above 0. The tolerance of a thousandth keeps a tick that rounding puts
    // just outside an end. From 3 to 40 the ticks are 5, 10 and 20, in ascending order, which
    // line_svg relies on.
    std::vector<double> ticks;
    for (double decade = std::pow(10, std::floor(std::log10(lo))); decade <= hi; decade *= 10)
        for (double m : {1.0, 2.0, 5.0})
            if (decade * m >= lo * 0.999 && decade * m <= hi * 1.001) ticks.push_back(decade * m);
    return ticks;
}

// Whole thousands get a space, so 2000 reads "2 000" while 1500 stays as it is. Below 1 one
// decimal is shown, and below 0.1 two, as small ticks would otherwise read 0.
std::string tick_text(double v) {
    if (v >= 1000 && std::fmod(v, 1000) == 0) return fixed(v / 1000, 0) + " 000";
    return fixed(v, v < 1 ? (v < 0.1 ? 2 : 1) : 0);
}

// Both axes logarithmic. A count of 0, which no logarithmic axis holds, gets a
// strip of its own left of the axis, set apart by a break.
std::string line_svg(const LineChart& chart) {
    constexpr int width = 960, height = 560, right = 200, top = 80, bottom = 60, strip = 40;
    constexpr int left = 80;
    // The minima start far above real figures and the maxima at 0, so the first positive point
    // replaces them. Counts and figures of 0 stay out of the minima, as they have no logarithm.
    double xmin = 1e18, xmax = 0, ymin = 1e18, ymax = 0;
    bool zero = false;
    for (const Line& l : chart.lines)
        for (auto [x, y] : l.points) {
            if (x > 0) xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            zero = zero || x <= 0;
            if (y > 0) {
                ymin = std::min(ymin, y);
                ymax = std::max(ymax, y);
            }
        }
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
         "fill=\"white\"/>\n";
    text_at(o, 10, 22, chart.title, "font-size=\"15\" font-weight=\"bold\"");
    text_at(o, 10, 40, chart.read, "font-size=\"13\"");
    text_at(o, 10, 56, chart.subtitle, "font-size=\"10\" fill=\"#444\"");
    // Without a positive count and a positive figure there is no logarithmic axis to draw, so the
    // chart ends after its headings, still a complete SVG.
    if (chart.lines.empty() || xmax <= 0 || ymax <= 0 || xmin > xmax) {
        o << "</svg>\n";
        return o.str();
    }
    // With a single count both ends would coincide and px would divide by 0. If 100 is the only
    // one, the axis runs from 100 to 1000.
    if (xmax <= xmin) xmax = xmin * 10;
    // The guide, through the lowest first point, rising as the count does.
    double gx = xmax, gy = ymax;
    // Finds the smallest positive count and, among the points there, the lowest figure.
    for (const Line& l : chart.lines)
        for (auto [x, y] : l.points)
            if (x > 0 && (x < gx || (x == gx && y < gy))) gx = x, gy = y;
    // Makes room for the guide's far end, which may lie above every measured figure: from 2 at 10
    // clients it reaches 200 at 1000.
    if (chart.proportional) ymax = std::max(ymax, gy * xmax / gx);
    double lx0 = std::log10(xmin), lx1 = std::log10(xmax);
    // The vertical axis from the 1, 2 or 5 below the least figure to the one above the most.
    auto ticks = log_ticks(ymin / 10, ymax * 10);
    double y_lo = ticks.front(), y_hi = ticks.back();
    for (double t : ticks) {
        // The ticks ascend, so the last one assigned here is the nearest below, while the minimum
        // on the next line holds on to the first one above.
        if (t <= ymin) y_lo = t;
        if (t >= ymax) y_hi = std::min(y_hi, t);
    }
    double ly0 = std::log10(y_lo), ly1 = std::log10(y_hi);
    // When all figures equal one tick, say 20, both ends are 20; a decade is added so that py does
    // not divide by 0.
    if (ly1 <= ly0) ly1 = ly0 + 1;
    const int axis = zero ? left + strip : left;  // where the logarithmic axis starts
    const double w = width - axis - right, h = height - top - bottom;
    // Leaves 10 pixels free at each end so that markers stay off the frame. A count of 0 goes to
    // the middle of the strip, at 100.
    auto px = [&](double x) {
        return x > 0 ? axis + 10 + (std::log10(x) - lx0) / (lx1 - lx0) * (w - 20) : left + strip / 2.0;
    };
    // SVG counts downwards, hence the subtraction from the bottom edge. A figure below the axis, 0
    // included, is drawn on that edge instead of reaching log10.
    auto py = [&](double y) {
        return top + h - (std::log10(std::max(y, std::pow(10, ly0))) - ly0) / (ly1 - ly0) * h;
    };
    std::vector<double> xs;
    // Vertical gridlines stand at the powers of ten and at each measured count: 25 and 300 clients
    // give 100, 25 and 300. The order does not matter, as each is drawn by itself.
    for (double t = std::pow(10, std::ceil(std::log10(xmin))); t <= xmax * 1.001; t *= 10) xs.push_back(t);
    for (const Line& l : chart.lines)
        for (auto [x, y] : l.points)
            if (x > 0 && std::find(xs.begin(), xs.end(), x) == xs.end()) xs.push_back(x);
    for (double t : xs) {
        o << "<line x1=\"" << px(t) << "\" y1=\"" << top << "\" x2=\"" << px(t) << "\" y2=\"" << top + h
          << "\" stroke=\"#ddd\"/>\n";
        text_at(o, px(t), top + h + 16, tick_text(t),
                "text-anchor=\"middle\" fill=\"#666\" font-size=\"10\"");
    }
    for (double t : log_ticks(std::pow(10, ly0), std::pow(10, ly1))) {
        o << "<line x1=\"" << left << "\" y1=\"" << py(t) << "\" x2=\"" << axis + w << "\" y2=\"" << py(t)
          << "\" stroke=\"#eee\"/>\n";
        text_at(o, left - 6, py(t) + 4, tick_text(t), "text-anchor=\"end\" fill=\"#666\" font-size=\"10\"");
    }
    o << "<rect x=\"" << axis << "\" y=\"" << top << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"none\" stroke=\"#999\"/>\n";
    // The strip is 32 of its 40 pixels wide, which leaves a gap before the axis for the two
    // slanted strokes of the break.
    if (zero) {
        o << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << strip - 8 << "\" height=\"" << h
          << "\" fill=\"#f7f7f7\" stroke=\"#999\"/>\n";
        for (int dy : {0, 6})  // the break between the strip and the axis
            o << "<line x1=\"" << left + strip - 12 << "\" y1=\"" << top + h + 6 + dy << "\" x2=\""
              << left + strip + 4 << "\" y2=\"" << top + h - 6 + dy << "\" stroke=\"#666\"/>\n";
        text_at(o, left + strip / 2.0 - 4, top + h + 16, chart.zero_label,
                "text-anchor=\"middle\" fill=\"#666\" font-size=\"10\"");
    }
    text_at(o, axis + w / 2, height - 18, chart.x_label, "text-anchor=\"middle\"");
    o << "<text x=\"18\" y=\"" << top + h / 2 << "\" text-anchor=\"middle\" transform=\"rotate(-90 18 "
      << top + h / 2 << ")\">" << escape_xml(chart.y_label) << "</text>\n";
    if (chart.proportional) {
        // A line parallel to it grows in proportion to the count.
        double y1 = gy * xmax / gx;
        o << "<line x1=\"" << px(gx) << "\" y1=\"" << py(gy) << "\" x2=\"" << px(xmax) << "\" y2=\"" << py(y1)
          << "\" stroke=\"#e0a0a0\" stroke-width=\"6\" stroke-opacity=\"0.5\"/>\n";
        text_at(o, px(xmax) - 10, py(y1) - 8, "guide: in proportion to the clients",
                "text-anchor=\"end\" fill=\"#a06060\" font-size=\"10\"");
    }
    // Each line is named beside the chart at the height where it ends, the
    // names pushed apart just enough to be read, so lines that run together
    // are still told apart; a thin leader joins each name to its line's end.
    std::vector<double> label_y;
    // Labels are kept in the order of the lines; only the index list below is sorted, so
    // label_y[i] still belongs to line i when it is drawn.
    for (const Line& l : chart.lines) label_y.push_back(py(l.points.back().second));
    std::vector<size_t> by_height(chart.lines.size());
    for (size_t i = 0; i < by_height.size(); ++i) by_height[i] = i;
    std::sort(by_height.begin(), by_height.end(),
              [&](size_t a, size_t b) { return label_y[a] < label_y[b]; });
    constexpr double spacing = 16;
    // Goes from the top down and moves a name only if it is less than 16 below the one before:
    // ends at 100, 104 and 130 become 100, 116 and 132.
    for (size_t k = 1; k < by_height.size(); ++k)
        label_y[by_height[k]] = std::max(label_y[by_height[k]], label_y[by_height[k - 1]] + spacing);
    // How far the lowest name was pushed past the bottom of the plot, which is at 500.
    double overflow = by_height.empty() ? 0 : label_y[by_height.back()] - (top + h);
    // Moves the names up by that excess, from the lowest to the highest: 470, 490 and 506 become
    // 464, 484 and 500. The 1e9 means that the lowest has no neighbour below to keep clear of.
    if (overflow > 0)
        for (size_t k = by_height.size(); k-- > 0;)
            label_y[by_height[k]] =
                std::min(label_y[by_height[k]] - overflow,
                         k + 1 < by_height.size() ? label_y[by_height[k + 1]] - spacing : 1e9);
    // Floors and other servers are counted apart, so a floor uses up no palette colour. Styles
    // repeat after three floors and colours after ten other servers.
    size_t next = 0, floors = 0;
    for (size_t i = 0; i < chart.lines.size(); ++i) {
        const Line& l = chart.lines[i];
        bool floor = is_floor(l.server);
        FloorStyle style = floor_styles[floors % std::size(floor_styles)];
        std::string colour = floor ? style.colour : palette[next++ % std::size(palette)];
        std::string dash = floor ? " stroke-dasharray=\"" + std::string(style.dash) + "\"" : "";
        if (floor) ++floors;
        // The strip's point joins the axis's first by a dotted line: the break lies between them.
        o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash << " points=\"";
        for (auto [x, y] : l.points)
            if (x > 0) o << px(x) << "," << py(y) << " ";
        o << "\"/>\n";
        // Relies on the ascending counts: a point for 0 can only be at the front. Without one, or
        // without a positive count after it, there is nothing to join.
        auto first = std::find_if(l.points.begin(), l.points.end(), [](auto p) { return p.first > 0; });
        if (first != l.points.end() && l.points.front().first <= 0)
            o << "<line x1=\"" << px(0) << "\" y1=\"" << py(l.points.front().second) << "\" x2=\""
              << px(first->first) << "\" y2=\"" << py(first->second) << "\" stroke=\"" << colour
              << "\" stroke-dasharray=\"1 3\"/>\n";
        // Markers are drawn for all points, the strip's included, so a line with a single point is
        // still visible.
        for (auto [x, y] : l.points) {
            if (floor && style.square)
                o << "<rect x=\"" << px(x) - 3.5 << "\" y=\"" << py(y) - 3.5
                  << "\" width=\"7\" height=\"7\" fill=\"" << colour << "\"/>\n";
            else
                o << "<circle cx=\"" << px(x) << "\" cy=\"" << py(y) << "\" r=\"3\" fill=\"" << colour
                  << "\"/>\n";
        }
        // The leader runs level from the last point to just outside the frame and then slants to
        // the name's height. The short stroke after it repeats the line's colour and dash as a
        // key.
        double end_x = px(l.points.back().first), end_y = py(l.points.back().second), y = label_y[i];
        o << "<polyline fill=\"none\" stroke=\"" << colour
          << "\" stroke-width=\"1\" stroke-opacity=\"0.6\" points=\"" << end_x + 4 << "," << end_y << " "
          << axis + w + 8 << "," << end_y << " " << axis + w + 14 << "," << y << "\"/>\n<line x1=\""
          << axis + w + 14 << "\" y1=\"" << y << "\" x2=\"" << axis + w + 40 << "\" y2=\"" << y
          << "\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash << "/>\n";
        text_at(o, axis + w + 46, y + 4, l.server + l.mark, "");
    }
    o << "</svg>\n";
    return o.str();
}

// One line per server (its variants left out): the metric at each case of the prefix.
// A line per server through the steps `shown` keeps (all of them when it is empty).
std::vector<Line> lines_of(const Results& r, const std::string& prefix, const std::string& metric,
                           std::function<bool(const std::string& s, const std::string& c)> shown = nullptr) {
    // Points are taken in the order of cases_with, which has to ascend by case number, since
    // line_svg treats the first and last as the line's ends.
    std::vector<Line> lines;
    for (const auto& s : servers_with(r, prefix)) {
        if (s.find('+') != std::string::npos) continue;
        Line l{s, "", {}};
        double most = 0;
        for (const auto& c : cases_with(r, prefix))
            if (auto st = stat(r, s, c, metric); st && (!shown || shown(s, c))) {
                l.points.push_back({static_cast<double>(case_number(c)), st->median});
                // Keeps the largest share among the steps drawn; one at or below quiet_share
                // leaves no mark. Shares of 12 and 30, both above it, are marked as 30 %.
                if (auto share = other_share(r, s, c); share && *share > quiet_share) most = std::max(most, *share);
            }
        if (most > 0) l.mark = " (loaded: " + fixed(most, 0) + " %)";
        // A server whose steps were all filtered out or lack the metric gets no line, as line_svg
        // needs a last point.
        if (!l.points.empty()) lines.push_back(l);
    }
    return lines;
}

}  // namespace

// The heading is fixed in bar_svg; the title given here becomes the small line under it. The same
// holds for the two line charts below.
std::string ratio_chart(const Results& r, const std::string& title) {
    return bar_svg(panels(r), title);
}

// Bars would not show a trend over the crowd's size, so this is a line chart. The values fill
// LineChart by position, so they must follow the order of its fields.
std::string crowd_chart(const Results& r, const std::string& title) {
    return line_svg(
        {"One client's round trip while idle connections are held",
         "Read the shape: a flat line waits in the kernel; a rising one pays for every idle connection "
         "on every pass",
         title, "idle connections held (logarithmic)", "64-byte round trip, median µs (logarithmic)", "none",
         lines_of(r, "crowd-", "median_us",
                  // A step is the crowd's only where the server took it in whole: a pool's
                  // connections beyond its workers wait in the listener's queue.
                  [&](const std::string& s, const std::string& c) { return held_whole(r, s, c); }),
         false});
}

// The last value turns on the guide, which crowd_chart leaves off because a flat line is what is
// looked for there.
std::string delivery_chart(const Results& r, const std::string& title) {
    return line_svg(
        {"One chat message, until every client has it",
         "Read the slope: a relay writes once per client, so every line rises; a line parallel to "
         "the broad guide grows in proportion to the clients",
         title, "clients connected (logarithmic)", "median ms until all have it (logarithmic)", "none",
         lines_of(r, "deliver-", "median_ms"), true});
}

// An empty prefix links the plain file names; otherwise the ending is added to the prefix, so
// "run" gives "run-crowd.svg" for the second chart.
void write_chart_links(const Results& r, const std::string& prefix, Markdown& md) {
    struct Chart {
        std::string file, docs, alt, read;
        // The bar chart is linked in every case, the other two only if a server has results for
        // their steps.
        bool shown;
    };
    const Chart charts[] = {
        {"results.svg", ".svg", "Every server against its floor",
         "Each bar runs from the ×1 line (the server's floor) to the server's ratio: the round trip and the "
         "stream, new connections, the chat relays; below them the idle processor time and the memory per "
         "connection.",
         true},
        {"crowd.svg", "-crowd.svg", "The round trip against the idle crowd",
         "One client's round trip as idle connections are added: flat for every server that waits in the "
         "kernel, rising for one that visits every connection on every pass.",
         !servers_with(r, "crowd-").empty()},
        {"delivery.svg", "-delivery.svg", "Chat delivery against the clients",
         "The time one message takes to reach every client: a relay writes once per recipient, so every "
         "line rises; what tells the models apart is how steeply. The two relay floors are the grey lines.",
         !servers_with(r, "deliver-").empty()},
    };
    md.section("The charts");
    for (const Chart& c : charts)
        if (c.shown)
            md.para("![" + c.alt + "](" + (prefix.empty() ? c.file : prefix + c.docs) + ")\n\n" + c.read);
}

}  // namespace report
