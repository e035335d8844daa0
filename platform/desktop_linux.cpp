// Desktop services on Linux. The clipboard and the chooser come from the
// desktop's own command-line tools (wl-paste, xclip or xsel; zenity or
// kdialog), each started directly with an argument vector and a time limit;
// without a display or without any of the tools the clipboard is empty and
// the chooser chooses nothing. Reading a file is plain standard C++.
#include "platform/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "platform/desktop_internal.h"

extern char** environ;

namespace bwk::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Keeps `fd` clear of 0, 1 and 2, which the child's file actions overwrite;
// only possible when the host itself runs without standard streams.
bool aboveStdio(Fd& f) {
    if (f.fd > 2) return true;
    const int moved = fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    f.close();
    f.fd = moved;
    return true;
}

// Waits for the child until `deadline`; kills it when the deadline passes
// first. Returns its wait status, or -1 when it was killed or is not ours to
// wait for (a host that ignores SIGCHLD reaps children itself).
int reap(pid_t pid, Clock::time_point deadline, bool kill) {
    int st = 0;
    while (!kill) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                std::size_t maxOut) {
    ToolRun run;
    if (argv.empty()) return run;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return run;
    Fd readEnd{ends[0]}, writeEnd{ends[1]};
    if (!aboveStdio(readEnd) || !aboveStdio(writeEnd)) return run;

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&files) != 0) return run;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return run;
    }
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, writeEnd.fd, 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with no blocked signals and default handlers, whatever
    // the host has set up for its own threads.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    writeEnd.close();
    if (spawned != 0) return run;
    run.started = true;

    const Clock::time_point deadline = Clock::now() + limit;
    bool kill = false;
    char chunk[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill = true;
            break;
        }
        pollfd p{readEnd.fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            kill = true;
            break;
        }
        if (ready <= 0) continue;
        const ssize_t n = read(readEnd.fd, chunk, sizeof chunk);
        if (n == 0) break;  // the child closed its output
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            kill = true;
            break;
        }
        if (run.out.size() + static_cast<std::size_t>(n) > maxOut) {
            kill = true;
            break;
        }
        run.out.append(chunk, static_cast<std::size_t>(n));
    }
    readEnd.close();
    const int st = reap(pid, deadline, kill);
    if (st >= 0 && WIFEXITED(st)) {
        run.exited = true;
        run.status = WEXITSTATUS(st);
    }
    return run;
}

namespace {

bool hasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

bool hasDisplay() { return hasEnv("WAYLAND_DISPLAY") || hasEnv("DISPLAY"); }

// The clipboard tools may only stall when a clipboard owner does not answer;
// a look document is a few kilobytes.
constexpr std::chrono::milliseconds kClipboardLimit{5000};
constexpr std::size_t kClipboardMax = std::size_t{256} << 20;

// The chooser waits for the user, so its limit only ends a dialog that was
// forgotten or hangs.
constexpr std::chrono::milliseconds kChooserLimit{15 * 60 * 1000};
constexpr std::size_t kPathMax = 65536;

constexpr const char* kChooserTitle = "Choose a .cube LUT";

// Whether `name` is an executable file in a folder of PATH, as posix_spawnp
// would find it.
bool onPath(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string all = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string dir = end > start ? all.substr(start, end - start) : std::string(".");
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

}  // namespace bwk::desktop

std::string bwkClipboardText() {
    using namespace bwk::desktop;
    std::string text;
    if (hookedClipboardText(text)) return text;

    std::vector<std::vector<std::string>> tools;
    if (hasEnv("WAYLAND_DISPLAY")) tools.push_back({"wl-paste", "--no-newline", "--type", "text"});
    if (hasEnv("DISPLAY")) {
        tools.push_back({"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"});
        tools.push_back({"xsel", "--clipboard", "--output"});
    }
    // The first tool that is installed answers; one that runs and fails means
    // the clipboard holds no text.
    for (const auto& argv : tools) {
        ToolRun run = runTool(argv, kClipboardLimit, kClipboardMax);
        if (!run.started) continue;
        if (!run.ok()) return {};
        run.out.resize(std::strlen(run.out.c_str()));
        return run.out;
    }
    return {};
}

bool bwkChooseCube(std::string& path) {
    using namespace bwk::desktop;
    bool chosen = false;
    if (hookedChooseCube(chosen, path)) return chosen;
    if (!hasDisplay()) return false;

    const char* home = std::getenv("HOME");
    const std::string start = home != nullptr && *home != '\0' ? std::string(home) + "/" : ".";
    std::vector<std::string> zenity = {"zenity", "--file-selection", std::string("--title=") + kChooserTitle,
                                       "--file-filter=.cube LUT files | *.cube *.CUBE"};
    std::vector<std::string> kdialog = {"kdialog", "--title", kChooserTitle, "--getopenfilename", start,
                                        "*.cube *.CUBE|.cube LUT files"};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const bool kde = desktop != nullptr && std::strstr(desktop, "KDE") != nullptr;
    const std::vector<std::string>* order[2] = {&zenity, &kdialog};
    if (kde) std::swap(order[0], order[1]);

    for (const auto* argv : order) {
        ToolRun run = runTool(*argv, kChooserLimit, kPathMax);
        if (!run.started) continue;
        // Anything but a clean exit is a cancel (or a dialog that failed).
        if (!run.ok()) return false;
        std::string& chosenPath = run.out;
        if (!chosenPath.empty() && chosenPath.back() == '\n') chosenPath.pop_back();
        if (chosenPath.empty() || chosenPath.find('\0') != std::string::npos) return false;
        path = std::move(chosenPath);
        return true;
    }
    return false;
}

std::string bwkClipboardMissing() {
    using namespace bwk::desktop;
    if (clipboardHooked()) return {};
    if (!hasDisplay()) return "No display to take the clipboard from: DISPLAY and WAYLAND_DISPLAY are not set.";
    if (hasEnv("WAYLAND_DISPLAY") && onPath("wl-paste")) return {};
    if (hasEnv("DISPLAY") && (onPath("xclip") || onPath("xsel"))) return {};
    return hasEnv("WAYLAND_DISPLAY") && !hasEnv("DISPLAY")
               ? "No clipboard program found: install wl-clipboard."
               : "No clipboard program found: install wl-clipboard or xclip.";
}

std::string bwkChooserMissing() {
    using namespace bwk::desktop;
    if (chooserHooked()) return {};
    if (!hasDisplay()) return "No display to show a file chooser on: DISPLAY and WAYLAND_DISPLAY are not set.";
    if (onPath("zenity") || onPath("kdialog")) return {};
    return "No file chooser found: install zenity or kdialog.";
}

bool bwkReadFile(const std::string& path, std::string& out) {
    // A path with a NUL byte in it names no file (the system would read only
    // the part before the NUL).
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes;
    char chunk[65536];
    for (;;) {
        in.read(chunk, sizeof chunk);
        const std::streamsize n = in.gcount();
        if (n > 0) bytes.append(chunk, static_cast<std::size_t>(n));
        if (!in) break;
    }
    // End of file sets eof and fail together; a read error (a folder, an I/O
    // failure) sets bad.
    if (in.bad() || !in.eof()) return false;
    out = std::move(bytes);
    return true;
}
