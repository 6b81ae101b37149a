// Lock contracts that clang's thread-safety analysis checks (-Wthread-safety): which mutex guards a field,
// which a function needs held or takes. Other compilers read them as nothing.
#pragma once

#if defined(__clang__)
#define VELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTO_THREAD_ANNOTATION(x)
#endif

#define VELTO_CAPABILITY(name) VELTO_THREAD_ANNOTATION(capability(name))
#define VELTO_SCOPED_CAPABILITY VELTO_THREAD_ANNOTATION(scoped_lockable)
#define VELTO_GUARDED_BY(mutex) VELTO_THREAD_ANNOTATION(guarded_by(mutex))
#define VELTO_PT_GUARDED_BY(mutex) VELTO_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define VELTO_REQUIRES(...) VELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELTO_EXCLUDES(...) VELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELTO_ACQUIRE(...) VELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELTO_RELEASE(...) VELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELTO_ASSERT_CAPABILITY(x) VELTO_THREAD_ANNOTATION(assert_capability(x))
// The order in which mutexes are taken: a mutex declared VELTO_ACQUIRED_AFTER(other) is never taken while
// holding it first and then other (checked with -Wthread-safety-beta).
#define VELTO_ACQUIRED_AFTER(...) VELTO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELTO_NO_THREAD_SAFETY_ANALYSIS VELTO_THREAD_ANNOTATION(no_thread_safety_analysis)
