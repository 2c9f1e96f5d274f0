// The parts of a diagram that its layout and its drawing share. The events
// are laid out in lanes and rows in diagram.cpp; the arrows between them
// are routed and labelled in diagram_arrows.cpp; diagram_svg.cpp draws it all.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "events/transcript.hpp"

namespace tour::diagram {

// The page's measures, in pixels. Five lanes and the column of what
// happened make about 1100: across A4 the smallest text prints near 7 points.
constexpr double margin = 16;
constexpr double time_width = 78;   // the column of times, on the left
constexpr double lane_width = 120;  // from one lane to the next
constexpr double text_width = 530;  // the column of what happened and of the notes, on the right
constexpr double line_height = 15;  // one line of text in a row
constexpr double row_padding = 5;   // above and below a row's text
constexpr size_t text_chars = 72;   // the column's text is wrapped at this many characters
constexpr int most_text_lines = 3;  // a longer text is cut
constexpr size_t most_run_lines = 8;  // a lane's plain calls in a row share one row, up to this many lines
constexpr auto run_time = std::chrono::milliseconds(3);  // if they came within this time of the first
constexpr double box_height = 20;                        // a lane's head box
constexpr double clearance = 3;                          // between an arrow and a box it passes
constexpr double mono_width = 7.25;  // one character of an arrow's label (12 px DejaVu Sans Mono)
constexpr double label_line = 14;    // one line of an arrow's label
constexpr auto shortest_bar = std::chrono::milliseconds(1);  // a call that waited less is a mark, not a bar

// Breaks text into lines of at most `most` characters, at spaces where it can,
// else after a '|' of a set of flags, whose names in capitals are too wide
// for the column when they stand on one line.
std::vector<std::string> wrap(const std::string& text, size_t most, int most_lines = 100);

// Half the width of the box that holds a lane's name.
double box_half(const std::string& label);

struct Lane {
    std::string label;
    bool client = false;
    double x = 0;
    int first = -1, last = -1;  // rows
    bool ends = false;          // it ended before the diagram does: at row `last`
};

// What one drawn thing draws at one row of one lane, and says in the column of text.
struct Item {
    Clock::time_point at;
    int lane;  // -1: a note
    enum Look { dot, tick, box, wait_begin, wait_end, loop, end, note } look;
    std::vector<std::string> lines;
    size_t fact;  // the drawn thing's number
};

struct Row {
    Clock::time_point at;
    std::map<int, std::vector<const Item*>> cells;  // by lane; -1: the note
    double y = 0, height = 0;
};

struct Point {
    double x, y;
};

struct Box {
    double x1, y1, x2, y2;
    bool overlaps(const Box& o) const { return x1 < o.x2 && o.x1 < x2 && y1 < o.y2 && o.y1 < y2; }
    bool holds(Point p, double r) const {
        const double cx = std::clamp(p.x, x1, x2), cy = std::clamp(p.y, y1, y2);
        return (cx - p.x) * (cx - p.x) + (cy - p.y) * (cy - p.y) < r * r;
    }
};

// An arrow as it is drawn: its path, from the point it starts from to the
// one it points at; its label's lines, centred at `label_at` (the first
// line's baseline), in the box `label_box`.
struct Arrow {
    std::string kind;  // "up", "down", "connect", "make", "wake", "signal"
    std::vector<Point> path;
    std::vector<std::string> label;
    Point label_at{};
    Box label_box{};
};

class Diagram {
public:
    Diagram(const Transcript& t, bool calls);
    std::string svg() const;

private:
    static std::string key(const Event& e) {
        return e.whose.client.empty() ? "t" + std::to_string(e.whose.tid) : "c" + e.whose.client;
    }
    int lane_of(const Event& e) const {
        const auto at = lane_index_.find(key(e));
        return at == lane_index_.end() ? -1 : at->second;
    }
    int lane_of_thread(pid_t tid) const {
        const auto at = lane_index_.find("t" + std::to_string(tid));
        return at == lane_index_.end() ? -1 : at->second;
    }
    // The drawn things, by number: each event that is drawn, each piece of a receive on its own.
    const Event& event(size_t i) const { return events_[drawn_[i].event]; }
    Clock::time_point at(size_t i) const { return at_of(event(i), drawn_[i].piece); }
    Clock::time_point until(size_t i) const { return until_of(event(i), drawn_[i].piece); }
    const std::string& bytes(size_t i) const { return *bytes_at(event(i), drawn_[i].piece); }
    template <class T>
    bool is(size_t i) const {
        return event(i).is<T>();
    }
    void add_transfer(size_t i);
    void add_wake(size_t i, int lane, std::set<std::pair<int, Clock::time_point>>& wakers);
    double x_of(int lane) const { return lanes_[static_cast<size_t>(lane)].x; }
    void make_lanes();
    void make_items();
    void make_rows();
    void add(Clock::time_point at, int lane, Item::Look look, const std::string& text, size_t drawn);
    int row_at(int lane, Clock::time_point at) const {  // the row of a lane's item at `at` exactly, or -1
        const auto found = row_of_.find({lane, at});
        return found == row_of_.end() ? -1 : found->second;
    }
    double anchor(int row) const { return rows_[static_cast<size_t>(row)].y + row_padding + 7; }
    bool plain(const Item& item) const;
    // The arrows: routed, then labelled clear of every arrow.
    std::vector<Arrow> arrows() const;
    std::vector<Point> route(Point from, Point to, double short_by) const;
    void place_labels(std::vector<Arrow>& arrows) const;
    std::string head(double& y) const;
    std::string lanes_and_arrows() const;
    std::string row_contents() const;

    const Transcript& t_;
    bool calls_;
    std::vector<Event> events_;                         // the visit's, resolved
    std::vector<Place> drawn_;                          // those drawn, and of a receive, each piece
    std::vector<std::pair<size_t, size_t>> transfers_;  // by drawn thing: from the write to the read
    std::vector<std::string> moved_;                    // each transfer's bytes
    std::set<size_t> paired_;
    std::map<size_t, const Event*> takes_;  // by a signal sent: the call that took it
    std::vector<Box> heads_;        // the lanes' head boxes
    std::vector<Point> dots_;       // where a dot is drawn
    std::vector<Lane> lanes_;
    std::map<std::string, int> lane_index_;
    std::vector<Item> items_;
    std::vector<Row> rows_;
    std::map<std::pair<int, Clock::time_point>, int> row_of_;
    std::map<size_t, int> fact_row_;                   // by drawn thing: the row of its (last) item
    std::set<std::pair<int, Clock::time_point>> met_;  // lanes and moments that a wake-up or signal meets
    double text_x_ = 0, width_ = 0, height_ = 0;
};

}  // namespace tour::diagram
