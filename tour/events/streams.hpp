// The events of a visit worked out as a whole: the connections named as
// both their ends know them, the bytes each write sent paired to the reads
// that took them, what the kernel did for a program on io_uring, and a
// program's trace read as lanes, connections, transfers and wake-ups.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "events/event.hpp"

namespace tour {

// The events that a program's trace holds, from its calls (each a Called
// event, on the tour's clock, in the order they began) and with `marks` the
// calls as the transcript shows them: lanes, transfers, connections,
// output, wake-ups, and the calls themselves.
std::vector<Event> trace_events(const std::vector<Event>& calls, const std::vector<Event>& marks);

// The connection named by a server's port and a client's.
std::string stream_name(int server_port, int client_port);

// A traced client's connection, named by its server's port alone
// ("3600/0?TID.N"), becomes the one of that port that has a server's side
// and no client's, in the order they began.
void resolve_streams(std::vector<Event>& events);

// What the kernel did for a traced program on io_uring, with no call of the
// program's own, joined to the io_uring_enter that reaped or submitted it:
// each connection and each stretch of bytes that a client of the scene
// (`scene`) made or sent to the port the program listens on is taken at
// its first io_uring_enter to return after it, and each stretch the client
// received was sent by its last io_uring_enter that submitted work before
// it came. Where the bytes back are the bytes sent (an echo, which sends
// back what each receive took), a stretch sent is taken in as many
// receives as the stretches back show, each reaped by the last
// io_uring_enter to return before the one that sent it back. The program's
// side of it, as events with `moved_by` set and `text` saying which
// io_uring_enter it was ("reaped by io_uring_enter").
std::vector<Event> ring_transfers(const std::vector<Event>& scene, const std::vector<Event>& traced);

// Each signal the tour sent, to the call of its process that took it from
// the queue (a sigwaitinfo, returning the signal's number, when or after it
// was sent), by place in `events`: the signal first, then the call.
std::vector<std::pair<size_t, size_t>> join_signals(const std::vector<Event>& events);

// The stretches of bytes paired from the writes to the reads, by place in `events`.
std::vector<Transfer> pair_transfers(const std::vector<Event>& events);

}  // namespace tour
