// Clang's thread-safety attributes, so that which lock guards what is stated
// in the code and checked by `-Wthread-safety` in the clang build; other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define ORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVEL_THREAD_ANNOTATION(assert_capability(x))
// Lock order between two locks of one object, checked by clang under
// -Wthread-safety-beta (scripts/test turns it on). The order across objects
// is written in docs/development.md, "How a tick runs".
#define ACQUIRED_AFTER(...) ORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
