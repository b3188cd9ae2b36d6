// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (-Wthread-safety). Other compilers see nothing. The names follow
// Abseil's.
#pragma once

#include <mutex>

#if defined(__clang__)
#define LUMIVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMIVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LUMIVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LUMIVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LUMIVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LUMIVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LUMIVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LUMIVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMIVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMIVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMIVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LUMIVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace lumivex {

// std::mutex and std::lock_guard as libstdc++ declares them carry no
// attributes, so the analysis cannot see them; these thin wrappers can.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    bool try_lock() LUMIVEX_THREAD_ANNOTATION(try_acquire_capability(true)) {
        return _m.try_lock();
    }
    // For condition variables, which need the std::mutex itself.
    std::mutex& native() RETURN_CAPABILITY(this) { return _m; }

private:
    std::mutex _m;
};

class CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }

private:
    std::recursive_mutex _m;
};

template <class M> class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(M& m) ACQUIRE(m) : _m(m) { _m.lock(); }
    ~Lock() RELEASE() { _m.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    M& _m;
};

} // namespace lumivex
