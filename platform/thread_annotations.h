// Clang's thread-safety attributes: which lock guards which data, checked at
// compile time by -Wthread-safety. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ORVET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVET_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORVET_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVET_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ACQUIRE_SHARED(...) ORVET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORVET_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
