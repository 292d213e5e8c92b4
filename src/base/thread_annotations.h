// Lock annotations that clang checks with -Wthread-safety (`make thread-safety`); other
// compilers see nothing. A field a mutex guards says so with GUARDED_BY(mu_); a helper
// that expects the caller to hold the lock says REQUIRES(mu_); a method that takes the lock
// itself may say EXCLUDES(mu_). base/mutex.h has the mutex and lock that carry them.
//
//   Mutex mu_;
//   int64_t seq_ GUARDED_BY(mu_) = 0;
//   Status writeLocked(const Item& item) REQUIRES(mu_);
//
// NOTE: a lambda is checked as a function of its own that holds nothing: one that reads
// guarded fields, such as a condition variable's predicate, says REQUIRES(mu_) too.
#pragma once

#if defined(__clang__)
#define TAVRIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (capabilities) named `x` in diagnostics.
#define CAPABILITY(x) TAVRIX_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a capability from construction to destruction.
#define SCOPED_CAPABILITY TAVRIX_THREAD_ANNOTATION(scoped_lockable)

// On a field: reads and writes need `x` held (reads: shared or exclusive).
#define GUARDED_BY(x) TAVRIX_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to needs `x` held.
#define PT_GUARDED_BY(x) TAVRIX_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex field: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) TAVRIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVRIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities (exclusively, or at least shared).
#define REQUIRES(...) TAVRIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold them (the function takes them itself).
#define EXCLUDES(...) TAVRIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives back the capabilities (with no argument: `this`).
#define ACQUIRE(...) TAVRIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TAVRIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: takes the capability when it returns `result`.
#define TRY_ACQUIRE(...) TAVRIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TAVRIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: fails at run time unless the capability is held, so the analysis may
// assume it is from there on.
#define ASSERT_CAPABILITY(x) TAVRIX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TAVRIX_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) TAVRIX_THREAD_ANNOTATION(lock_returned(x))

// On a function: not checked. Each use says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS TAVRIX_THREAD_ANNOTATION(no_thread_safety_analysis)
