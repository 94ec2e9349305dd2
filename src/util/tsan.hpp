#pragma once
// Hand-offs through GLib (a source attached to another thread's main context)
// are synchronised by GLib's own locks, which ThreadSanitizer cannot see in an
// uninstrumented GLib. Marking both ends keeps its reports to real races.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEZ_TSAN 1
#endif
#endif
#if !defined(TEZ_TSAN) && defined(__SANITIZE_THREAD__)
#define TEZ_TSAN 1
#endif

#ifdef TEZ_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tez::tsan {

// Before handing `p` to another thread through GLib.
inline void handoff_release([[maybe_unused]] void* p) {
#ifdef TEZ_TSAN
    __tsan_release(p);
#endif
}

// On the receiving thread, before touching `p`.
inline void handoff_acquire([[maybe_unused]] void* p) {
#ifdef TEZ_TSAN
    __tsan_acquire(p);
#endif
}

}  // namespace tez::tsan
