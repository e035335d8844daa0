#include "tools/render/progress.h"

#include <cstdio>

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

Progress::Progress(long total, bool enabled)
    : total_(total), on_(enabled && kStderrIsTerminal),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_) {
    if (on_) draw(false);
}

Progress::~Progress() {
    if (on_ && drawn_) std::fputs("\n", stderr);
}

void Progress::frameDone() {
    ++done_;
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= std::chrono::milliseconds(100) || done_ == total_) {
        lastDraw_ = now;
        draw(false);
    }
}

void Progress::finish() {
    if (!on_) return;
    draw(true);
    std::fputs("\n", stderr);
    drawn_ = false;
    on_ = false;
}

void Progress::draw(bool last) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = elapsed > 0.0 ? static_cast<double>(done_) / elapsed : 0.0;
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
