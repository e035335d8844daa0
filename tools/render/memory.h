// The render's memory and the process's end: a still's memory made ready
// while its picture is read, and a quick exit once the output is in place.
#pragma once

#include <atomic>

namespace bwk::cli {

// Makes ready the memory a still of w x h takes while it is being read on
// another thread; stops touching when `read` is set. Nothing in sanitizer
// builds or without the GNU C library.
void prepareForStill(int w, int h, const std::atomic<bool>& read);

// The end of a render whose output is complete and in place: the program
// leaves at once with status 0 (sanitizer builds return, so that their
// checks at exit still run).
void leaveDone();

}  // namespace bwk::cli
