// The structured record of a visit, kept beside its text lines: who sent
// which bytes into which connection and when, which process or thread made
// which call from when to when, where each began and ended. The diagrams
// and the trace file are drawn from it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "trace/strace.hpp"

namespace tour {

using Clock = std::chrono::steady_clock;

struct Fact {
    enum Kind {
        started,     // a program began (its process's main lane)
        lane_begun,  // a traced process or thread began; `parent` made it
        lane_ended,  // a traced process or thread ended; `text` says how
        ended,       // a program ended, as the tour saw it; `text` says how
        printed,     // a line of output: `text`
        connected,   // a client connected: `stream`
        accepted,    // a traced server took a connection: `stream`
        sent,        // `bytes` went into `stream`
        received,    // `bytes` came out of `stream` (none: its end)
        closed,      // a client shut down or closed its end: `text`
        call,        // a traced call, any call, as the kernel saw it
        mark,        // what the transcript shows of a trace: a call, or `count` calls of a loop summed up
        woke,        // a wake-up on a futex word that ended the wait of `parent`
        signalled,   // `client` sent the signal `name`, number `result`, to the process `pid`
        aside,       // what the lines above show: `text`
    } kind = aside;
    Fact() = default;
    Fact(Kind k, Clock::time_point from, Clock::time_point to) : kind(k), at(from), until(to) {}

    Clock::time_point at;           // when it happened, or began
    Clock::time_point until;        // when it ended: a call's return
    std::string client;             // the client's name, for a client's lane; else ""
    pid_t pid = 0;                  // the process, for a program's lanes
    pid_t tid = 0;                  // the thread: its lane
    pid_t parent = 0;               // lane_begun: the creator; woke: the thread woken
    std::string who;                // the lane's name: "A", "NAME child 1", "NAME worker 2"
    std::string stream;             // a connection: "SERVER-PORT/CLIENT-PORT"
    bool upstream = false;          // sent, received: from the client to the server
    std::string bytes;              // sent, received
    std::string text;               // what it was, as a reader wants it
    std::string name;               // call: the call's name, as the kernel knows it
    std::string result;             // call: its result
    std::vector<std::string> args;  // call: its arguments, as strace shows them
    long count = 1;                 // call: how many calls a summed-up loop holds
    bool waits = false;             // call: it waited, from `at` to `until`
    bool model = true;              // call: one of the calls that carry the model
    // sent, received, accepted: the call through which the kernel did it for
    // the program, when the program made no call of its own for it ("io_uring_enter").
    std::string moved_by;
};

// One call of a program's trace, as the trace reader decoded it, with the
// times on the tour's clock.
struct TracedCall {
    pid_t tid = 0, process = 0;
    std::string who;  // who made it, at its start
    Clock::time_point begin, end;
    // The reader's kinds of line: a call, a signal, a thread's end, a kill.
    using Kind = trace::Call::Kind;
    static constexpr Kind syscall = trace::Call::syscall, signal = trace::Call::signal,
                          exited = trace::Call::exited, killed = trace::Call::killed;
    Kind kind = syscall;
    std::string name;
    std::vector<std::string> args;
    std::string result, error;
    std::string bytes;  // a buffer argument's bytes, unescaped
    std::string text;   // as the transcript shows it
    bool returned = false, model = false, waits = false;
    pid_t made = 0;  // a clone, fork: the process or thread it made
    bool thread = false;
    // What each descriptor of the call is, by descriptor: a socket's own
    // endpoints, "TCP:[127.0.0.1:3600->127.0.0.1:40000]" (strace -yy).
    std::map<long, std::string> ends;
};

// What the transcript shows of a trace: a call, or a loop summed up.
struct TracedMark {
    pid_t tid = 0;
    Clock::time_point begin, end;
    std::string text;  // without who made it
    long count = 1;
    bool waits = false;
};

// The facts that a program's trace holds: lanes, transfers, connections,
// output, wake-ups, and with `marks` the calls as the transcript shows them.
std::vector<Fact> trace_facts(const std::vector<TracedCall>& calls, const std::vector<TracedMark>& marks);

// The connection named by a server's port and a client's.
std::string stream_name(int server_port, int client_port);

// A traced client's connection, named by its server's port alone
// ("3600/0?TID.N"), becomes the one of that port that has a server's side
// and no client's, in the order they began.
void resolve_streams(std::vector<Fact>& facts);

// What the kernel did for a traced program on io_uring, with no call of the
// program's own, joined to the io_uring_enter that reaped or submitted it:
// each connection and each stretch of bytes that a client of the scene
// (`scene`) made or sent to the port the program listens on is taken at
// its first io_uring_enter to return after it, and each stretch the client
// received was sent by its last io_uring_enter that submitted work before
// it came. Where the bytes back are the bytes sent (an echo, which sends
// back what each receive took), a stretch sent is taken in as many
// receives as the stretches back show, each reaped by the last
// io_uring_enter to return before the one that sent it back. The program's side of it, as facts with `moved_by` set and
// `text` saying which io_uring_enter it was ("reaped by io_uring_enter").
std::vector<Fact> ring_transfers(const std::vector<Fact>& scene, const std::vector<Fact>& traced);

// A stretch of bytes that one write sent and one read took, by index into
// the facts: a write read in two parts makes two, two writes read in one too.
struct Transfer {
    size_t from, to;
    std::string bytes;
};
std::vector<Transfer> pair_transfers(const std::vector<Fact>& facts);

}  // namespace tour
