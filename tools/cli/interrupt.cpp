#include "tools/cli/interrupt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/media/picture.h"

namespace bwk::cli::interrupt {

namespace {

struct Registry {
    std::recursive_timed_mutex mutex;  // once the watcher has it, it never gives it back
    std::vector<std::string> temps;
    std::vector<pid_t> children;
    std::string line = "interrupted; nothing was written";
};

// Never destroyed: the watcher may still use it while the program exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

int gWake[2] = {-1, -1};  // the handler writes the signal's number, the watcher reads it
int gStderr = -1;         // the real standard error, kept whatever is done to descriptor 2 meanwhile
volatile std::sig_atomic_t* gFlag = nullptr;
std::atomic<bool> gSignalled{false};  // lock-free, so the handler may set it
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int sig) {
    const int saved = errno;
    gSignalled.store(true);
    if (gFlag != nullptr) *gFlag = 1;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (::write(gWake[1], &b, 1) < 0) {}  // the pipe is full only when the watcher is already on its way
    errno = saved;
}

void writeAll(int fd, const std::string& s) {
    for (std::size_t put = 0; put < s.size();) {
        const ssize_t n = ::write(fd, s.data() + put, s.size() - put);
        if (n > 0) put += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
}

[[noreturn]] void watch() {
    unsigned char sig = 0;
    while (::read(gWake[0], &sig, 1) != 1) {}
    Registry& r = registry();
    // A guarded step under way (a file being created, a child being started,
    // files being moved into place) finishes first; one stuck in the kernel
    // does not hold the exit for long.
    if (!r.mutex.try_lock_for(std::chrono::milliseconds(500))) {
        // Stuck: what is registered is undone all the same.
    }
    // Children first: ffmpeg may still create or finish its output file.
    for (const pid_t p : r.children) ::kill(p, SIGKILL);
    for (const pid_t p : r.children) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    }
    for (const std::string& t : r.temps) ::unlink(t.c_str());
    if (!r.line.empty() && gStderr >= 0)
        writeAll(gStderr, std::string(::isatty(gStderr) == 1 ? "\n" : "") + "brasswick: " + r.line + "\n");
    ::_exit(statusFor(sig));
}

}  // namespace

void install(volatile std::sig_atomic_t* flag) {
    gFlag = flag;
    if (::pipe2(gWake, O_CLOEXEC) != 0) return;  // then the signals keep their default action, which also ends the program
    gStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls go on: the watcher, not the caller, deals with the signal.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void awaitIfSignalled() {
    if (!gSignalled.load() || gWake[0] < 0) return;
    for (;;) ::pause();  // the watcher ends the program
}

void guarded(const std::function<void()>& f) {
    std::lock_guard lock(registry().mutex);
    f();
}

void addTemp(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.temps.push_back(path);
}

void forgetTemp(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = std::find(r.temps.begin(), r.temps.end(), path); it != r.temps.end()) r.temps.erase(it);
}

void addChild(pid_t pid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.children.push_back(pid);
}

void forgetChild(pid_t pid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.children.erase(std::remove(r.children.begin(), r.children.end(), pid), r.children.end());
}

int reap(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    forgetChild(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

void say(const std::string& line) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.line = line;
}

void checkStop(const volatile std::sig_atomic_t& stop) {
    if (stop) throw Failure("interrupted; nothing was written");
}

}  // namespace bwk::cli::interrupt
