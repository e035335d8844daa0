// Frames run to tens or hundreds of megabytes, and every fresh one is faulted
// in 4 KiB at a time; on some machines (virtual ones most of all) those faults
// cost more than the render itself. The C library backs its large blocks with
// 2 MiB pages when a tunable asks it to, and reads tunables only when a
// program starts: so the program is started (by the starter, or by itself
// once more) with the tunable added to whatever the caller set. Where that
// can't be done the program simply goes on with small pages.
//
// The tunable is for brasswick alone: the caller's own setting goes along in
// BRASSWICK_CALLER_TUNABLES ("=value", or empty when there was none) and is
// put back by the program before anything is started, so that ffmpeg and the
// other programs it runs get the environment the user gave.
//
// Only the C library here: the starter links nothing else.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bwk::cli::large_pages {

inline constexpr const char* kCallerTunables = "BRASSWICK_CALLER_TUNABLES";

// True when this process was started with the tunable by ask(): the caller's
// setting is waiting to be put back.
inline bool restarted() { return std::getenv(kCallerTunables) != nullptr; }

// Adds the large-page tunable to GLIBC_TUNABLES for the program about to be
// started (exec), keeping the caller's setting in BRASSWICK_CALLER_TUNABLES.
// False, with nothing changed, when the caller set the tunable itself, when
// the C library has no tunables, or when the setting does not fit.
inline bool ask() {
#if defined(__GLIBC__)
    constexpr const char* kTunable = "glibc.malloc.hugetlb";
    const char* have = std::getenv("GLIBC_TUNABLES");
    if (have != nullptr && std::strstr(have, kTunable) != nullptr) return false;  // the caller set it
    static char tunables[4096], caller[4096];
    const int len = std::snprintf(tunables, sizeof tunables, "%s%s%s=1", have != nullptr ? have : "",
                                  have != nullptr && *have != '\0' ? ":" : "", kTunable);
    // "=value" when the caller set it, empty when it did not.
    const int clen = std::snprintf(caller, sizeof caller, "%s%s", have != nullptr ? "=" : "", have != nullptr ? have : "");
    return len > 0 && static_cast<std::size_t>(len) < sizeof tunables && clen >= 0 &&
           static_cast<std::size_t>(clen) < sizeof caller && ::setenv(kCallerTunables, caller, 1) == 0 &&
           ::setenv("GLIBC_TUNABLES", tunables, 1) == 0;
#else
    return false;
#endif
}

// Puts the caller's own GLIBC_TUNABLES back (or takes it away when there was
// none), before the program starts anything.
inline void restoreCaller() {
    const char* caller = std::getenv(kCallerTunables);
    if (caller == nullptr) return;
    if (*caller == '=') ::setenv("GLIBC_TUNABLES", caller + 1, 1);
    else ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(kCallerTunables);
}

}  // namespace bwk::cli::large_pages
