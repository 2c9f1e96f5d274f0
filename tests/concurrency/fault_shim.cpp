// Preloaded into a program under test (LD_PRELOAD) to make the C library's
// allocation and thread calls fail or lag on demand, where no resource limit
// can: root ignores RLIMIT_NPROC, and glibc's default mutexes never fail to
// initialise. Everything else passes through to the next definition, which
// is the C library's or, in a sanitizer build, the sanitizer's.
//
// Environment, read at each call:
//   FAULT_MALLOC_SIZE=N     malloc(N) returns null with ENOMEM
//   FAULT_THREAD_CREATE=N   the Nth pthread_create (counting from 1) fails with EAGAIN
//   FAULT_THREAD_DELAY_MS=N every created thread sleeps N ms before its start routine
//   FAULT_MUTEX_INIT=1      pthread_mutex_init fails with ENOMEM
//   FAULT_COND_INIT=1       pthread_cond_init fails with ENOMEM
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The number in an environment variable, or -1 when it is unset.
long setting(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : -1;
}

// The definition that this one hides, looked up once.
template <typename F>
F next_definition(std::atomic<F>& slot, const char* name) {
    F next = slot.load();
    if (next == nullptr) {
        next = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(next);
    }
    return next;
}

// dlsym may allocate while malloc is being looked up; those few bytes come
// from here and are never given back.
alignas(std::max_align_t) char bootstrap[4096];
std::atomic<std::size_t> bootstrap_used{0};
std::atomic<bool> resolving_malloc{false};

bool from_bootstrap(const void* p) {
    auto* c = static_cast<const char*>(p);
    return c >= bootstrap && c < bootstrap + sizeof bootstrap;
}

void* bootstrap_alloc(std::size_t size) {
    std::size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    std::size_t at = bootstrap_used.fetch_add(rounded);
    if (at + rounded > sizeof bootstrap) return nullptr;
    return bootstrap + at;
}

struct delayed_start {
    void* (*routine)(void*);
    void* arg;
    long delay_ms;
};

void* delayed_trampoline(void* p) {
    delayed_start start = *static_cast<delayed_start*>(p);
    std::free(p);
    usleep(static_cast<useconds_t>(start.delay_ms * 1000));
    return start.routine(start.arg);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    using fn = void* (*)(std::size_t);
    static std::atomic<fn> real{nullptr};
    if (setting("FAULT_MALLOC_SIZE") == static_cast<long>(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (real.load() == nullptr && resolving_malloc.exchange(true)) return bootstrap_alloc(size);
    return next_definition(real, "malloc")(size);
}

void free(void* p) {
    using fn = void (*)(void*);
    static std::atomic<fn> real{nullptr};
    static std::atomic<bool> resolving{false};
    if (p == nullptr || from_bootstrap(p)) return;
    // dlsym frees its last error message: while free itself is being looked
    // up, that message is left alone.
    if (real.load() == nullptr && resolving.exchange(true)) return;
    next_definition(real, "free")(p);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    using fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<int> calls{0};
    static std::atomic<fn> real{nullptr};
    const fn next = next_definition(real, "pthread_create");
    if (++calls == setting("FAULT_THREAD_CREATE")) return EAGAIN;
    long delay_ms = setting("FAULT_THREAD_DELAY_MS");
    if (delay_ms <= 0) return next(thread, attr, routine, arg);
    auto* start = static_cast<delayed_start*>(std::malloc(sizeof(delayed_start)));
    if (start == nullptr) return EAGAIN;
    *start = delayed_start{routine, arg, delay_ms};
    int result = next(thread, attr, delayed_trampoline, start);
    if (result != 0) std::free(start);
    return result;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    using fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static std::atomic<fn> real{nullptr};
    const fn next = next_definition(real, "pthread_mutex_init");
    if (setting("FAULT_MUTEX_INIT") == 1) return ENOMEM;
    return next(mutex, attr);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    using fn = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static std::atomic<fn> real{nullptr};
    const fn next = next_definition(real, "pthread_cond_init");
    if (setting("FAULT_COND_INIT") == 1) return ENOMEM;
    return next(cond, attr);
}

}  // extern "C"
