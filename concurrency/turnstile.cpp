// turnstile: two worker threads advance one shared counter forever, each step
// under a mutex held from the read, across a one-second sleep, to the write
// and its printed line; so the steps never overlap and no increment is lost.
// Main never takes the mutex and still reports the counter every two seconds.

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <type_traits>

namespace {

constexpr int worker_count = 2;
constexpr useconds_t creation_pause_us = 5000;  // after each pthread_create
constexpr unsigned step_sleep_s = 1;            // inside each step, with m_lock held
constexpr unsigned report_interval_s = 2;       // between main's reports

// Every access to the counter is one indivisible access to a 32-bit word;
// the read, the increment and the write of a step are still three actions,
// and m_lock alone makes them one step.
static_assert(sizeof(int) == 4, "the counter is a 32-bit word");
static_assert(std::atomic<int>::is_always_lock_free, "counter accesses are plain loads and stores");
// The worker lines print pthread_self() with %lu.
static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t prints as an unsigned long");

pthread_mutex_t m_lock;  // held by a worker for the whole of each step; main never takes it

// Returns value + 1; past the largest int it wraps to the smallest, since the
// addition is done on the unsigned word and signed overflow never happens.
int next_value(int value) {
    return static_cast<int>(static_cast<unsigned>(value) + 1U);
}

// Worker start routine: takes the shared counter's address and steps it
// forever, one step a second under m_lock. Never returns.
void* t_func(void* arg) {
    auto* counter = static_cast<std::atomic<int>*>(arg);
    const pthread_t self = pthread_self();
    for (;;) {
        pthread_mutex_lock(&m_lock);
        const int next = next_value(counter->load(std::memory_order_relaxed));
        sleep(step_sleep_s);
        counter->store(next, std::memory_order_relaxed);
        std::printf("%lu %d\n", self, counter->load(std::memory_order_relaxed));
        // Straight back to the lock: the other worker gets it only if the
        // system happens to wake it first.
        pthread_mutex_unlock(&m_lock);
    }
}

}  // namespace

int main() {
    std::atomic<int> counter{0};  // shared with both workers; main lives as long as they do

    int result = pthread_mutex_init(&m_lock, nullptr);
    if (result != 0) {
        errno = result;  // pthread functions return the error instead of setting errno
        std::perror("Mutex Init failure");
        return 1;
    }

    std::array<pthread_t, worker_count> handles{};
    for (pthread_t& handle : handles) {
        pthread_create(&handle, nullptr, t_func, &counter);
        usleep(creation_pause_us);
    }

    // No lock here: a relaxed load sees the last value written, so the
    // reports keep their pace while a worker holds m_lock and sleeps.
    for (;;) {
        std::printf("Main Thread : %d\n", counter.load(std::memory_order_relaxed));
        sleep(report_interval_s);
    }
}
