// Clang's thread-safety attributes under project names. clang++-19 checks
// them (-Wthread-safety, see scripts/thread-safety); for g++, which builds the
// project, they expand to nothing.
//
//   NIMBRA_GUARDED_BY(mu)      a member read and written only with mu held
//   NIMBRA_PT_GUARDED_BY(mu)   the object a member points to, likewise
//   NIMBRA_REQUIRES(mu)        a function called with mu held (the `_locked()`
//                              helpers); NIMBRA_REQUIRES_SHARED for reading only
//   NIMBRA_EXCLUDES(mu)        a function that takes mu itself
//   NIMBRA_ACQUIRE / RELEASE   a function that leaves mu held / released
//   NIMBRA_ACQUIRED_BEFORE     lock order between two mutexes
#pragma once

#if defined(__clang__)
#define NIMBRA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define NIMBRA_THREAD_ANNOTATION_(x)
#endif

#define NIMBRA_CAPABILITY(x) NIMBRA_THREAD_ANNOTATION_(capability(x))
#define NIMBRA_SCOPED_CAPABILITY NIMBRA_THREAD_ANNOTATION_(scoped_lockable)
#define NIMBRA_GUARDED_BY(x) NIMBRA_THREAD_ANNOTATION_(guarded_by(x))
#define NIMBRA_PT_GUARDED_BY(x) NIMBRA_THREAD_ANNOTATION_(pt_guarded_by(x))
#define NIMBRA_ACQUIRED_BEFORE(...) NIMBRA_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define NIMBRA_ACQUIRED_AFTER(...) NIMBRA_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define NIMBRA_REQUIRES(...) NIMBRA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define NIMBRA_REQUIRES_SHARED(...) NIMBRA_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define NIMBRA_ACQUIRE(...) NIMBRA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define NIMBRA_ACQUIRE_SHARED(...) NIMBRA_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define NIMBRA_RELEASE(...) NIMBRA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define NIMBRA_RELEASE_SHARED(...) NIMBRA_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define NIMBRA_RELEASE_GENERIC(...) NIMBRA_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define NIMBRA_TRY_ACQUIRE(...) NIMBRA_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define NIMBRA_TRY_ACQUIRE_SHARED(...) NIMBRA_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#define NIMBRA_EXCLUDES(...) NIMBRA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define NIMBRA_ASSERT_CAPABILITY(x) NIMBRA_THREAD_ANNOTATION_(assert_capability(x))
#define NIMBRA_RETURN_CAPABILITY(x) NIMBRA_THREAD_ANNOTATION_(lock_returned(x))
#define NIMBRA_NO_THREAD_SAFETY_ANALYSIS NIMBRA_THREAD_ANNOTATION_(no_thread_safety_analysis)
