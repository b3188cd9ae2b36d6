// Clang's thread-safety attributes behind macros, as Abseil spells them, so
// that `clang++ -Wthread-safety` checks which lock guards which member and
// which functions need a lock held. Other compilers see nothing.
//
// The attributes only bind to a lock type that is itself annotated as a
// capability; libstdc++'s std::mutex is not, so annotated members need an
// annotated lock type around it.
#pragma once

#if defined(__clang__)
#define LUMIVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMIVEX_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(capability(x))
#define LOCKABLE LUMIVEX_THREAD_ANNOTATION(lockable)
#define SCOPED_LOCKABLE LUMIVEX_THREAD_ANNOTATION(scoped_lockable)

// On data.
#define GUARDED_BY(x) LUMIVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LUMIVEX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order.
#define ACQUIRED_AFTER(...) LUMIVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) LUMIVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On functions: what the caller must (not) hold.
#define REQUIRES(...) LUMIVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LUMIVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMIVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) EXCLUDES(__VA_ARGS__)

// On functions: what they take and give back.
#define ACQUIRE(...) LUMIVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LUMIVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LUMIVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LUMIVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LUMIVEX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LUMIVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...)                                                                    \
    LUMIVEX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) LUMIVEX_THREAD_ANNOTATION(lock_returned(x))

// For the rare function whose locking the analysis cannot follow; say why
// where it is used.
#define NO_THREAD_SAFETY_ANALYSIS LUMIVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
