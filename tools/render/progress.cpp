#include "tools/render/progress.h"

#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace bwk::cli {

namespace {
// Whether stderr is a terminal, asked before main() starts any thread: while
// a still is read or written, stderr is briefly held elsewhere.
const bool kStderrIsTerminal = ::isatty(2) == 1;

std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}
}  // namespace

Progress::Progress(long total, bool enabled, std::string file)
    : total_(total), on_(enabled && kStderrIsTerminal), file_(std::move(file)),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_), lastKept_(start_), firstSeenAt_(start_) {
    if (on_) draw(false);
    keep(true);
}

Progress::~Progress() {
    if (on_ && drawn_) std::fputs("\n", stderr);
}

void Progress::frameDone() {
    ++done_;
    keep(done_ == total_);
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= std::chrono::milliseconds(100) || done_ == total_) {
        lastDraw_ = now;
        draw(false);
    }
}

void Progress::setDone(long done) {
    const auto now = std::chrono::steady_clock::now();
    if (done > done_ && firstSeen_ < 0) {
        firstSeen_ = done_;
        firstSeenAt_ = now;
    }
    done_ = done;
    if (on_ && (now - lastDraw_ >= std::chrono::milliseconds(100) || done_ == total_)) {
        lastDraw_ = now;
        draw(false);
    }
}

// The count into the file: under a temporary name renamed over it, so that
// a reader finds a whole number or the one before. Failing to write it only
// leaves the followers behind: never the render.
void Progress::keep(bool last) {
    if (file_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - lastKept_ < std::chrono::milliseconds(500)) return;
    lastKept_ = now;
    const std::string temp = file_ + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", done_);
    const bool ok = ::write(fd, line, static_cast<std::size_t>(n)) == n;
    if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), file_.c_str()) != 0) ::unlink(temp.c_str());
}

void Progress::finish() {
    keep(true);
    if (!on_) return;
    draw(true);
    std::fputs("\n", stderr);
    drawn_ = false;
    on_ = false;
}

void Progress::draw(bool last) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    double fps = elapsed > 0.0 ? static_cast<double>(done_) / elapsed : 0.0;
    if (firstSeen_ >= 0) {
        // Frames counted elsewhere: the speed since they began to arrive.
        const double since = std::chrono::duration<double>(now - firstSeenAt_).count();
        fps = since > 1.0 ? static_cast<double>(done_ - firstSeen_) / since : 0.0;
    }
    std::string line;
    char buf[160];
    if (total_ > 0) {
        const int width = 28;
        const long filled = (done_ >= total_) ? width : done_ * width / total_;
        line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
        std::snprintf(buf, sizeof buf, "frame %ld/%ld", done_, total_);
    } else {
        std::snprintf(buf, sizeof buf, "frame %ld", done_);
    }
    line += buf;
    std::snprintf(buf, sizeof buf, "  %.1f fps", fps);
    line += buf;
    if (last) line += "  took " + clock(elapsed);
    else if (total_ > 0 && fps > 0.0 && done_ > 0)
        line += "  " + clock(static_cast<double>(total_ - done_ > 0 ? total_ - done_ : 0) / fps) + " left";
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace bwk::cli
