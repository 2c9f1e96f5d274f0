// A diagram's layout as its SVG says it: the arrows with their paths and
// labels, the lanes' head boxes, the lanes, their end marks, the notes and
// the column's lines; and how often a text occurs in it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace suite_svg {

// The search resumes one character after each hit, so overlapping occurrences count too: "aa"
// occurs twice in "aaa".
inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The elements of a diagram that its layout is about, read from the SVG.
struct Rect {
    double x1, y1, x2, y2;
    // The comparisons are strict, so boxes that only share an edge do not overlap.
    bool overlaps(const Rect& o) const { return x1 < o.x2 && o.x1 < x2 && y1 < o.y2 && o.y1 < y2; }
    // The box is widened by r on each side and keeps its square corners, so a point off a corner
    // can count as near though it is farther than r from it.
    bool near(double x, double y, double r) const {
        return x > x1 - r && x < x2 + r && y > y1 - r && y < y2 + r;
    }
};
struct Arrow {
    std::string kind;
    std::vector<std::pair<double, double>> points;
    std::string label;  // a bytes arrow's
    // Stays all zeros until geometry() reads a text for this arrow.
    Rect label_box{};
};
struct Layout {
    std::vector<Arrow> arrows;
    std::vector<Rect> heads;                                          // the lanes' head boxes
    std::vector<std::pair<double, std::pair<double, double>>> lanes;  // x, from y to y
    std::vector<std::pair<double, double>> ends;                      // the end marks' middles
    std::vector<std::vector<std::string>> notes;                      // each box's lines
    std::vector<std::string> labels;                                  // the column's lines

    // Whether a head box stands centred on the lane at x, where it begins at y.
    bool headed(double x, double y) const {
        // The head's middle may be off by less than 0.5 across and less than 1 down.
        return std::any_of(heads.begin(), heads.end(), [&](const Rect& h) {
            return std::abs((h.x1 + h.x2) / 2 - x) < 0.5 && std::abs((h.y1 + h.y2) / 2 - y) < 1;
        });
    }
};

inline std::string attribute(const std::string& tag, const std::string& name) {
    // The leading space and the `="` make the name match whole: "x" finds neither "x1" nor the end
    // of "max". The 3 added below steps over the space, the equals sign and the opening quote.
    const size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
}
inline double number(const std::string& tag, const std::string& name) {
    // A missing attribute reads as 0, since atof gives 0 for an empty string.
    return std::atof(attribute(tag, name).c_str());
}
inline std::string unescaped(std::string s) {
    // "&amp;" must come last: "&amp;lt;" then ends as the text "&lt;", where an earlier turn would
    // let it become "<".
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
            s.replace(at, entity.size(), c);
    return s;
}
inline size_t characters(const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes (10xxxxxx) are passed over, so "→", three bytes long, counts as one
    // character.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

inline Layout geometry(const std::string& svg) {
    Layout p;
    bool in_note = false;
    // One pass in document order, which matters: a text is put down to the arrow or note box read
    // last before it.
    for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const size_t close = svg.find('>', at);
        const std::string tag = svg.substr(at, close - at + 1);
        const std::string cls = attribute(tag, "class");
        const bool arrow = tag.find("marker-end=\"url(#") != std::string::npos;  // the legend's at x 0
        if (tag.rfind("<rect", 0) == 0) {
            const Rect r{number(tag, "x"), number(tag, "y"), number(tag, "x") + number(tag, "width"),
                         number(tag, "y") + number(tag, "height")};
            if (cls == "lanebox" || cls == "clientbox") p.heads.push_back(r);
            // Any later rect that is not such a box ends the note, and note texts after it are
            // dropped.
            in_note = cls == "notebox" && r.y1 > 100;
            if (in_note) p.notes.emplace_back();
        } else if ((tag.rfind("<line", 0) == 0 || tag.rfind("<polyline", 0) == 0) && arrow &&
                   attribute(tag, "x1") != "0.0") {
            // x1 is compared as text; a tag without one yields "" and so still counts as an arrow.
            Arrow a;
            a.kind = cls;
            if (tag.rfind("<line", 0) == 0) {
                a.points = {{number(tag, "x1"), number(tag, "y1")}, {number(tag, "x2"), number(tag, "y2")}};
            } else {
                std::string pts = attribute(tag, "points");
                // "10,20 30,40" becomes "10 20 30 40", which the stream below reads as two points.
                for (char& c : pts) c = c == ',' ? ' ' : c;
                std::istringstream in(pts);
                for (double x, y; in >> x >> y;) a.points.push_back({x, y});
            }
            p.arrows.push_back(a);
        } else if (tag.rfind("<line", 0) == 0 && (cls == "lane" || cls == "client")) {
            p.lanes.push_back({number(tag, "x1"), {number(tag, "y1"), number(tag, "y2")}});
        } else if (tag == "<g class=\"end\">") {
            // The mark's place comes from the first line after the group opens: x1 95, x2 105 and
            // y1 300 give (100, 302).
            const size_t line = svg.find("<line", at);
            const std::string first = svg.substr(line, svg.find('>', line) - line);
            p.ends.push_back({(number(first, "x1") + number(first, "x2")) / 2, number(first, "y1") + 2});
        } else if (tag.rfind("<text", 0) == 0) {
            const size_t end = svg.find("</text>", close);
            std::string text = svg.substr(close + 1, end - close - 1);
            // Nested tags go before the entities are decoded, or a "<" that belongs to the text
            // would be taken for a tag.
            for (size_t t = text.find('<'); t != std::string::npos; t = text.find('<'))
                text.erase(t, text.find('>', t) - t + 1);
            text = unescaped(text);
            if (cls.rfind("bytes-", 0) == 0 && !p.arrows.empty()) {
                // The width is reckoned at 7.2 units a character, centred on x: ten characters at
                // x 200, y 50 give a box from 164 to 236 across and 41 to 53 down.
                const double half = static_cast<double>(characters(text)) * 7.2 / 2;
                p.arrows.back().label = text;
                p.arrows.back().label_box = {number(tag, "x") - half, number(tag, "y") - 9,
                                             number(tag, "x") + half, number(tag, "y") + 3};
            } else if (cls == "note" && in_note) {
                p.notes.back().push_back(text);
            } else if (cls == "label") {
                p.labels.push_back(text);
            }
        }
    }
    return p;
}

// Whether a segment runs through a box, more than touching it.
inline bool crosses(std::pair<double, double> a, std::pair<double, double> b, const Rect& r) {
    // Tests 99 points between the ends, not the ends themselves; on a segment 200 long they lie 2
    // apart. The half unit taken off each side below lets a segment run along an edge.
    for (int i = 1; i < 100; ++i) {
        const double t = i / 100.0;
        const double x = a.first + (b.first - a.first) * t, y = a.second + (b.second - a.second) * t;
        if (x > r.x1 + 0.5 && x < r.x2 - 0.5 && y > r.y1 + 0.5 && y < r.y2 - 0.5) return true;
    }
    return false;
}

}  // namespace suite_svg
