// abacus: the numbers 0 to 99 summed by four worker threads. The workers are
// created first and wait on a condition variable; main fills the array and
// then releases all of them with one broadcast. Each worker gets its own
// argument record and leaves its partial sum in its own slot of a table that
// main reads only after joining that worker.

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int element_count = 100;
constexpr int worker_count = 4;
constexpr int slice = element_count / worker_count;  // elements per worker
constexpr useconds_t creation_pause_us = 100;        // after each pthread_create
static_assert(slice * worker_count == element_count, "the quarters cover the array exactly");
static_assert(sizeof(std::int32_t) * element_count == 400, "the block is 400 bytes");

// What main hands one worker; written before the worker exists, never changed.
struct worker_arg {
    std::int32_t* block;  // element 0 of the array
    std::int32_t index;   // 0 to 3: which quarter
};

std::int32_t* data_array;                          // main's fill cursor; the workers never use it
std::array<std::int32_t, worker_count> sum_array;  // slot i: worker i writes, main reads after the join
pthread_mutex_t t_lock;                            // guards started; the mutex of every wait on t_cond
pthread_cond_t t_cond;                             // broadcast once, when started turns true
bool started;                                      // the start signal; guarded by t_lock

// Worker start routine: waits for the start signal, sums its quarter into
// sum_array and returns a null pointer.
void* t_func(void* arg) {
    const auto* record = static_cast<const worker_arg*>(arg);
    const std::int32_t* block = record->block;
    const std::int32_t index = record->index;

    // Guard predicate: the flag, not the wake-up, is the signal: a worker
    // that arrives after the broadcast must not wait for it, and a spurious
    // wake-up must not let a worker start early.
    pthread_mutex_lock(&t_lock);
    while (!started) pthread_cond_wait(&t_cond, &t_lock);
    std::printf("Start %d Thread\n", index);
    pthread_mutex_unlock(&t_lock);

    std::int32_t sum = 0;
    for (int i = slice * index; i < slice * index + slice; ++i) sum += block[i];
    std::printf("(%d) %d\n", index, sum);
    sum_array[index] = sum;
    return nullptr;
}

// Reports a pthread result (an error number, not errno) through perror.
void report(int result, const char* what) {
    errno = result;
    std::perror(what);
}

// Creates the workers in index order, pausing after each creation; returns
// how many exist, all of them unless a creation failed.
int create_workers(std::array<pthread_t, worker_count>& handles,
                   std::array<worker_arg, worker_count>& records) {
    for (int i = 0; i < worker_count; ++i) {
        records[i] = worker_arg{data_array, i};
        int result = pthread_create(&handles[i], nullptr, t_func, &records[i]);
        if (result != 0) {
            report(result, "pthread_create");
            return i;
        }
        usleep(creation_pause_us);
    }
    return worker_count;
}

// Stores 0 to 99 in the block, advancing data_array past each element.
void fill() {
    for (int i = 0; i < element_count; ++i) {
        *data_array = i;
        ++data_array;
    }
}

// Sets the start flag under t_lock and wakes every waiting worker.
void release_workers() {
    pthread_mutex_lock(&t_lock);
    started = true;
    pthread_cond_broadcast(&t_cond);
    pthread_mutex_unlock(&t_lock);
}

}  // namespace

int main() {
    data_array = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * element_count));
    if (data_array == nullptr) {
        std::perror("Malloc Failuer");
        return 1;
    }
    int result = pthread_mutex_init(&t_lock, nullptr);
    if (result != 0) {
        report(result, "pthread_mutex_init");
        return 1;
    }
    result = pthread_cond_init(&t_cond, nullptr);
    if (result != 0) {
        report(result, "pthread_cond_init");
        return 1;
    }

    std::array<pthread_t, worker_count> handles{};
    // Static, so that after the fill has moved data_array past the end the
    // block's address still lives somewhere: a leak checker sees the block
    // as held until the process ends, which it is.
    static std::array<worker_arg, worker_count> records{};
    const int created = create_workers(handles, records);

    // Even when a creation failed, the workers that exist get a full array
    // and the start signal, so that each of them ends and can be joined.
    fill();
    release_workers();

    std::int32_t total = 0;
    for (int i = 0; i < created; ++i) {
        pthread_join(handles[i], nullptr);
        total += sum_array[i];
    }
    if (created < worker_count) return 1;  // a partial total would be wrong
    std::printf("SUM (0-99) : %d\n", total);
    return 0;
}
