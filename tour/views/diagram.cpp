// A diagram's layout: the lanes, in the order a reader follows them; each
// fact as items on its lane and lines in the column of text; the rows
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

Diagram::Diagram(const Transcript& t, bool calls) : t_(t), calls_(calls) {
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
        if (place.count(tr.from) && place.count(tr.to)) transfers_.push_back({place[tr.from], place[tr.to], tr.bytes});
    for (const auto& tr : transfers_) paired_.insert(tr.from), paired_.insert(tr.to);
    make_lanes();
    make_items();
    make_rows();
}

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
                    // A broadcast says so: it is what a condition variable's lesson is about.
                    const std::string threads = std::to_string(woken) +
                                                (woken == 1 ? " thread that waits" : " threads that wait");
                    if (wakers.insert({lane, f.at}).second)
                        add(f.at, lane, Item::dot,
                            f.text.find("(broadcast)") != std::string::npos
                                ? "broadcasts" + (word.empty() ? "" : " on " + word) + ": wakes the " + threads
                                : "wakes " + threads + (word.empty() ? "" : " on " + word),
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

}  // namespace diagram

std::string diagram_svg(const Transcript& t, bool calls) {
    return diagram::Diagram(t, calls).svg();
}

}  // namespace tour
