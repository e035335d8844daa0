// brasswick as the user runs it: a small starter that sets the C library's
// large-page tunable and runs the program proper (brasswick-main, beside it)
// in its place, with the same arguments and process. It looks for
// brasswick-main beside itself (the build tree) and then in
// ../lib/brasswick/ (an installed tree), where the effect module sits too.
//
// Why the tunable: tools/cli/large_pages.h. The program proper could restart
// itself with the tunable (and does, when run directly), but it links the
// image library's 260 shared libraries, and loading them twice costs about
// half a second; this starter links only the C library.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "tools/cli/large_pages.h"

int main(int, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "brasswick: can't find the brasswick program itself: %s\n", std::strerror(errno));
        return 1;
    }
    self[n] = '\0';
    char* slash = std::strrchr(self, '/');
    // Beside the starter in the build tree; in lib/brasswick/ of an installed
    // tree (bin/brasswick, lib/brasswick/brasswick-main).
    const char* const kPlaces[] = {"brasswick-main", "../lib/brasswick/brasswick-main"};
    if (slash == nullptr) {
        std::fprintf(stderr, "brasswick: can't find the brasswick program itself in %s\n", self);
        return 1;
    }
    const std::size_t dirLen = static_cast<std::size_t>(slash + 1 - self);
    char tried[2 * PATH_MAX] = "";
    bool found = false;
    for (const char* place : kPlaces) {
        if (dirLen + std::strlen(place) + 1 > sizeof self) continue;
        std::memcpy(slash + 1, place, std::strlen(place) + 1);
        if (::access(self, X_OK) == 0) {
            found = true;
            break;
        }
        const std::size_t used = std::strlen(tried);
        std::snprintf(tried + used, sizeof tried - used, "%s%s", used ? " or " : "", self);
    }
    if (!found) {
        std::fprintf(stderr, "brasswick: can't find the program proper, brasswick-main: not at %s\n", tried);
        return 1;
    }

    // Unless the caller set the tunable itself (then it runs as it is).
    bwk::cli::large_pages::ask();
    ::execv(self, argv);
    std::fprintf(stderr, "brasswick: can't start %s: %s\n", self, std::strerror(errno));
    return 1;
}
