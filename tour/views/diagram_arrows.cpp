// A diagram's arrows: each from the event that begins it to the one it
// points at, around the lanes' head boxes on its way; then each label of
// bytes beside its own arrow, where no arrow runs through it and it covers
// no other label, nor the points its arrow joins.
#include <algorithm>
#include <cmath>
#include <limits>

#include "views/diagram_parts.hpp"

namespace tour::diagram {

namespace {

// Whether the segment from a to b runs through the box (Liang-Barsky clipping).
bool crosses(Point a, Point b, const Box& box) {
    double t0 = 0, t1 = 1;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[] = {-dx, dx, -dy, dy};
    const double q[] = {a.x - box.x1, box.x2 - a.x, a.y - box.y1, box.y2 - a.y};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    return t1 - t0 > 1e-9;
}

double distance(Point a, Point b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

// From a point to the nearest point of a segment.
double distance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, length = dx * dx + dy * dy;
    const double t = length == 0 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length, 0.0, 1.0);
    return distance(p, {a.x + dx * t, a.y + dy * t});
}

// From a box to the nearest point of a path: none, if the path runs through it.
double distance(const Box& box, const std::vector<Point>& path) {
    double d = std::numeric_limits<double>::max();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Point a = path[i], b = path[i + 1];
        if (crosses(a, b, box)) return 0;
        for (const Point corner : {Point{box.x1, box.y1}, Point{box.x2, box.y1}, Point{box.x1, box.y2},
                                   Point{box.x2, box.y2}})
            d = std::min(d, distance(corner, a, b));
        for (const Point end : {a, b}) {
            const double cx = std::clamp(end.x, box.x1, box.x2), cy = std::clamp(end.y, box.y1, box.y2);
            d = std::min(d, distance(end, {cx, cy}));
        }
    }
    return d;
}

bool runs_through(const std::vector<Point>& path, const Box& box) {
    for (size_t i = 0; i + 1 < path.size(); ++i)
        if (crosses(path[i], path[i + 1], box)) return true;
    return false;
}

// The box of a label of these lines centred at x, the first line's baseline at y.
Box label_box(double x, double y, const std::vector<std::string>& lines) {
    size_t widest = 0;
    for (const auto& l : lines) widest = std::max(widest, width_of(l));
    const double half = static_cast<double>(widest) * mono_width / 2 + 2;
    return {x - half, y - 11, x + half, y + 5 + label_line * static_cast<double>(lines.size() - 1)};
}

}  // namespace

// From one point to another, stopping short of it; around any lane's head
// box on its way, above or below it, whichever is nearer its path.
std::vector<Point> Diagram::route(Point from, Point to, double short_by) const {
    to.x += to.x > from.x ? -short_by : to.x < from.x ? short_by : 0;
    std::vector<Point> path = {from};
    const double dir = to.x > from.x ? 1 : -1;
    for (int turns = 0; turns < 8 && to.x != from.x; ++turns) {
        const Point at = path.back();
        const Box* first = nullptr;
        double nearest = 0;
        for (const Box& box : heads_) {
            if (box.holds(from, 0.5) || box.holds(to, 0.5) || (at.x >= box.x1 && at.x <= box.x2) ||
                !crosses(at, to, box))
                continue;
            const double d = std::abs((dir > 0 ? box.x1 : box.x2) - at.x);
            if (!first || d < nearest) first = &box, nearest = d;
        }
        if (!first) break;
        const double cx = (first->x1 + first->x2) / 2;
        const double line_y = at.y + (to.y - at.y) * (cx - at.x) / (to.x - at.x);
        const bool above = line_y < (first->y1 + first->y2) / 2;
        const double y = above ? first->y1 - clearance : first->y2 + clearance;
        path.push_back({dir > 0 ? first->x1 - clearance : first->x2 + clearance, y});
        path.push_back({dir > 0 ? first->x2 + clearance : first->x1 - clearance, y});
    }
    path.push_back(to);
    return path;
}

std::vector<Arrow> Diagram::arrows() const {
    std::vector<Arrow> out;
    std::map<std::string, size_t> connects;
    for (size_t i = 0; i < drawn_.size(); ++i)
        if (const auto* c = event(i).as<Connected>()) connects[c->stream] = i;
    auto point = [&](int lane, int row) { return Point{x_of(lane), anchor(row)}; };
    auto add = [&](const std::string& kind, Point from, Point to, double short_by = 5) {
        out.push_back({kind, route(from, to, short_by), {}, {}, {}});
    };
    for (size_t i = 0; i < drawn_.size(); ++i) {
        const Event& f = event(i);
        const auto* accepted = f.as<Accepted>();
        const auto* begun = f.as<LaneBegun>();
        const auto* woke = f.as<Woke>();
        if (!fact_row_.count(i) && !woke) continue;
        if (accepted && connects.count(accepted->stream) && fact_row_.count(connects.at(accepted->stream))) {
            const size_t c = connects.at(accepted->stream);
            add("connect", point(lane_of(event(c)), fact_row_.at(c)), point(lane_of(f), fact_row_.at(i)));
        } else if (begun && begun->parent != 0 && lane_of_thread(begun->parent) >= 0) {
            const int r = fact_row_.at(i);
            const double half = box_half(lanes_[static_cast<size_t>(lane_of(f))].label);
            add("make", point(lane_of_thread(begun->parent), r), point(lane_of(f), r), half);
        } else if (woke) {
            const int from_lane = lane_of(f), to_lane = lane_of_thread(woke->woken);
            if (from_lane < 0 || to_lane < 0) continue;
            const int from = row_at(from_lane, f.at), to = row_at(to_lane, f.until);
            if (from >= 0 && to >= 0) add("wake", point(from_lane, from), point(to_lane, to));
        } else if (f.is<Signalled>() && takes_.count(i)) {
            const Event& take = *takes_.at(i);
            const int lane = lane_of(take);
            const int from = row_at(lane_of(f), f.at);
            int to = row_at(lane, take.until);
            if (to < 0) to = row_at(lane, take.at);
            if (lane >= 0 && from >= 0 && to >= 0) add("signal", point(lane_of(f), from), point(lane, to));
        }
    }
    // Each label whole: one too wide for the lanes goes over as many lines as it needs.
    const size_t most = static_cast<size_t>(std::max(8.0, (text_x_ - margin - time_width - 6) / mono_width));
    for (size_t t = 0; t < transfers_.size(); ++t) {
        const auto [from, to] = transfers_[t];
        if (!fact_row_.count(from) || !fact_row_.count(to)) continue;
        const Sent* sent = event(from).as<Sent>();
        add(sent && sent->upstream ? "up" : "down", point(lane_of(event(from)), fact_row_.at(from)),
            point(lane_of(event(to)), fact_row_.at(to)));
        out.back().label = wrap(show(moved_[t]), most);
    }
    place_labels(out);
    return out;
}

// Each label tried at places along its arrow's longest stretch, above and
// below it and to either side, and put at the one that costs least: any
// arrow through it, another label under it or the points its arrow joins
// covered cost most; then a head box or a dot covered; then how far it
// stands from its arrow and from the middle of the stretch.
void Diagram::place_labels(std::vector<Arrow>& arrows) const {
    const double left = margin + time_width - 8, right = text_x_ - 8;  // the lanes, not the columns of text
    const double top = rows_.empty() ? 0 : rows_.front().y, bottom = height_ - margin;
    std::vector<Box> placed;
    for (Arrow& a : arrows) {
        if (a.label.empty()) continue;
        const std::vector<Point>& path = a.path;
        size_t longest = 0;
        for (size_t i = 1; i + 1 < path.size(); ++i)
            if (distance(path[i], path[i + 1]) > distance(path[longest], path[longest + 1])) longest = i;
        const Point p = path[longest], q = path[longest + 1];
        const Box shape = label_box(0, 0, a.label);
        const double width = shape.x2 - shape.x1, height = shape.y2 - shape.y1;
        double best_cost = std::numeric_limits<double>::max();
        for (const double t : {0.5, 0.38, 0.62, 0.25, 0.75}) {
            const Point mid{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
            for (double dy = -60; dy <= 60 + height; dy += 3) {
                for (double sx = -width / 2 - 30; sx <= width / 2 + 30; sx += width / 8 + 1) {
                    const Point at{mid.x + sx, mid.y + dy};
                    const Box box = label_box(at.x, at.y, a.label);
                    const Box wide{box.x1 - 1.5, box.y1 - 1.5, box.x2 + 1.5, box.y2 + 1.5};
                    double cost = 0;
                    if (box.x1 < left || box.x2 > right || box.y1 < top || box.y2 > bottom) cost += 1e5;
                    for (const Arrow& other : arrows)
                        if (runs_through(other.path, wide)) cost += 1e4;
                    for (const Box& other : placed)
                        if (wide.overlaps(other)) cost += 1e4;
                    if (box.holds(path.front(), 5) || box.holds(path.back(), 6)) cost += 1e4;
                    for (const Box& head : heads_)
                        if (box.overlaps(head)) cost += 40;
                    for (const Point& dot : dots_)
                        if (box.holds(dot, 4)) cost += 30;
                    cost += 2 * distance(box, path) + 0.1 * distance(at, mid) + 8 * std::abs(t - 0.5);
                    if (cost < best_cost) {
                        best_cost = cost;
                        a.label_at = at;
                        a.label_box = box;
                    }
                }
            }
        }
        placed.push_back(a.label_box);
    }
}

}  // namespace tour::diagram
