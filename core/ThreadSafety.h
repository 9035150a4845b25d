// Clang thread-safety annotations. Under clang with -Wthread-safety the
// compiler checks that guarded members are touched only with their mutex
// held and that lock-held methods (the _Unprotected suffix) are called with
// it; under gcc the macros are empty.
#pragma once

#if defined(__clang__)
#define VRX_TSA(x) __attribute__((x))
#else
#define VRX_TSA(x)
#endif

#define CAPABILITY(x) VRX_TSA(capability(x))
#define SCOPED_CAPABILITY VRX_TSA(scoped_lockable)
#define GUARDED_BY(x) VRX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VRX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VRX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VRX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VRX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VRX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VRX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VRX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VRX_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VRX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VRX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VRX_TSA(no_thread_safety_analysis)
