// A diagram's layout: the lanes, in the order a reader follows them; each
// event as items on its lane and lines in the column of text; the rows
// those items share.
#include "views/diagram.hpp"

#include <algorithm>

#include "views/diagram_parts.hpp"

namespace tour {

namespace diagram {

namespace {

std::string cut(const std::string& s, size_t most) {
    if (width_of(s) <= most) return s;
    return s.substr(0, bytes_for(s, most - 1)) + "…";
}

}  // namespace

std::vector<std::string> wrap(const std::string& text, size_t most, int most_lines) {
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

double box_half(const std::string& label) {
    return static_cast<double>(width_of(label)) * 4 + 7;
}

namespace {

// Whether the diagram draws an event: with the calls, the transcript's
// marks of them and not the calls themselves; without, neither. What a
// traced process wrote is a call of it, with the calls.
bool drawn(const Event& e, bool calls) {
    if (e.is<Called>() || tours_words(e) || e.is<Check>() || e.is<Repeated>() || e.is<Quiet>())
        return false;
    if (const auto* m = e.as<Mark>()) return calls && m->drawn;
    if (const auto* a = e.as<Aside>()) return a->drawn;
    if (const auto* p = e.as<Printed>()) return !(calls && !p->call.empty());
    return true;
}

}  // namespace

Diagram::Diagram(const Transcript& t, bool calls) : t_(t), calls_(calls) {
    Transcript::Resolved resolved = t.resolved();
    events_ = std::move(resolved.events);
    std::set<pid_t> traced;
    for (const Event& e : events_)
        if (const auto* b = e.as<LaneBegun>(); b && b->parent == 0) traced.insert(e.whose.pid);
    // The tour's copy of what a traced program printed gives way to the
    // trace's, which says which process or thread wrote it.
    std::map<Place, size_t> place;  // by place among the visit's events: the drawn thing's number
    for (size_t i = 0; i < events_.size(); ++i) {
        const Event& e = events_[i];
        if (!drawn(e, calls)) continue;
        if (const auto* p = e.as<Printed>(); p && p->call.empty() && traced.count(e.whose.pid)) continue;
        const size_t pieces = e.is<Received>() ? e.as<Received>()->pieces.size() : 1;
        for (size_t piece = 0; piece < pieces; ++piece) {
            place[{i, piece}] = drawn_.size();
            drawn_.push_back({i, piece});
        }
    }
    // Each signal sent, with the call of its process that took it from the queue.
    for (const auto& [signal, call] : resolved.signals)
        if (place.count({signal, 0})) takes_[place[{signal, 0}]] = &events_[call];
    // Bytes move only between things that are drawn.
    for (const auto& tr : resolved.transfers)
        if (place.count(tr.from) && place.count(tr.to)) {
            transfers_.push_back({place[tr.from], place[tr.to]});
            moved_.push_back(tr.bytes);
        }
    for (const auto& [from, to] : transfers_) paired_.insert(from), paired_.insert(to);
    make_lanes();
    make_items();
    make_rows();
}

void Diagram::make_lanes() {
    // Clients by when they connected, the programs' processes and threads by when they began.
    std::vector<std::pair<Clock::time_point, std::string>> clients, programs;
    std::map<std::string, std::string> labels;
    for (size_t i = 0; i < drawn_.size(); ++i) {
        const Event& f = event(i);
        if (f.is<Aside>() || f.is<Woke>()) continue;
        const std::string k = key(f);
        if (f.is<LaneBegun>() || !labels.count(k)) labels[k] = f.whose.who;
        auto& v = f.whose.client.empty() ? programs : clients;
        auto found = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.second == k; });
        if (found == v.end())
            v.push_back({at(i), k});
        else
            found->first = std::min(found->first, at(i));
    }
    for (auto* v : {&clients, &programs})
        std::stable_sort(v->begin(), v->end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    // Half the clients left of the programs, the others right of them; a
    // client that passes connections on (the tour's relay) between the
    // first program and the others.
    std::set<std::string> relays;
    std::map<std::string, pid_t> process;
    for (const Place& p : drawn_) {
        const Event& f = events_[p.event];
        if (f.is<Accepted>() && !f.whose.client.empty()) relays.insert(key(f));
        if (f.whose.client.empty()) process[key(f)] = f.whose.pid;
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

void Diagram::add(Clock::time_point at, int lane, Item::Look look, const std::string& text, size_t drawn) {
    Item item{at, lane, look, {}, drawn};
    if (look == Item::note)
        item.lines = wrap(text, text_chars - 2);
    else if (!text.empty())
        item.lines = wrap(lanes_[static_cast<size_t>(lane)].label + ": " + text, text_chars, most_text_lines);
    items_.push_back(std::move(item));
}

void Diagram::make_items() {
    std::set<pid_t> ended_programs;
    for (const Place& p : drawn_)
        if (events_[p.event].is<Ended>()) ended_programs.insert(events_[p.event].whose.pid);
    std::set<std::pair<int, Clock::time_point>> wakers;
    for (size_t i = 0; i < drawn_.size(); ++i) {
        const Event& f = event(i);
        const int lane = lane_of(f);
        if (lane < 0 && !f.is<Aside>()) continue;
        if (const auto* s = f.as<Started>()) {
            add(f.at, lane, Item::box, s->command, i);
        } else if (const auto* b = f.as<LaneBegun>()) {
            if (b->parent != 0) add(f.at, lane, Item::box, b->text, i);  // a program's own start is drawn
        } else if (const auto* e = f.as<LaneEnded>()) {
            // A program's process ends where the tour saw it end.
            // With the calls, the exit call or the trace's line of the
            // signal that killed it says how.
            if (!(f.whose.tid == f.whose.pid && ended_programs.count(f.whose.pid)))
                add(f.at, lane, Item::end,
                    calls_ && (e->call == "exit" || e->call == "exit_group" ||
                               e->how.rfind("killed by ", 0) == 0)
                        ? ""
                        : e->how,
                    i);
        } else if (const auto* x = f.as<Ended>()) {
            add(f.at, lane, Item::end, "ends: " + x->how, i);
        } else if (const auto* p = f.as<Printed>()) {
            add(f.at, lane, Item::dot,
                p->call.empty() ? p->output + ": " + show(p->bytes) : "prints " + show(p->bytes), i);
        } else if (const auto* c = f.as<Connected>()) {
            if (!f.whose.client.empty())
                add(f.at, lane, Item::dot, in_short(*c), i);
            else
                add(f.until, lane, Item::dot, calls_ ? "" : "connects", i);
        } else if (const auto* a = f.as<Accepted>()) {
            add(f.until, lane, Item::dot,
                !f.whose.client.empty() ? a->text
                : !a->moved_by.empty()  ? "the kernel accepts a connection, " + a->text
                : calls_                ? ""
                                        : "accepts a connection",
                i);
        } else if (f.is<Sent>() || f.is<Received>()) {
            add_transfer(i);
        } else if (const auto* c = f.as<Closed>()) {
            add(f.at, lane, c->how == Closed::closed ? Item::end : Item::dot, in_short(*c), i);
        } else if (const auto* m = f.as<Mark>()) {
            const std::string text = m->line.substr(m->own);
            if (m->count > 1) {
                add(f.at, lane, Item::loop, text, i);  // where the text shows it, at its start
            } else if (m->waits && f.until - f.at >= shortest_bar) {
                add(f.at, lane, Item::wait_begin, "", i);
                add(f.until, lane, Item::wait_end, text, i);
            } else {
                add(m->waits ? f.until : f.at, lane, Item::tick, text, i);
            }
        } else if (const auto* a = f.as<Aside>()) {
            add(f.at, -1, Item::note, a->text, i);
        } else if (const auto* s = f.as<Signalled>()) {
            add(f.at, lane, Item::dot, s->text, i);
            const auto take = takes_.find(i);
            if (!calls_ && take != takes_.end() && lane_of(*take->second) >= 0)
                add(take->second->until, lane_of(*take->second), Item::dot,
                    "takes " + s->name + " from its queue, sent by " + f.whose.who, i);
        } else if (f.is<Woke>()) {
            add_wake(i, lane, wakers);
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

// A send or a piece of a receive: a client's, or a traced program's (the
// kernel's, for a program on io_uring), said as the other end's being traced allows.
void Diagram::add_transfer(size_t i) {
    const Event& f = event(i);
    const Sent* sent = f.as<Sent>();
    const Received* received = f.as<Received>();
    const std::string& moved_by = sent ? sent->moved_by : received->moved_by;
    const std::string& call = sent ? sent->text : received->text;
    const bool client = !f.whose.client.empty();
    const std::string& b = bytes(i);
    std::string text;
    if (b.empty())
        text = client   ? (sent                     ? ""
                           : received->text.empty() ? "sees the end of the stream"
                                                    : received->text)
               : calls_ ? ""
                        : "reads the end of the stream";
    else if (!paired_.count(i))
        text = client || !calls_ ? (sent ? "sends " : "receives ") + block(b) + " (the other end not traced)"
                                 : "";
    else if (client)
        text = (sent ? "sends " : "receives ") + block(b);
    else if (!moved_by.empty())  // the kernel's, for a program on io_uring
        text = (sent ? "the kernel sends " : "the kernel receives ") + block(b) + ", " + call;
    else if (!calls_)
        text = (sent ? "writes " : "reads ") + block(b);
    add(sent ? at(i) : until(i), lane_of(f), Item::dot, text, i);
}

// Without the calls, what a wake-up did, at both ends.
void Diagram::add_wake(size_t i, int lane, std::set<std::pair<int, Clock::time_point>>& wakers) {
    const Event& f = event(i);
    const Woke& w = *f.as<Woke>();
    if (calls_ || lane_of_thread(w.woken) < 0) return;
    const size_t on = w.text.find(" on "), result = w.text.rfind(" →");
    const std::string word =
        on == std::string::npos
            ? ""
            : w.text.substr(on + 4, result == std::string::npos ? std::string::npos : result - on - 4);
    size_t woken = 0;  // by this one wake
    for (const Place& p : drawn_)
        woken += events_[p.event].is<Woke>() && events_[p.event].whose.tid == f.whose.tid &&
                 events_[p.event].at == f.at;
    // A broadcast says so: it is what a condition variable's lesson is about.
    const std::string threads =
        std::to_string(woken) + (woken == 1 ? " thread that waits" : " threads that wait");
    if (wakers.insert({lane, f.at}).second)
        add(f.at, lane, Item::dot,
            w.text.find("(broadcast)") != std::string::npos
                ? "broadcasts" + (word.empty() ? "" : " on " + word) + ": wakes the " + threads
                : "wakes " + threads + (word.empty() ? "" : " on " + word),
            i);
    add(f.until, lane_of_thread(w.woken), Item::dot,
        "woken by " + lanes_[static_cast<size_t>(lane)].label +
            (word.empty() ? "" : ": its wait on " + word + " ends"),
        i);
}

// Where an arrow begins or ends: the things it is drawn from, and the rows of
// lanes it meets at a moment.
bool Diagram::plain(const Item& item) const {
    if (item.look != Item::tick && item.look != Item::dot) return false;
    const size_t i = item.fact;
    if (paired_.count(i) || is<Accepted>(i) || is<Connected>(i) || is<Woke>(i) || is<Signalled>(i))
        return false;
    return !met_.count({item.lane, item.at});
}

void Diagram::make_rows() {
    // The moments at which a wake-up or a signal meets a lane.
    for (const Place& p : drawn_) {
        const Event& f = events_[p.event];
        if (const auto* w = f.as<Woke>(); w && lane_of(f) >= 0 && lane_of_thread(w->woken) >= 0) {
            met_.insert({lane_of(f), f.at});
            met_.insert({lane_of_thread(w->woken), f.until});
        }
    }
    for (const auto& [i, take] : takes_) {
        met_.insert({lane_of(*take), take->at});
        met_.insert({lane_of(*take), take->until});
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
            const Aside* aside = event(last->fact).as<Aside>();
            const std::string text = aside ? aside->text : "";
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

}  // namespace diagram

std::string diagram_svg(const Transcript& t, bool calls) {
    return diagram::Diagram(t, calls).svg();
}

}  // namespace tour
