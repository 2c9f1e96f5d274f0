// freewheel: two worker threads advance one shared counter forever with no
// lock at all, while main reports it every two seconds. Each access is
// indivisible, but an increment is a load and a separate store: two workers
// that load the same value both store that value plus one, and an increment
// is lost. Nothing here prevents, detects or reports it; that is the point.

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <type_traits>

namespace {

constexpr int worker_count = 2;
constexpr useconds_t creation_pause_us = 5000;  // after each pthread_create
constexpr unsigned step_sleep_s = 1;            // at the end of each step
constexpr unsigned report_interval_s = 2;       // between main's reports

// Relaxed atomic loads and stores: no torn reads and no data race, yet no
// ordering between the threads and no indivisible read-modify-write.
static_assert(sizeof(int) == 4, "the counter is a 32-bit word");
static_assert(std::atomic<int>::is_always_lock_free, "counter accesses are plain loads and stores");
// The worker lines print pthread_self() with %lu.
static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t prints as an unsigned long");

// Returns value + 1; past the largest int it wraps to the smallest, since the
// addition is done on the unsigned word and signed overflow never happens.
int next_value(int value) {
    return static_cast<int>(static_cast<unsigned>(value) + 1U);
}

// Worker start routine: takes the shared counter's address and steps it
// forever, one step a second, with no lock. Never returns.
void* t_func(void* arg) {
    auto* counter = static_cast<std::atomic<int>*>(arg);
    const pthread_t self = pthread_self();
    for (;;) {
        std::printf("%lu %d\n", self, counter->load(std::memory_order_relaxed));
        // A fresh load, then a store: the other worker's store may land
        // between them (or between the line and this load), and then one
        // of the two increments is gone.
        const int next = next_value(counter->load(std::memory_order_relaxed));
        counter->store(next, std::memory_order_relaxed);
        sleep(step_sleep_s);
    }
}

}  // namespace

int main() {
    std::atomic<int> counter{0};  // shared with both workers; main lives as long as they do

    std::array<pthread_t, worker_count> handles{};
    for (pthread_t& handle : handles) {
        pthread_create(&handle, nullptr, t_func, &counter);
        usleep(creation_pause_us);
    }

    for (;;) {
        std::printf("Main Thread : %d\n", counter.load(std::memory_order_relaxed));
        sleep(report_interval_s);
    }
}
