#include "tools/media/source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include "tools/media/clip.h"
#include "tools/media/output_settings.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

// The most missing frames --allow-gaps holds (11.5 hours at 24 fps).
constexpr long kMaxHeldSequence = 1000000;

// A sequence's frames within the range, from its first frame on disk to its
// last: a missing one is an error naming it, unless --allow-gaps holds the
// frame before in its place (a line for each run of missing frames in s.held,
// said once the render goes ahead). `firstOnly`: only the first frame is
// wanted, gaps don't matter.
void sequenceFrames(Source& s, const FrameRange& range, bool firstOnly) {
    const std::vector<long> onDisk = listFrames(s.pattern);
    const auto& frames = range.frames;
    const long from = frames ? frames->first : LONG_MIN, to = frames ? frames->second : LONG_MAX;
    const long lo = onDisk.empty() ? 0 : std::max(from, onDisk.front());
    const long hi = onDisk.empty() ? -1 : std::min(to, onDisk.back());
    if (lo > hi)
        throw Failure("can't read " + s.path + ": no frames" +
                      (frames ? " from " + std::to_string(from) + " to " + std::to_string(to) : std::string()) + " found");
    // The frame on disk at or before lo, and those after it up to hi.
    auto at = std::upper_bound(onDisk.begin(), onDisk.end(), lo) - 1;
    if (firstOnly) {
        s.numbers = {lo};
        s.files = {*at};
        return;
    }
    // Frames missing between lo and hi: the first named, or held (up to a bound).
    const long present = static_cast<long>(std::upper_bound(onDisk.begin(), onDisk.end(), hi) -
                                           std::lower_bound(onDisk.begin(), onDisk.end(), lo));
    const long missing = hi - lo + 1 - present;
    if (missing > 0 && !range.allowGaps) {
        long first = lo;
        for (auto k = at; *k == first; ++k) ++first;  // past the frames on disk from lo on
        throw Failure("can't read " + s.path + ": frame " + std::to_string(first) + " (" + frameName(s.pattern, first) +
                      ") is missing; --allow-gaps holds the frame before in place of each missing one");
    }
    if (missing > kMaxHeldSequence)
        throw Failure("can't read " + s.path + ": " + std::to_string(missing) + " frames from " + std::to_string(lo) +
                      " to " + std::to_string(hi) + " are missing, more than --allow-gaps holds (" +
                      std::to_string(kMaxHeldSequence) + ")");
    for (long n = lo;; ++n) {
        if (at + 1 != onDisk.end() && *(at + 1) == n) ++at;
        if (*at != n && (n == lo || s.files.back() == n - 1)) {
            // The first frame of a run of missing ones: the run, said once.
            const long end = std::min(hi, at + 1 != onDisk.end() ? *(at + 1) - 1 : hi);
            s.held.push_back((end > n ? "frames " + std::to_string(n) + "-" + std::to_string(end)
                                      : "frame " + std::to_string(n)) +
                             " missing: holding frame " + std::to_string(*at));
        }
        s.numbers.push_back(n);
        s.files.push_back(*at);
        if (n == hi) break;
    }
}

}  // namespace

FileKind outputKind(const std::string& path) {
    Pattern p;
    if (parsePattern(path, p)) return FileKind::sequence;
    if (isClipName(path)) return FileKind::clip;
    if (canWriteStill(path)) return FileKind::still;
    const std::string ext = extensionOf(path);
    throw Failure("can't write " + path + ": no image writer or video container for " +
                  (ext.empty() ? std::string("a name without an extension") : "\"" + ext + "\""));
}

std::string Source::firstFile() const {
    if (kind == FileKind::sequence) return frameName(pattern, files[0]);
    return kind == FileKind::still ? path : std::string();
}

Source openSource(const std::string& path, const FrameRange& range, bool firstOnly) {
    Source s;
    s.path = path;
    if (parsePattern(path, s.pattern)) {
        s.kind = FileKind::sequence;
        sequenceFrames(s, range, firstOnly);
        return s;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Failure("can't read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Failure("can't read " + path + ": it is a folder");
    if (S_ISREG(st.st_mode) && st.st_size == 0) throw Failure("can't read " + path + ": the file is empty");
    if (isStillName(path)) {
        s.kind = FileKind::still;
        if (range.frames) throw Failure("--frames needs a sequence or a clip; " + path + " is a still");
        return s;
    }
    s.kind = FileKind::clip;
    s.clip = probeClip(path);
    return s;
}

}  // namespace bwk::cli
