/*
 * Builds events and answers questions whose answer depends on which alternative an event holds.
 * The lookups try the alternatives in turn and fall back to null or to the event's own times, so
 * they accept an event of any kind. The pointers they return point into the event itself and last
 * only while it keeps that alternative.
 */
#include "events/event.hpp"

#include <utility>

namespace tour {

Event event_of(Whose whose, Clock::time_point at, Clock::time_point until, What what) {
    // The values follow the order of Event's fields; the third is `stamp`, which starts out equal
    // to `at`.
    return Event{at, until, at, std::move(whose), std::move(what)};
}

Event said(const std::string& who, What what) {
    const auto now = Clock::now();
    Whose whose;
    whose.who = who;
    return event_of(std::move(whose), now, now, std::move(what));
}

const std::string* stream_of(const Event& e) {
    if (const auto* c = e.as<Connected>()) return &c->stream;
    if (const auto* a = e.as<Accepted>()) return &a->stream;
    if (const auto* s = e.as<Sent>()) return &s->stream;
    if (const auto* r = e.as<Received>()) return &r->stream;
    if (const auto* c = e.as<Closed>()) return &c->stream;
    return nullptr;
}

std::string* stream_of(Event& e) {
    // Without as_const this overload would call itself forever; the cast back is allowed because
    // `e` came in non-const.
    return const_cast<std::string*>(stream_of(std::as_const(e)));
}

const std::string* bytes_at(const Event& e, size_t piece) {
    if (const auto* s = e.as<Sent>()) return &s->bytes;
    // A send ignores `piece`; for a receive of two pieces, 0 and 1 give bytes and 2 gives null.
    if (const auto* r = e.as<Received>(); r && piece < r->pieces.size()) return &r->pieces[piece].bytes;
    return nullptr;
}

Clock::time_point at_of(const Event& e, size_t piece) {
    if (const auto* r = e.as<Received>(); r && piece < r->pieces.size()) return r->pieces[piece].at;
    return e.at;
}

Clock::time_point until_of(const Event& e, size_t piece) {
    if (const auto* r = e.as<Received>(); r && piece < r->pieces.size()) return r->pieces[piece].until;
    return e.until;
}

std::string in_short(const Connected& c) {
    // Only an empty `where` selects the event's own text.
    return c.where.empty() ? c.text : "connects from port " + std::to_string(c.from_port);
}

std::string in_short(const Closed& c) {
    return c.how == Closed::closed ? "closes" : c.how == Closed::reset ? "resets" : "shuts down its sending side";
}

std::string result_of(const trace::Call& c) {
    return c.error.empty() ? c.result : c.result + " " + c.error;
}

}  // namespace tour
