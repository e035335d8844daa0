// What a command reads and writes, by kind: a still, a numbered sequence or
// a clip, each decided once, from the name (and, for an input, the file).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/media/media.h"
#include "tools/media/probe.h"

namespace bwk::cli {

enum class FileKind { still, sequence, clip };

// The kind an output name asks for: a numbered pattern, a video container,
// or a still format that can be written. Throws Failure naming the file for
// a name that is none of them.
FileKind outputKind(const std::string& path);

// Which frames of a sequence or clip are wanted (--frames, --allow-gaps).
struct FrameRange {
    std::optional<std::pair<long, long>> frames;  // inclusive
    bool allowGaps = false;  // a missing frame of a sequence holds the one before
};

struct Source {
    FileKind kind = FileKind::still;
    std::string path;
    Pattern pattern;
    std::vector<long> numbers;  // sequence frame numbers to render
    std::vector<long> files;    // the frame each one reads: itself, or with --allow-gaps the one it holds
    std::vector<std::string> held;  // a line for each run of missing frames held, said once the render goes ahead
    ClipInfo clip;

    // The file a still or a sequence's first frame is read from; empty for a clip.
    std::string firstFile() const;
};

// The source at `path`, its kind decided once: a sequence's frames within
// the range (`firstOnly`: only the first frame is wanted, gaps don't
// matter), a clip probed. Throws Failure naming the file.
Source openSource(const std::string& path, const FrameRange& range, bool firstOnly = false);

}  // namespace bwk::cli
