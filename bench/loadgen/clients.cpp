/*
 * Picks the client modes' server address and thread count, registers sockets with epoll, and turns
 * samples and received bytes into figures.
 */
#include "clients.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace bench {

Endpoint target(Options& o) {
    return endpoint(o.text("host", "127.0.0.1"), static_cast<int>(o.number("port", 3600)));
}

int default_threads(long work) {
    // hardware_concurrency may return 0 when it cannot tell; 100 connections on 12 processors get
    // 6 threads.
    long cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::clamp(std::min(work, cores / 2), 1L, 8L));
}

void watch(int epoll, int fd, uint32_t events, void* data, int op) {
    epoll_event ev{events, {.ptr = data}};
    epoll_ctl(epoll, op, fd, &ev);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Rounds to the nearest rank: ten values at 0.5 give index 5, the upper middle one.
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

double median(const std::vector<double>& sorted) {
    return percentile(sorted, 0.5);
}

std::string figure(double value, int decimals, bool measured) {
    if (!measured) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

uint64_t counted_in(const char* bytes, ssize_t n) {
    // A failed read's -1 counts as nothing, so callers may add before they check.
    return n > 0 ? static_cast<uint64_t>(std::count(bytes, bytes + n, counted)) : 0;
}

}  // namespace bench
