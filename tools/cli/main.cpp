// brasswick: renders stills, image sequences and clips through the effect.
// This file is the dispatch: the command line read into Options, the
// command's row of the table run, its failure said in one line.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tools/cli/interrupt.h"
#include "tools/cli/large_pages.h"
#include "tools/cli/listings.h"
#include "tools/cli/options.h"
#include "tools/media/picture.h"

using namespace bwk::cli;

namespace {

// Set on Ctrl-C or SIGTERM, which end the program through tools/cli/interrupt.h.
volatile std::sig_atomic_t gStop = 0;

// A failure's one line, unless a signal is ending the program.
void sayFailure(const char* what) {
    interrupt::awaitIfSignalled();
    std::fprintf(stderr, "brasswick: %s\n", what);
}

int run(int argc, char** argv) {
    try {
        // Written at build time from the tables: the manual and the completion.
        if (argc == 2 && (std::strcmp(argv[1], "--man-page") == 0 || std::strcmp(argv[1], "--bash-completion") == 0)) {
            const Catalogue c = catalogue();
            std::fputs((argv[1][2] == 'm' ? manPage(c) : bashCompletion(c)).c_str(), stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        const Options o = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        // A look document describes the whole look, so the built-in look
        // applied before it leaves no trace: worth a word, not a refusal.
        if (!o.look.empty() && !o.lookFile.empty() && o.command != "bench" && o.command != "help" &&
            o.command != "version")
            std::fprintf(stderr, "brasswick: %s sets the whole look, so --look \"%s\" has no effect\n",
                         o.lookFile.c_str(), o.look.c_str());
        return runCommand(o, gStop);
    } catch (const Failure& f) {
        sayFailure(f.what());
    } catch (const std::bad_alloc&) {
        sayFailure("out of memory");
    } catch (const std::exception& e) {
        sayFailure(e.what());
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program proper run directly (not through the starter, which does
    // it without loading this program twice) starts itself once more with
    // the large-page tunable; either way the caller's own setting is put
    // back before anything is started.
    if (!large_pages::restarted() && large_pages::ask()) ::execv("/proc/self/exe", argv);
    large_pages::restoreCaller();
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails (EFBIG) and is reported like any
    // other failed write, instead of the signal ending the program mid-file.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C and SIGTERM end any command within moments, leaving nothing
    // behind, with status 130 or 143: once one has come, the command's own
    // ending (its return, its failure line) waits for that.
    interrupt::install(&gStop);
    const int status = run(argc, argv);
    interrupt::awaitIfSignalled();
    return status;
}
