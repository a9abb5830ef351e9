#pragma once

// Clang's thread-safety annotations, so that the compiler checks which lock guards which member: a member
// marked GUARDED_BY(mu_) may only be read or written while `mu_` is held, and a function marked
// REQUIRES(mu_) only called with it held. The clang builds (the asan, tsan and fuzz presets) compile with
// -Wthread-safety and every warning is an error there; with g++ the macros expand to nothing. The lock
// they name must be a capability: core::Mutex (core/mutex.h), not a bare std::mutex.
//
// A lambda that runs under the lock (a condition variable's predicate, a helper called with the lock
// held) is checked as a function of its own and says so itself: [&]() REQUIRES(mu_) { return ready_; }.

#if defined(__clang__)
#define TESSARYN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARYN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TESSARYN_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TESSARYN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mu) TESSARYN_THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) TESSARYN_THREAD_ANNOTATION(pt_guarded_by(mu))
#define ACQUIRED_AFTER(...) TESSARYN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TESSARYN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSARYN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSARYN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSARYN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSARYN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TESSARYN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESSARYN_THREAD_ANNOTATION(no_thread_safety_analysis)
