#include "views/diagram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace tour {

namespace {

// The page's measures, in pixels. Five lanes and the column of what
// happened make about 1100: across A4 the smallest text prints near 7 points.
constexpr double margin = 16;
constexpr double time_width = 78;   // the column of times, on the left
constexpr double lane_width = 120;  // from one lane to the next
constexpr double text_width = 530;  // the column of what happened and of the notes, on the right
constexpr double line_height = 15;  // one line of text in a row
constexpr double row_padding = 5;   // above and below a row's text
constexpr size_t text_chars = 72;   // the column's text is wrapped at this many characters
constexpr size_t bytes_chars = 24;  // an arrow's bytes are cut at this many
constexpr int most_text_lines = 3;  // a longer text is cut
constexpr size_t most_run_lines = 8;  // a lane's plain calls in a row share one row, up to this many lines
constexpr auto run_time = std::chrono::milliseconds(3);  // if they came within this time of the first
constexpr double box_height = 20;                        // a lane's head box
constexpr double clearance = 3;                          // between an arrow and a box it passes
constexpr double mono_width = 7.25;  // one character of an arrow's label (12 px DejaVu Sans Mono)
constexpr auto shortest_bar = std::chrono::milliseconds(1);  // a call that waited less is a mark, not a bar

const char* const up_colour = "#1f5fbf";       // bytes from a client to a server
const char* const down_colour = "#b8342a";     // bytes from a server to a client
const char* const make_colour = "#2e7d4f";     // a new process or thread
const char* const wake_colour = "#7b3fa0";     // a wake-up
const char* const connect_colour = "#666666";  // a connection
const char* const signal_colour = "#c26a00";   // a signal sent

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

std::string cut(const std::string& s, size_t most) {
    if (width_of(s) <= most) return s;
    return s.substr(0, bytes_for(s, most - 1)) + "…";
}

// Breaks text into lines of at most `most` characters, at spaces where it can,
// else after a '|' of a set of flags, whose names in capitals are too wide
// for the column when they stand on one line.
std::vector<std::string> wrap(const std::string& text, size_t most, int most_lines = 100) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (!rest.empty()) {
        if (static_cast<int>(lines.size()) == most_lines - 1) {
            lines.push_back(cut(rest, most));
            break;
        }
        if (width_of(rest) <= most) {
            lines.push_back(rest);
            break;
        }
        size_t end = bytes_for(rest, most);
        const size_t space = rest.rfind(' ', end);
        const size_t bar = rest.rfind('|', end - 1);
        if (space != std::string::npos && space > end / 3)
            end = space;
        else if (bar != std::string::npos && bar > end / 3)
            end = bar + 1;
        lines.push_back(rest.substr(0, end));
        rest = rest.substr(end);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    return lines;
}

// Half the width of the box that holds a lane's name.
double box_half(const std::string& label) {
    return static_cast<double>(width_of(label)) * 4 + 7;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Lane {
    std::string label;
    bool client = false;
    double x = 0;
    int first = -1, last = -1;  // rows
    bool ends = false;          // it ended before the diagram does: at row `last`
};

// What one fact draws at one row of one lane, and says in the column of text.
struct Item {
    Clock::time_point at;
    int lane;  // -1: a note
    enum Look { dot, tick, box, wait_begin, wait_end, loop, end, note } look;
    std::vector<std::string> lines;
    size_t fact;
};

struct Row {
    Clock::time_point at;
    std::map<int, std::vector<const Item*>> cells;  // by lane; -1: the note
    double y = 0, height = 0;
};

std::string text_at(double x, double y, const std::string& text, const std::string& cls,
                    const char* anchor = "start") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" class=\"" + cls + "\" text-anchor=\"" + anchor +
           "\">" + xml(text) + "</text>\n";
}

std::string line_at(double x1, double y1, double x2, double y2, const std::string& cls,
                    const std::string& extra = "") {
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
           "\" class=\"" + cls + "\"" + extra + "/>\n";
}

std::string rect_at(double x, double y, double w, double h, const std::string& style) {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" " + style + "/>\n";
}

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

// The box of an arrow's label centred at x with its baseline at y.
Box label_box(double x, double y, const std::string& label) {
    const double half = static_cast<double>(width_of(label)) * mono_width / 2 + 2;
    return {x - half, y - 11, x + half, y + 5};
}

class Diagram {
public:
    Diagram(const Transcript& t, bool calls) : t_(t), calls_(calls) {
        std::set<pid_t> traced;
        std::vector<Fact> calls_made;
        Transcript::Resolved resolved = t.resolved();
        std::vector<size_t> origin;  // by fact drawn: its place among the visit's facts
        for (size_t i = 0; i < resolved.facts.size(); ++i) {
            Fact& f = resolved.facts[i];
            if (f.kind == Fact::call) {
                calls_made.push_back(std::move(f));
                continue;
            }
            if (!calls && f.kind == Fact::mark) continue;
            // What a traced process wrote is a call of it, with the calls.
            if (calls && f.kind == Fact::printed && !f.name.empty()) continue;
            if (f.kind == Fact::lane_begun && f.parent == 0) traced.insert(f.pid);
            facts_.push_back(std::move(f));
            origin.push_back(i);
        }
        // The tour's copy of what a traced program printed gives way to the
        // trace's, which says which process or thread wrote it.
        std::vector<Fact> kept;
        std::map<size_t, size_t> place;  // by place among the visit's facts: the drawn fact's
        for (size_t i = 0; i < facts_.size(); ++i)
            if (!(facts_[i].kind == Fact::printed && facts_[i].name.empty() && traced.count(facts_[i].pid))) {
                place[origin[i]] = kept.size();
                kept.push_back(facts_[i]);
            }
        facts_ = std::move(kept);
        // Each signal sent, to the call of its process that took it from the
        // queue, which returns the signal's number.
        std::set<size_t> taken;
        for (size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].kind != Fact::signalled) continue;
            for (size_t c = 0; c < calls_made.size(); ++c) {
                const Fact& call = calls_made[c];
                const bool waits_for_signals =
                    call.name == "rt_sigtimedwait" || call.name == "rt_sigwaitinfo";
                if (waits_for_signals && call.pid == facts_[i].pid && call.until >= facts_[i].at &&
                    !taken.count(c) && call.result == facts_[i].result) {
                    taken.insert(c);
                    takes_[i] = call;
                    break;
                }
            }
        }
        // Bytes move only between facts that are drawn.
        for (const auto& tr : resolved.transfers)
            if (place.count(tr.from) && place.count(tr.to))
                transfers_.push_back({place[tr.from], place[tr.to], tr.bytes});
        for (const auto& tr : transfers_) paired_.insert(tr.from), paired_.insert(tr.to);
        make_lanes();
        make_items();
        make_rows();
    }

    std::string svg() const;

private:
    static std::string key(const Fact& f) {
        return f.client.empty() ? "t" + std::to_string(f.tid) : "c" + f.client;
    }
    int lane_of(const Fact& f) const {
        const auto at = lane_index_.find(key(f));
        return at == lane_index_.end() ? -1 : at->second;
    }
    int lane_of_thread(pid_t tid) const {
        Fact f;
        f.tid = tid;
        return lane_of(f);
    }
    double x_of(int lane) const { return lanes_[static_cast<size_t>(lane)].x; }
    void make_lanes();
    void make_items();
    void make_rows();
    void add(Clock::time_point at, int lane, Item::Look look, const std::string& text, size_t fact);
    int row_at(int lane, Clock::time_point at) const {  // the row of a lane's item at `at` exactly, or -1
        const auto found = row_of_.find({lane, at});
        return found == row_of_.end() ? -1 : found->second;
    }
    double anchor(int row) const { return rows_[static_cast<size_t>(row)].y + row_padding + 7; }
    bool plain(const Item& item) const;
    std::string arrow(Point from, Point to, const std::string& kind, const std::string& label,
                      std::vector<Box>& labels, double short_by = 5) const;
    std::string head(double& y) const;
    std::string lanes_and_arrows() const;
    std::string row_contents() const;

    const Transcript& t_;
    bool calls_;
    std::vector<Fact> facts_;
    std::vector<Transfer> transfers_;
    std::set<size_t> paired_;
    std::map<size_t, Fact> takes_;  // by a signal sent: the call that took it
    std::vector<Box> heads_;        // the lanes' head boxes
    std::vector<Point> dots_;       // where a dot is drawn
    std::vector<Lane> lanes_;
    std::map<std::string, int> lane_index_;
    std::vector<Item> items_;
    std::vector<Row> rows_;
    std::map<std::pair<int, Clock::time_point>, int> row_of_;
    std::map<size_t, int> fact_row_;  // by fact: the row of its (last) item
    std::set<std::pair<int, Clock::time_point>> met_;  // lanes and moments that a wake-up or signal meets
    double text_x_ = 0, width_ = 0, height_ = 0;
};

void Diagram::make_lanes() {
    // Clients by when they connected, the programs' processes and threads by when they began.
    std::vector<std::pair<Clock::time_point, std::string>> clients, programs;
    std::map<std::string, std::string> labels;
    for (const auto& f : facts_) {
        if (f.kind == Fact::aside || f.kind == Fact::woke) continue;
        const std::string k = key(f);
        if (f.kind == Fact::lane_begun || !labels.count(k)) labels[k] = f.who;
        auto& v = f.client.empty() ? programs : clients;
        auto at = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.second == k; });
        if (at == v.end())
            v.push_back({f.at, k});
        else
            at->first = std::min(at->first, f.at);
    }
    for (auto* v : {&clients, &programs})
        std::stable_sort(v->begin(), v->end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    // Half the clients left of the programs, the others right of them; a
    // client that passes connections on (the tour's relay) between the
    // first program and the others.
    std::set<std::string> relays;
    std::map<std::string, pid_t> process;
    for (const auto& f : facts_) {
        if (f.kind == Fact::accepted && !f.client.empty()) relays.insert(key(f));
        if (f.client.empty()) process[key(f)] = f.pid;
    }
    std::vector<std::string> ends;
    for (const auto& c : clients)
        if (!relays.count(c.second)) ends.push_back(c.second);
    const size_t left = (ends.size() + 1) / 2;
    std::vector<std::pair<std::string, bool>> order;
    for (size_t i = 0; i < left; ++i) order.push_back({ends[i], true});
    bool relayed = relays.empty();
    for (const auto& p : programs) {
        if (!relayed && process[p.second] != process[programs.front().second]) {
            for (const auto& r : relays) order.push_back({r, true});
            relayed = true;
        }
        order.push_back({p.second, false});
    }
    if (!relayed)
        for (const auto& r : relays) order.push_back({r, true});
    for (size_t i = left; i < ends.size(); ++i) order.push_back({ends[i], true});
    for (size_t i = 0; i < order.size(); ++i) {
        Lane lane;
        lane.label = labels[order[i].first];
        lane.client = order[i].second;
        lane.x = margin + time_width + lane_width * (static_cast<double>(i) + 0.5);
        lane_index_[order[i].first] = static_cast<int>(i);
        lanes_.push_back(lane);
    }
    text_x_ = margin + time_width + lane_width * static_cast<double>(lanes_.size()) + 10;
    for (const Lane& lane : lanes_) text_x_ = std::max(text_x_, lane.x + box_half(lane.label) + 12);
    width_ = std::max(text_x_ + text_width + margin, 860.0);
}

void Diagram::add(Clock::time_point at, int lane, Item::Look look, const std::string& text, size_t fact) {
    Item item{at, lane, look, {}, fact};
    if (look == Item::note)
        item.lines = wrap(text, text_chars - 2);
    else if (!text.empty())
        item.lines = wrap(lanes_[static_cast<size_t>(lane)].label + ": " + text, text_chars, most_text_lines);
    items_.push_back(std::move(item));
}

void Diagram::make_items() {
    std::set<pid_t> ended_programs;
    for (const auto& f : facts_)
        if (f.kind == Fact::ended) ended_programs.insert(f.pid);
    std::set<std::pair<int, Clock::time_point>> wakers;
    for (size_t i = 0; i < facts_.size(); ++i) {
        const Fact& f = facts_[i];
        const int lane = lane_of(f);
        if (lane < 0 && f.kind != Fact::aside) continue;
        switch (f.kind) {
            case Fact::started:
                add(f.at, lane, Item::box, f.text, i);
                break;
            case Fact::lane_begun:
                if (f.parent != 0) add(f.at, lane, Item::box, f.text, i);  // a program's own start is drawn
                break;
            case Fact::lane_ended:
                // A program's process ends where the tour saw it end.
                // With the calls, the exit call or the trace's line of the
                // signal that killed it says how.
                if (!(f.tid == f.pid && ended_programs.count(f.pid)))
                    add(f.at, lane, Item::end,
                        calls_ && (f.name == "exit" || f.name == "exit_group" ||
                                   f.text.rfind("killed by ", 0) == 0)
                            ? ""
                            : f.text,
                        i);
                break;
            case Fact::ended:
                add(f.at, lane, Item::end, f.text, i);
                break;
            case Fact::printed:
                add(f.at, lane, Item::dot, f.name.empty() ? f.text : "prints " + show(f.bytes), i);
                break;
            case Fact::connected:
                if (!f.client.empty())
                    add(f.at, lane, Item::dot, f.text, i);
                else
                    add(f.until, lane, Item::dot, calls_ ? "" : "connects", i);
                break;
            case Fact::accepted:
                add(f.until, lane, Item::dot,
                    !f.client.empty()    ? f.text
                    : !f.moved_by.empty() ? "the kernel accepts a connection, " + f.text
                    : calls_             ? ""
                                         : "accepts a connection",
                    i);
                break;
            case Fact::sent:
            case Fact::received: {
                const bool client = !f.client.empty();
                std::string text;
                if (f.bytes.empty())
                    text = client ? f.text : calls_ ? "" : "reads the end of the stream";
                else if (!paired_.count(i))
                    text = client || !calls_ ? (f.kind == Fact::sent ? "sends " : "receives ") +
                                                   block(f.bytes) + " (the other end not traced)"
                                             : "";
                else if (client)
                    text = (f.kind == Fact::sent ? "sends " : "receives ") + block(f.bytes);
                else if (!f.moved_by.empty())  // the kernel's, for a program on io_uring
                    text = (f.kind == Fact::sent ? "the kernel sends " : "the kernel receives ") +
                           block(f.bytes) + ", " + f.text;
                else if (!calls_)
                    text = (f.kind == Fact::sent ? "writes " : "reads ") + block(f.bytes);
                add(f.kind == Fact::sent ? f.at : f.until, lane, Item::dot, text, i);
                break;
            }
            case Fact::closed:
                add(f.at, lane, f.text == "closes" ? Item::end : Item::dot, f.text, i);
                break;
            case Fact::mark:
                if (f.count > 1) {
                    add(f.at, lane, Item::loop, f.text, i);  // where the text shows it, at its start
                } else if (f.waits && f.until - f.at >= shortest_bar) {
                    add(f.at, lane, Item::wait_begin, "", i);
                    add(f.until, lane, Item::wait_end, f.text, i);
                } else {
                    add(f.waits ? f.until : f.at, lane, Item::tick, f.text, i);
                }
                break;
            case Fact::aside:
                add(f.at, -1, Item::note, f.text, i);
                break;
            case Fact::signalled: {
                add(f.at, lane, Item::dot, f.text, i);
                const auto take = takes_.find(i);
                if (!calls_ && take != takes_.end() && lane_of(take->second) >= 0)
                    add(take->second.until, lane_of(take->second), Item::dot,
                        "takes " + f.name + " from its queue, sent by " + f.who, i);
                break;
            }
            case Fact::woke:
                // Without the calls, what the wake-up did, at both ends.
                if (!calls_ && lane_of_thread(f.parent) >= 0) {
                    const size_t on = f.text.find(" on "), result = f.text.rfind(" →");
                    const std::string word =
                        on == std::string::npos
                            ? ""
                            : f.text.substr(
                                  on + 4, result == std::string::npos ? std::string::npos : result - on - 4);
                    size_t woken = 0;  // by this one wake
                    for (const auto& other : facts_)
                        woken += other.kind == Fact::woke && other.tid == f.tid && other.at == f.at;
                    if (wakers.insert({lane, f.at}).second)
                        add(f.at, lane, Item::dot,
                            "wakes " + std::to_string(woken) +
                                (woken == 1 ? " thread that waits" : " threads that wait") +
                                (word.empty() ? "" : " on " + word),
                            i);
                    add(f.until, lane_of_thread(f.parent), Item::dot,
                        "woken by " + lanes_[static_cast<size_t>(lane)].label +
                            (word.empty() ? "" : ": its wait on " + word + " ends"),
                        i);
                }
                break;
            case Fact::call:
                break;
        }
    }
    // A lane's head comes before anything drawn on it: a program's first
    // calls may come before the tour saw it start.
    std::map<int, Clock::time_point> first;
    for (const Item& item : items_)
        if (item.lane >= 0 && (!first.count(item.lane) || item.at < first[item.lane]))
            first[item.lane] = item.at;
    for (Item& item : items_)
        if (item.look == Item::box) item.at = std::min(item.at, first[item.lane]);
    // A lane's start and its first call may fall on one moment: the start comes first.
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.look == Item::box && b.look != Item::box;
    });
    // A client's lane begins with its name.
    std::set<int> begun;
    for (Item& item : items_)
        if (item.lane >= 0 && begun.insert(item.lane).second &&
            lanes_[static_cast<size_t>(item.lane)].client && item.look == Item::dot)
            item.look = Item::box;
}

// Where an arrow begins or ends: the facts it is drawn from, and the rows of
// lanes it meets at a moment.
bool Diagram::plain(const Item& item) const {
    if (item.look != Item::tick && item.look != Item::dot) return false;
    const Fact& f = facts_[item.fact];
    if (paired_.count(item.fact) || f.kind == Fact::accepted || f.kind == Fact::connected ||
        f.kind == Fact::woke || f.kind == Fact::signalled)
        return false;
    return !met_.count({item.lane, item.at});
}

void Diagram::make_rows() {
    // The moments at which a wake-up or a signal meets a lane.
    for (const auto& f : facts_) {
        if (f.kind == Fact::woke && lane_of(f) >= 0 && lane_of_thread(f.parent) >= 0) {
            met_.insert({lane_of(f), f.at});
            met_.insert({lane_of_thread(f.parent), f.until});
        }
    }
    for (const auto& [i, take] : takes_) {
        met_.insert({lane_of(take), take.at});
        met_.insert({lane_of(take), take.until});
    }
    for (const Item& item : items_) {
        // Items of one moment share a row, one lane's merged into one cell; a
        // wait begins on the row before it, where the lane's last call was;
        // a note has a row of its own, and the one that goes on from it
        // (after a comma or a semicolon) shares its box. A lane's plain calls
        // and events, one after another with nothing else between them and
        // no arrow, share a row too, each a line of its own.
        Row* row = rows_.empty() ? nullptr : &rows_.back();
        const bool note_row = row && row->cells.count(-1);
        const auto goes_on = [&] {
            const Item* last = row->cells.at(-1).back();
            const std::string& text = facts_[last->fact].text;
            return !text.empty() && std::string(",;:").find(text.back()) != std::string::npos;
        };
        const auto run = [&] {
            if (row->cells.size() != 1 || row->cells.begin()->first != item.lane || !plain(item) ||
                item.at - row->at > run_time)
                return false;
            size_t lines = item.lines.size();
            for (const Item* other : row->cells.begin()->second) {
                if (!plain(*other)) return false;
                lines += other->lines.size();
            }
            return lines <= most_run_lines;
        };
        const bool join = row && (item.look == Item::wait_begin ||
                                  (!note_row && item.look != Item::note && (row->at == item.at || run())) ||
                                  (note_row && item.look == Item::note && goes_on()));
        if (!join) {
            rows_.push_back({item.at, {}});
            row = &rows_.back();
        }
        row->cells[item.lane].push_back(&item);
        const int r = static_cast<int>(rows_.size()) - 1;
        row_of_[{item.lane, item.at}] = r;
        fact_row_[item.fact] = r;
        if (item.lane >= 0) {
            Lane& lane = lanes_[static_cast<size_t>(item.lane)];
            if (lane.first < 0) lane.first = r;
            if (!lane.ends) lane.last = r;
            if (item.look == Item::end) lane.ends = true;
        }
    }
    double y = 0;
    head(y);  // for where the rows begin, below the title and the legend
    for (auto& row : rows_) {
        size_t lines = 1;
        size_t all = 0;
        for (const auto& [lane, items] : row.cells)
            for (const Item* item : items) all += item->lines.size();
        lines = std::max(lines, all);
        row.y = y;
        row.height =
            row_padding * 2 + line_height * static_cast<double>(lines) + (row.cells.count(-1) ? 6 : 0);
        y += row.height;
    }
    height_ = y + margin;
    // What the arrows and their labels keep clear of.
    for (size_t r = 0; r < rows_.size(); ++r)
        for (const auto& [lane, items] : rows_[r].cells)
            for (const Item* item : items) {
                if (lane < 0) continue;
                const double x = x_of(lane), y = anchor(static_cast<int>(r));
                if (item->look == Item::box) {
                    const double half = box_half(lanes_[static_cast<size_t>(lane)].label);
                    heads_.push_back({x - half, y - box_height / 2, x + half, y + box_height / 2});
                }
                if (item->look == Item::dot) dots_.push_back({x, y});
            }
}

// The title, what the picture shows, and the legend; `y` becomes where the rows begin.
std::string Diagram::head(double& y) const {
    std::string s;
    y = 30;
    s += text_at(margin, y, t_.name(), "title");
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
    auto item = [&](const std::string& drawing, double w, const std::string& what) {
        const double need = w + 10 + static_cast<double>(width_of(what)) * 6.9 + 22;
        if (x + need > width_ - margin) x = margin, y += 22;
        s += "<g transform=\"translate(" + num(x) + "," + num(y + 12) + ")\">" + drawing + "</g>\n";
        s += text_at(x + w + 8, y + 16, what, "sub");
        x += need;
    };
    auto line = [&](const std::string& kind) {
        return line_at(0, 0, 30, 0, kind, " marker-end=\"url(#" + kind + ")\"");
    };
    item(line("up"), 34, "bytes to a server, from the write to the read");
    item(line("down"), 34, "bytes to a client");
    item(line("connect"), 34, "a connection");
    item(line("make"), 34, "a new process or thread");
    const auto drawn = [&](Fact::Kind kind) {
        return std::any_of(facts_.begin(), facts_.end(), [&](const Fact& f) { return f.kind == kind; });
    };
    if (!takes_.empty()) item(line("signal"), 34, "a signal, from its sending to its taking");
    if (!calls_ && drawn(Fact::woke)) item(line("wake"), 34, "a wake-up");
    if (calls_) {
        item(line("wake"), 34, "a wake-up");
        item(line_at(6, 0, 20, 0, "tick"), 26, "a call");
        item(rect_at(9, -10, 8, 20, "class=\"wait\""), 26, "a call that waits, from its start to its return");
        item(rect_at(5, -7, 16, 14, "rx=\"3\" class=\"loop\""), 26, "a tight loop, summed up");
    }
    item("<circle cx=\"13\" cy=\"0\" r=\"3.5\" fill=\"#333\"/>", 26, "an event");
    item(line_at(4, -2, 22, -2, "tick") + line_at(7, 2, 19, 2, "tick"), 26, "the end");
    item(rect_at(2, -9, 22, 18, "class=\"notebox\""), 26, "what it shows");
    y += 34;
    return s;
}

// The end of a lane: two bars across it.
std::string end_mark(double x, double y) {
    return "<g class=\"end\">" + line_at(x - 9, y - 2, x + 9, y - 2, "tick") +
           line_at(x - 6, y + 2, x + 6, y + 2, "tick") + "</g>\n";
}

// An arrow from one point to another, stopping short of it; around any
// lane's head box on its way, above or below it, whichever is nearer its
// path; its label where it covers neither the point it starts from nor
// another arrow's label, nor, where it can, a dot or a head box.
std::string Diagram::arrow(Point from, Point to, const std::string& kind, const std::string& label,
                           std::vector<Box>& labels, double short_by) const {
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
    std::string s;
    const std::string marker = " marker-end=\"url(#" + kind + ")\"";
    if (path.size() == 2) {
        s = line_at(from.x, from.y, to.x, to.y, kind, marker);
    } else {
        std::string points;
        for (const Point& p : path) points += (points.empty() ? "" : " ") + num(p.x) + "," + num(p.y);
        s = "<polyline points=\"" + points + "\" class=\"" + kind + "\" fill=\"none\"" + marker + "/>\n";
    }
    if (label.empty()) return s;
    // Places along the path, the middle of its longest stretch first, then
    // others; the label just above the line, or a little higher, or below.
    size_t longest = 0;
    for (size_t i = 1; i + 1 < path.size(); ++i)
        if (std::hypot(path[i + 1].x - path[i].x, path[i + 1].y - path[i].y) >
            std::hypot(path[longest + 1].x - path[longest].x, path[longest + 1].y - path[longest].y))
            longest = i;
    const Point a = path[longest], b = path[longest + 1];
    std::vector<Point> places;
    for (const double t : {0.5, 0.62, 0.38, 0.75, 0.25, 0.88})
        for (const double dy : {-4.0, -9.0, 15.0})
            places.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t + dy});
    // Past the point it starts from, for an arrow shorter than its label.
    const double half = label_box(0, 0, label).x2;
    for (double lift = 0; lift < 120; lift += 14)
        places.push_back({from.x + dir * (half + 6), from.y - 4 - lift});
    const Point* best = nullptr;
    int best_cost = 0;
    for (const Point& p : places) {
        const Box box = label_box(p.x, p.y, label);
        if (box.holds(from, 5)) continue;
        int cost = 0;
        for (const Box& other : labels) cost += box.overlaps(other) ? 100 : 0;
        for (const Point& dot : dots_) cost += box.holds(dot, 4) ? 3 : 0;
        for (const Box& head : heads_) cost += box.overlaps(head) ? 3 : 0;
        if (!best || cost < best_cost) best = &p, best_cost = cost;
        if (cost == 0) break;
    }
    labels.push_back(label_box(best->x, best->y, label));
    return s + text_at(best->x, best->y, label, "bytes-" + kind + " halo", "middle");
}

std::string Diagram::lanes_and_arrows() const {
    std::string s;
    // Each lane down to its end, which is where it ended or, for one that
    // lasted as long as the scene, the bottom of the picture.
    for (const Lane& lane : lanes_) {
        if (lane.first < 0) continue;
        const double bottom = lane.ends ? anchor(lane.last) : height_ - margin - 4;
        s += line_at(lane.x, anchor(lane.first), lane.x, bottom, lane.client ? "client" : "lane");
        if (!lane.ends) s += end_mark(lane.x, bottom);
    }
    std::vector<Box> labels;
    std::map<std::string, size_t> connects;
    for (size_t i = 0; i < facts_.size(); ++i)
        if (facts_[i].kind == Fact::connected) connects[facts_[i].stream] = i;
    auto point = [&](int lane, int row) { return Point{x_of(lane), anchor(row)}; };
    for (size_t i = 0; i < facts_.size(); ++i) {
        const Fact& f = facts_[i];
        if (!fact_row_.count(i) && f.kind != Fact::woke) continue;
        if (f.kind == Fact::accepted && connects.count(f.stream) && fact_row_.count(connects.at(f.stream))) {
            const size_t c = connects.at(f.stream);
            s += arrow(point(lane_of(facts_[c]), fact_row_.at(c)), point(lane_of(f), fact_row_.at(i)),
                       "connect", "", labels);
        } else if (f.kind == Fact::lane_begun && f.parent != 0 && lane_of_thread(f.parent) >= 0) {
            const int r = fact_row_.at(i);
            const double half = box_half(lanes_[static_cast<size_t>(lane_of(f))].label);
            s += arrow(point(lane_of_thread(f.parent), r), point(lane_of(f), r), "make", "", labels, half);
        } else if (f.kind == Fact::woke) {
            const int from_lane = lane_of(f), to_lane = lane_of_thread(f.parent);
            if (from_lane < 0 || to_lane < 0) continue;
            const int from = row_at(from_lane, f.at), to = row_at(to_lane, f.until);
            if (from >= 0 && to >= 0)
                s += arrow(point(from_lane, from), point(to_lane, to), "wake", "", labels);
        } else if (f.kind == Fact::signalled && takes_.count(i)) {
            const Fact& take = takes_.at(i);
            const int lane = lane_of(take);
            const int from = row_at(lane_of(f), f.at);
            int to = row_at(lane, take.until);
            if (to < 0) to = row_at(lane, take.at);
            if (lane >= 0 && from >= 0 && to >= 0)
                s += arrow(point(lane_of(f), from), point(lane, to), "signal", "", labels);
        }
    }
    for (const auto& tr : transfers_) {
        const Fact& from = facts_[tr.from];
        const Fact& to = facts_[tr.to];
        if (!fact_row_.count(tr.from) || !fact_row_.count(tr.to)) continue;
        s += arrow(point(lane_of(from), fact_row_.at(tr.from)), point(lane_of(to), fact_row_.at(tr.to)),
                   from.upstream ? "up" : "down", cut(show(tr.bytes), bytes_chars), labels);
    }
    return s;
}

std::string Diagram::row_contents() const {
    std::string s;
    for (size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        const double y = anchor(static_cast<int>(r));
        double ty = row.y + row_padding + 11;
        for (const auto& [lane_number, items] : row.cells) {
            if (lane_number < 0) {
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
                const Fact& f = facts_[item->fact];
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
                    case Item::wait_begin:
                    case Item::note:
                        break;
                }
                // The text in its column: the lane's name first, in bold.
                for (size_t k = 0; k < item->lines.size(); ++k) {
                    const std::string& l = item->lines[k];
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
    s += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    double y = 0;
    s += head(y);
    // Every other row striped, so that a row's marks lead the eye to its text; the times.
    std::string last_time;
    for (size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        if (r % 2 == 1) s += rect_at(margin, row.y, width_ - 2 * margin, row.height, "fill=\"#f3f5f8\"");
        char label[32];
        std::snprintf(label, sizeof label, "%.4f s", seconds(row.at - t_.zero()));
        if (label != last_time)
            s += text_at(margin + time_width - 10, anchor(static_cast<int>(r)) + 4, label, "time", "end");
        last_time = label;
    }
    s += lanes_and_arrows();
    s += row_contents();
    s += "</svg>\n";
    return s;
}

}  // namespace

std::string diagram_svg(const Transcript& t, bool calls) {
    return Diagram(t, calls).svg();
}

}  // namespace tour
