// What the client modes share. The client never waits on itself: every
// socket has TCP_NODELAY, every mode that keeps more than one connection
// busy runs nonblocking sockets on epoll, and the modes that need
// concurrency spread their connections over threads.
//
// Every message is `counted` bytes and a newline, and nothing a server adds
// (a chat prefix, a name, a frame's or a block's zero fill, an announcement)
// holds that byte: the counted bytes a client receives tell how many
// messages reached it, however the server joined, split, framed or
// prefixed them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli.hpp"
#include "sockets.hpp"

namespace bench {

constexpr char counted = 'x';

// --host and --port.
Endpoint target(Options& o);
// Threads for `work` connections: half the processors at most, 8 at most.
int default_threads(long work);
void watch(int epoll, int fd, uint32_t events, void* data, int op);
// The value at fraction `p` of the sorted values.
double percentile(const std::vector<double>& sorted, double p);
double median(const std::vector<double>& sorted);
// A figure as a result line writes it: `value` with `decimals` decimals, or
// "-" (not measured) when it could not be had.
std::string figure(double value, int decimals, bool measured = true);
// The counted bytes in what a read returned.
uint64_t counted_in(const char* bytes, ssize_t n);

// One message from the first of the held relay connections; the number of
// connections it reached (the sender counts once anybody got it).
int serve_relayed(const std::vector<int>& fds, size_t size, bool self);

}  // namespace bench
