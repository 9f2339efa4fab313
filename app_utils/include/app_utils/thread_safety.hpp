// app_utils/thread_safety.hpp
//   ZELK_GUARDED_BY(m) ...   clang's thread-safety attributes, empty under other compilers
//
// scripts/check_locks.sh runs clang's analysis (-Wthread-safety) over the annotated code: a
// field read or written without the lock that guards it, a `_locked` function called without
// its lock, or two locks of one object taken against their declared order fail the check.
// The lock types that carry these attributes are in app_utils/locks.hpp.
#pragma once

#if defined(__clang__)
#define ZELK_CAPABILITY(name) __attribute__((capability(name)))
#define ZELK_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define ZELK_GUARDED_BY(m) __attribute__((guarded_by(m)))
#define ZELK_PT_GUARDED_BY(m) __attribute__((pt_guarded_by(m)))
#define ZELK_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#define ZELK_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define ZELK_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define ZELK_REQUIRES_SHARED(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define ZELK_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define ZELK_ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define ZELK_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define ZELK_RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define ZELK_RELEASE_GENERIC(...) __attribute__((release_generic_capability(__VA_ARGS__)))
#define ZELK_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define ZELK_TRY_ACQUIRE_SHARED(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define ZELK_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define ZELK_ASSERT_CAPABILITY(m) __attribute__((assert_capability(m)))
#define ZELK_RETURN_CAPABILITY(m) __attribute__((lock_returned(m)))
// A deliberate exception, each with its reason beside it.
#define ZELK_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#define ZELK_CAPABILITY(name)
#define ZELK_SCOPED_CAPABILITY
#define ZELK_GUARDED_BY(m)
#define ZELK_PT_GUARDED_BY(m)
#define ZELK_ACQUIRED_AFTER(...)
#define ZELK_ACQUIRED_BEFORE(...)
#define ZELK_REQUIRES(...)
#define ZELK_REQUIRES_SHARED(...)
#define ZELK_ACQUIRE(...)
#define ZELK_ACQUIRE_SHARED(...)
#define ZELK_RELEASE(...)
#define ZELK_RELEASE_SHARED(...)
#define ZELK_RELEASE_GENERIC(...)
#define ZELK_TRY_ACQUIRE(...)
#define ZELK_TRY_ACQUIRE_SHARED(...)
#define ZELK_EXCLUDES(...)
#define ZELK_ASSERT_CAPABILITY(m)
#define ZELK_RETURN_CAPABILITY(m)
#define ZELK_NO_THREAD_SAFETY_ANALYSIS
#endif
