// What a visit is made of: one stream of typed events, in the order they
// came. Each is something that happened (a program printed a line, a client
// sent bytes, a traced thread made a call), with when it happened, on whose
// lane, and what it was. The views make their text and their pictures from
// them: the transcript a line or two for the events that show in it, the
// diagrams and the trace file their marks and arrows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trace/strace.hpp"

namespace tour {

using Clock = std::chrono::steady_clock;

// Whose lane an event is on: a client's, by its name, or a program's
// process and thread, with the name a reader knows it by ("NAME worker 2").
struct Whose {
    std::string client;  // a client of the scene, or the tour itself ("the tour"); else ""
    pid_t pid = 0;       // a program's process
    pid_t tid = 0;       // and thread: its lane
    std::string who;     // "A", "porter", "NAME child 1"
    // The tour's relay between a client and a server: its lesson tells
    // what it does, in its own words.
    bool relay = false;
};

// A stretch of bytes one read took, from when the read began to its
// return; none is the end of the stream.
struct Piece {
    Clock::time_point at, until;
    std::string bytes;
};

// A program of the scene began: its command line, as a user types it.
struct Started {
    std::string command;  // "$ porter 3600"
};
// A program ended, as the tour saw it.
struct Ended {
    std::string how;  // "killed by SIGINT"
};
// A line a program printed, as the tour read it from its terminal; or, of
// a traced program, the write to its standard output or error (`call`).
struct Printed {
    std::string output;  // "stdout", "stderr"; "" for a traced write
    std::string bytes;   // the line without its newline, or what the write wrote
    bool ended = true;   // the line had its newline
    std::string call;    // a traced write: the call's name ("write")
    std::string text;    // and the call as the transcript shows it
};
// The lines a program printed over and over, counted rather than shown:
// with `again`, the last of them once more first, then the count of the rest.
struct Repeated {
    std::string output;  // "stdout", "stderr"
    std::string last;    // the line repeated
    long count = 0;      // how many more times it came
    bool again = false;
};
// A process or thread began; `parent` made it.
struct LaneBegun {
    pid_t parent = 0;
    std::string text;  // "a new thread", "a new process", or "" for a program's first
};
// A process or thread ended.
struct LaneEnded {
    std::string how;   // "the thread ends", "killed by SIGKILL"
    std::string call;  // the call that ended it ("exit_group"), or the signal's name
};
// A client connected (to `where`, from its own port `from_port`), or a
// traced program or the tour's relay did, with what it was (`text`).
struct Connected {
    std::string stream;  // "SERVER-PORT/CLIENT-PORT"
    std::string where;   // a client's: "127.0.0.1 port 3600"
    int from_port = 0;
    std::string text;  // another's: the call, or what the relay did
};
// A traced server (or the tour's relay) took a connection.
struct Accepted {
    std::string stream;
    std::string text;
    // The call through which the kernel did it for the program, when the
    // program made no call of its own for it ("io_uring_enter").
    std::string moved_by;
};
// Bytes went into a connection.
struct Sent {
    std::string stream;
    bool upstream = false;  // from the client to the server
    std::string bytes;
    std::string text;  // a traced program's: the call, or which io_uring_enter it was
    std::string moved_by;
};
// Bytes came out of a connection: a client's receive, in as many pieces as
// its reads took, or one traced read.
struct Received {
    std::string stream;
    bool upstream = false;
    std::vector<Piece> pieces;
    std::string text;
    std::string moved_by;
};
// A client waited for bytes and none came.
struct Quiet {
    long ms = 0;  // how long it waited
    std::string why;
};
// A client shut down its sending side, reset its connection or closed it.
struct Closed {
    std::string stream;
    enum How { shut, reset, closed } how = closed;
};
// A traced call, any call, as the kernel saw it, with what the tour adds.
struct Called {
    trace::Call call;
    std::string text;    // as the transcript shows it
    bool model = false;  // one of the calls that carry the model
    bool waits = false;  // it waited, from the event's `at` to its `until`
};
// What the transcript shows of a trace: a call, `count` calls of a loop
// summed up, or where a wait began.
struct Mark {
    std::string line;  // as the transcript shows it, who made it first
    size_t own = 0;    // where the call's own text begins in `line`
    long count = 1;
    bool waits = false;
    bool shown = true;  // the transcript shows it
    bool drawn = true;  // the pictures draw it (not where a wait began)
};
// A wake-up on a futex word that ended the wait of `woken`.
struct Woke {
    pid_t woken = 0;
    std::string text;  // the wake, as the transcript shows it
};
// The tour sent the signal `name`, number `number`, to the process `to`.
struct Signalled {
    std::string name;
    int number = 0;
    pid_t to = 0;
    std::string text;
};
// The tour's own words: a timed line of a lesson's, or of the stage's.
struct Narration {
    std::string text;
};
// What the lines above show: an untimed line under them. A trace's own
// asides are shown and not drawn.
struct Aside {
    std::string text;
    bool drawn = true;
};
// An expectation that failed, with what happened instead.
struct Check {
    std::string expected, actual;
};

// The tour's own hand on a program (`who`): ^C to its process group, as a
// terminal sends it; a stop and a go on; the stop that follows a ^C it outlived.
struct Steered {
    enum How { interrupt, stop, go_on, forced } how = interrupt;
};
// What the tour read of a program in /proc: the port it listens on, the
// descriptor a client's connection took, whether it ignores a signal.
struct Seen {
    enum What { listening, holding, ignoring, not_ignoring } what = listening;
    pid_t process = 0;
    int number = 0;     // the port, the descriptor
    std::string name;   // the client, the signal
    bool ipv6 = false;  // listening: the kernel lists it in tcp6
};
// A program that is not there to start, or a client that could not connect
// (to `where`).
struct Unreachable {
    std::string where;
};

using What = std::variant<Started, Ended, Printed, Repeated, LaneBegun, LaneEnded, Connected, Accepted, Sent,
                          Received, Quiet, Closed, Called, Mark, Woke, Signalled, Narration, Aside, Check,
                          Steered, Seen, Unreachable>;

struct Event {
    Clock::time_point at;     // when it happened, or began
    Clock::time_point until;  // when it ended: a call's return
    // Where the transcript shows its line: never before the line above it.
    Clock::time_point stamp;
    Whose whose;
    What what;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&what);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&what);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(what);
    }
};

// An event of a lane from `at` to `until`.
Event event_of(Whose whose, Clock::time_point at, Clock::time_point until, What what);
// What the tour says now of `who`, on no lane: its own words (tours_words).
Event said(const std::string& who, What what);

// A place in the stream: an event, and of a receive, which of its pieces.
struct Place {
    size_t event = 0, piece = 0;
    bool operator<(const Place& o) const { return event != o.event ? event < o.event : piece < o.piece; }
    bool operator==(const Place& o) const = default;
};

// A stretch of bytes that one write sent and one read took: a write read in
// two parts makes two, two writes read in one too.
struct Transfer {
    Place from, to;
    std::string bytes;
};

// The connection an event is of, or null.
const std::string* stream_of(const Event& e);
std::string* stream_of(Event& e);
// The bytes a send or a piece of a receive moved, or null for any other event.
const std::string* bytes_at(const Event& e, size_t piece);
// When a send began and ended, or a piece of a receive.
Clock::time_point at_of(const Event& e, size_t piece);
Clock::time_point until_of(const Event& e, size_t piece);
// What the pictures say a client's connect or close was, in short: "connects
// from port 40000", "resets"; another's connect, as its event says it.
std::string in_short(const Connected& c);
std::string in_short(const Closed& c);
// A call's result as a reader wants it: "-1 EAGAIN".
std::string result_of(const trace::Call& c);

}  // namespace tour
