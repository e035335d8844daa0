// Ctrl-C (SIGINT) and SIGTERM end any brasswick command at once, whatever
// its threads are doing: a worker may sit in open() on a FIFO, in a read, in
// a colour config's loading or a LUT's parsing, where no flag is ever looked
// at. The signal only wakes a watcher thread; the watcher stops the child
// processes (ffmpeg), removes the temporary files still registered, says so
// on one line and leaves with the usual status (130 for SIGINT, 143 for
// SIGTERM). Nothing the run was writing stays behind.
//
// What the watcher must undo is registered here: temporary files (while they
// are not in place) and children (until they are reaped). Creating such a
// file, starting such a child or moving files into place runs inside
// `guarded`, so that an interrupt either comes before it (and the watcher
// sees nothing to undo yet, and never lets it start) or after it (and sees it
// registered).
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include <sys/types.h>

namespace bwk::cli::interrupt {

// Installs the handlers and starts the watcher; `flag` is also set on a
// signal, for loops that look at one. Call once, before any other thread starts.
void install(volatile std::sig_atomic_t* flag);

// Called on the way out (a command's return, its failure line): once a
// signal has come, the watcher decides how the program ends, so this waits
// for it and never returns; otherwise it returns at once.
void awaitIfSignalled();

// Runs `f` so that an interrupt waits for it to finish (it must be short:
// creating a file, starting a process, a few renames).
void guarded(const std::function<void()>& f);

// Temporary files the watcher removes. Register inside `guarded` with the
// file's creation (or before it), forget once the file is in place or gone.
void addTemp(const std::string& path);
void forgetTemp(const std::string& path);

// Children the watcher kills and waits for. Register inside `guarded` with
// the start; forget only after the child has exited and before it is reaped
// (waitid with WNOWAIT), so that its number can't be another process's.
void addChild(pid_t pid);
void forgetChild(pid_t pid);

// Waits for the child to exit, reaping it only after it is forgotten here;
// returns its waitpid status.
int reap(pid_t pid);

// Throws Failure("interrupted; nothing was written") once `stop` is set:
// for a command's own loops, between frames and before a commit.
void checkStop(const volatile std::sig_atomic_t& stop);

// The line the watcher prints (after "brasswick: "); empty: none.
// By default "interrupted; nothing was written".
void say(const std::string& line);

// The exit status of a command ended by `sig`.
constexpr int statusFor(int sig) { return 128 + sig; }

}  // namespace bwk::cli::interrupt
