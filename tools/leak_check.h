#pragma once
// Leak checking at a quiet moment, for the sanitizer build.
//
// The leak checker normally runs at process exit and stops every thread to scan
// their stacks. Libraries that the image reader pulls in start thread pools of
// their own (a logging library behind one of the formats keeps four threads) and
// tear them down during exit, so the check can meet a thread that is half gone,
// and its tracer then crashes on it now and again, failing a run that leaked
// nothing. Checking once at the end of main, while those threads sit idle,
// gives the same check without the race; the exit-time check then stands down.
// Without the leak checker this does nothing.

#if defined(__SANITIZE_ADDRESS__)
#define BWK_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define BWK_LEAK_CHECKER 1
#endif
#endif

#if defined(BWK_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace bwk {

inline void checkLeaksNow() {
#if defined(BWK_LEAK_CHECKER)
    __lsan_do_leak_check();
#endif
}

}  // namespace bwk
