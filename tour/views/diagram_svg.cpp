// A diagram drawn: the title and legend, the lanes, the arrows with their
// labels, each row's marks and its text, in SVG.
#include <cstdio>

#include "views/diagram_parts.hpp"

namespace tour::diagram {

namespace {

// The stylesheet in svg() repeats these values as literals for the strokes and the byte labels,
// while the constants colour the arrowheads. Change both together, or an arrow's head and shaft
// will differ.
const char* const up_colour = "#1f5fbf";       // bytes from a client to a server
const char* const down_colour = "#b8342a";     // bytes from a server to a client
const char* const make_colour = "#2e7d4f";     // a new process or thread
const char* const wake_colour = "#7b3fa0";     // a wake-up
const char* const connect_colour = "#666666";  // a connection
const char* const signal_colour = "#c26a00";   // a signal sent

// Escapes text for element content and for attributes in double quotes. Control bytes, newline and
// tab included, become '?', since XML 1.0 forbids most of them.
std::string xml(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // The cast keeps UTF-8 intact: where char is signed, a byte such as 0xC3 is -61,
                // which would pass the test and turn into '?'.
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// `y` is the text's baseline, not its top. `text` is escaped here, so pass it raw: escaping it
// beforehand would show entities in the picture. `cls` and `anchor` go in as they are.
std::string text_at(double x, double y, const std::string& text, const std::string& cls,
                    const char* anchor = "start") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" class=\"" + cls + "\" text-anchor=\"" + anchor +
           "\">" + xml(text) + "</text>\n";
}

// `extra` is raw markup placed straight after the class attribute's closing quote, so it has to
// begin with a space, as the marker strings do.
std::string line_at(double x1, double y1, double x2, double y2, const std::string& cls,
                    const std::string& extra = "") {
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
           "\" class=\"" + cls + "\"" + extra + "/>\n";
}

// `style` is one or more complete attributes, quotes included, and is not escaped.
std::string rect_at(double x, double y, double w, double h, const std::string& style) {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" " + style + "/>\n";
}

// The end of a lane: two bars across it.
std::string end_mark(double x, double y) {
    return "<g class=\"end\">" + line_at(x - 9, y - 2, x + 9, y - 2, "tick") +
           line_at(x - 6, y + 2, x + 6, y + 2, "tick") + "</g>\n";
}

}  // namespace

// The title, what the picture shows, and the legend; `y` becomes where the rows begin.
std::string Diagram::head(double& y) const {
    std::string s;
    y = 30;
    s += text_at(margin, y, t_.name(), "title");
    // Allows about 8.6 pixels a character: at a width of 1100, (1100 - 32) / 8.6 cuts down to 124
    // characters a line. A larger .model font needs a larger divisor.
    for (const auto& l : wrap(t_.model(), static_cast<size_t>((width_ - 2 * margin) / 8.6))) {
        y += 20;
        s += text_at(margin, y, l, "model");
    }
    y += 20;
    s += text_at(
        margin, y,
        std::string(
            "Time runs down, one row per event, not to scale; times in seconds since the scene began.") +
            (calls_ ? " The calls are those the model is made of." : ""),
        "sub");
    y += 12;
    double x = margin;
    // Places one legend entry: `drawing` is made around its own origin and moved into place, with
    // its text 8 pixels past its width `w`. The entry's width is estimated, not measured: "a
    // wake-up" after a 34-pixel line needs 34 + 10 + 9 * 6.9 + 22 = 128.1.
    auto item = [&](const std::string& drawing, double w, const std::string& what) {
        const double need = w + 10 + static_cast<double>(width_of(what)) * 6.9 + 22;
        if (x + need > width_ - margin) x = margin, y += 22;
        s += "<g transform=\"translate(" + num(x) + "," + num(y + 12) + ")\">" + drawing + "</g>\n";
        s += text_at(x + w + 8, y + 16, what, "sub");
        x += need;
    };
    // `kind` is both the CSS class of the line and the id of its arrowhead marker, so it must be
    // one of the ids that svg() defines.
    auto line = [&](const std::string& kind) {
        return line_at(0, 0, 30, 0, kind, " marker-end=\"url(#" + kind + ")\"");
    };
    item(line("up"), 34, "bytes to a server, from the write to the read");
    item(line("down"), 34, "bytes to a client");
    item(line("connect"), 34, "a connection");
    item(line("make"), 34, "a new process or thread");
    const bool wakes =
        std::any_of(drawn_.begin(), drawn_.end(), [&](Place p) { return events_[p.event].is<Woke>(); });
    if (!takes_.empty()) item(line("signal"), 34, "a signal, from its sending to its taking");
    // With calls shown, the block below lists the wake-up whether or not one is drawn; testing
    // `!calls_` here keeps it from appearing twice.
    if (!calls_ && wakes) item(line("wake"), 34, "a wake-up");
    if (calls_) {
        item(line("wake"), 34, "a wake-up");
        item(line_at(6, 0, 20, 0, "tick"), 26, "a call");
        item(rect_at(9, -10, 8, 20, "class=\"wait\""), 26, "a call that waits, from its start to its return");
        item(rect_at(5, -7, 16, 14, "rx=\"3\" class=\"loop\""), 26, "a tight loop, summed up");
    }
    item("<circle cx=\"13\" cy=\"0\" r=\"3.5\" fill=\"#333\"/>", 26, "an event");
    // The same shape as end_mark(13, 0), bars from 4 to 22 and from 7 to 19, but without its
    // group. Keep the two in step.
    item(line_at(4, -2, 22, -2, "tick") + line_at(7, 2, 19, 2, "tick"), 26, "the end");
    item(rect_at(2, -9, 22, 18, "class=\"notebox\""), 26, "what it shows");
    // The last swatch, the note box, reaches down to y + 12 + 9 = y + 21, so 13 pixels stay free
    // under it.
    y += 34;
    return s;
}

// SVG paints in document order, so the arrows lie over the lanes, and svg() adds the rows' marks
// after both to cover the line ends.
std::string Diagram::lanes_and_arrows() const {
    std::string s;
    // Each lane down to its end, which is where it ended or, for one that
    // lasted as long as the scene, the bottom of the picture.
    for (const Lane& lane : lanes_) {
        // A lane without a row has first == -1, and anchor() would index rows_ far out of range
        // with it.
        if (lane.first < 0) continue;
        const double bottom = lane.ends ? anchor(lane.last) : height_ - margin - 4;
        s += line_at(lane.x, anchor(lane.first), lane.x, bottom, lane.client ? "client" : "lane");
        // Lanes that end are left out because row_contents() draws the bars for an Item::end; a
        // second mark here would double them.
        if (!lane.ends) s += end_mark(lane.x, bottom);
    }
    // Each arrow, its label after it: no other arrow runs through the label.
    for (const Arrow& a : arrows()) {
        const std::string marker = " marker-end=\"url(#" + a.kind + ")\"";
        if (a.path.size() == 2) {
            s += line_at(a.path[0].x, a.path[0].y, a.path[1].x, a.path[1].y, a.kind, marker);
        } else {
            std::string points;
            for (const Point& p : a.path) points += (points.empty() ? "" : " ") + num(p.x) + "," + num(p.y);
            // A polyline is filled black by default, so a bent arrow needs fill="none".
            s += "<polyline points=\"" + points + "\" class=\"" + a.kind + "\" fill=\"none\"" + marker +
                 "/>\n";
        }
        if (a.label.empty()) continue;
        // The stylesheet has text rules for bytes-up and bytes-down, so a label on another kind
        // needs a rule of its own. The halo is a white outline painted beneath the letters, which
        // keeps them readable across a lane.
        const std::string cls = "bytes-" + a.kind + " halo";
        if (a.label.size() == 1) {
            s += text_at(a.label_at.x, a.label_at.y, a.label[0], cls, "middle");
            continue;
        }
        s += "<text x=\"" + num(a.label_at.x) + "\" y=\"" + num(a.label_at.y) + "\" class=\"" + cls +
             "\" text-anchor=\"middle\">";
        // SVG text does not break lines itself. Setting x again centres each line, and dy counts
        // from the line before: with label_at.y at 100, three lines stand at 100, 114 and 128.
        for (size_t k = 0; k < a.label.size(); ++k)
            s += "<tspan x=\"" + num(a.label_at.x) + "\" dy=\"" + (k ? num(label_line) : "0") + "\">" +
                 xml(a.label[k]) + "</tspan>";
        s += "</text>\n";
    }
    return s;
}

std::string Diagram::row_contents() const {
    std::string s;
    for (size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        const double y = anchor(static_cast<int>(r));
        // `ty` is the next text baseline and runs on through all the row's cells, so texts of
        // several lanes stack instead of overlapping. For row.y = 100 the marks sit at 112 and the
        // first baseline at 116.
        double ty = row.y + row_padding + 11;
        // The map is ordered by lane, so a note (-1) comes first and the lanes follow by number.
        for (const auto& [lane_number, items] : row.cells) {
            if (lane_number < 0) {
                // The lines are counted first because the box must be painted before its text. Two
                // lines give a height of 2 * 15 + 10 = 40.
                size_t n = 0;
                for (const Item* item : items) n += item->lines.size();
                s += rect_at(text_x_ - 4, row.y + 3, text_width - 6,
                             static_cast<double>(n) * line_height + row_padding * 2, "class=\"notebox\"");
                for (const Item* item : items)
                    for (const auto& l : item->lines) {
                        s += text_at(text_x_ + 4, ty + 3, l, "note");
                        ty += line_height;
                    }
                continue;
            }
            const Lane& lane = lanes_[static_cast<size_t>(lane_number)];
            const double x = lane.x;
            for (const Item* item : items) {
                const Event& f = event(item->fact);
                switch (item->look) {
                    case Item::box: {
                        const double half = box_half(lane.label);
                        s += rect_at(x - half, y - 10, 2 * half, 20,
                                     std::string("rx=\"4\" class=\"") +
                                         (lane.client ? "clientbox" : "lanebox") + "\"");
                        s += text_at(x, y + 4.5, lane.label, "lanename", "middle");
                        break;
                    }
                    case Item::dot:
                        s +=
                            "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"3.5\" fill=\"#333\"/>\n";
                        break;
                    case Item::tick:
                        s += line_at(x - 7, y, x + 7, y, "tick");
                        break;
                    case Item::wait_end: {
                        // The whole bar is drawn from the row where the call returned, up to the
                        // row where it started, found by the event's exact start time. With
                        // anchors at 112 and 162 it runs from 115 to 162. If no row has that
                        // start, a 6-pixel stub is drawn; if both share a row, the height would be
                        // -3 and the minimum of 4 applies.
                        const int begin = row_at(lane_number, f.at);
                        const double top = begin >= 0 ? anchor(begin) + 3 : y - 6;
                        s += rect_at(x - 4, top, 8, std::max(4.0, y - top), "class=\"wait\"");
                        break;
                    }
                    case Item::loop:
                        s += rect_at(x - 8, y - 7, 16, 14, "rx=\"3\" class=\"loop\"");
                        break;
                    case Item::end:
                        s += end_mark(x, y);
                        break;
                    // Nothing to draw for a wait's start, as wait_end draws the bar, but the break
                    // leaves just the switch: the item's text is still written below.
                    case Item::wait_begin:
                    case Item::note:
                        break;
                }
                // The text in its column: the lane's name first, in bold.
                for (size_t k = 0; k < item->lines.size(); ++k) {
                    const std::string& l = item->lines[k];
                    // Splits at the first ": " of the first line: "a: b: c" gives "a:" in bold,
                    // then " b: c". A first line without one is written plain, and later lines are
                    // indented by 12.
                    const size_t colon = l.find(": ");
                    if (k == 0 && colon != std::string::npos)
                        s += "<text x=\"" + num(text_x_) + "\" y=\"" + num(ty) +
                             "\" class=\"label\"><tspan class=\"who\">" + xml(l.substr(0, colon + 1)) +
                             "</tspan>" + xml(l.substr(colon + 1)) + "</text>\n";
                    else
                        s += text_at(text_x_ + (k ? 12 : 0), ty, l, "label");
                    ty += line_height;
                }
            }
        }
    }
    return s;
}

std::string Diagram::svg() const {
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width_) + "\" height=\"" + num(height_) +
         "\" viewBox=\"0 0 " + num(width_) + " " + num(height_) +
         "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
    s += "<title>" + xml(t_.name() + ": " + t_.model()) + "</title>\n";
    s += R"(<style>
  .title { font-size: 22px; font-weight: bold; fill: #111; }
  .model { font-size: 15px; fill: #222; }
  .sub { font-size: 12.5px; fill: #333; }
  .label { font-size: 13px; fill: #111; }
  .who { font-weight: bold; }
  .lanename { font-size: 12.5px; font-weight: bold; fill: #111; }
  .time { font-size: 12px; fill: #555; font-family: DejaVu Sans Mono, monospace; }
  .note { font-size: 13px; fill: #4a3b00; font-style: italic; }
  .bytes-up { font-size: 12px; fill: #1f5fbf; font-family: DejaVu Sans Mono, monospace; }
  .bytes-down { font-size: 12px; fill: #b8342a; font-family: DejaVu Sans Mono, monospace; }
  .halo { paint-order: stroke; stroke: #fff; stroke-width: 4px; stroke-linejoin: round; }
  .lane { stroke: #8a8a8a; stroke-width: 2; }
  .client { stroke: #7fa7df; stroke-width: 2; }
  .up { stroke: #1f5fbf; stroke-width: 1.8; }
  .down { stroke: #b8342a; stroke-width: 1.8; }
  .make { stroke: #2e7d4f; stroke-width: 1.6; stroke-dasharray: 6 3; }
  .wake { stroke: #7b3fa0; stroke-width: 1.6; stroke-dasharray: 4 3; }
  .connect { stroke: #666; stroke-width: 1.4; stroke-dasharray: 2 3; }
  .signal { stroke: #c26a00; stroke-width: 1.6; stroke-dasharray: 8 2 2 2; }
  .tick { stroke: #111; stroke-width: 2.5; }
  .wait { fill: #f6d7a7; stroke: #c77d12; }
  .loop { fill: #ffe9a8; stroke: #a07800; }
  .notebox { fill: #fff8d6; stroke: #d8c46a; }
  .lanebox { fill: #e7f3ea; stroke: #555; }
  .clientbox { fill: #e3edfb; stroke: #555; }
</style>
<defs>
)";
    // A marker does not take its colour from the line that uses it, hence one marker for each
    // kind. refX 9 sets the path's end one unit short of the tip at 10, so the head slightly
    // overshoots and covers the line's blunt end.
    for (const auto& [id, colour] :
         std::vector<std::pair<std::string, const char*>>{{"up", up_colour},
                                                          {"down", down_colour},
                                                          {"make", make_colour},
                                                          {"wake", wake_colour},
                                                          {"connect", connect_colour},
                                                          {"signal", signal_colour}})
        s += "<marker id=\"" + id +
             "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
             "markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
             colour + "\"/></marker>\n";
    // The white background has to come before all other drawing, or it would hide it.
    s += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    double y = 0;
    // The `y` that comes back is not used: the rows already carry their own positions, and this
    // const method cannot move them. A taller head therefore needs matching row positions, or the
    // legend runs into the first row.
    s += head(y);
    // Every other row striped, so that a row's marks lead the eye to its text; the times.
    std::string last_time;
    for (size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        if (r % 2 == 1) s += rect_at(margin, row.y, width_ - 2 * margin, row.height, "fill=\"#f3f5f8\"");
        char label[32];
        std::snprintf(label, sizeof label, "%.4f s", seconds(row.at - t_.zero()));
        // Compares the printed text, not the time: 0.01231 and 0.01234 both give "0.0123 s", so
        // the second of two such neighbouring rows stays blank. The empty start value lets the
        // first row show its time.
        if (label != last_time)
            s += text_at(margin + time_width - 10, anchor(static_cast<int>(r)) + 4, label, "time", "end");
        last_time = label;
    }
    // The stripes and times are already down, so the lanes and arrows cover them, and the marks
    // and texts come last, on top.
    s += lanes_and_arrows();
    s += row_contents();
    s += "</svg>\n";
    return s;
}

}  // namespace tour::diagram
