// What ffprobe says about a clip, read from its "key=value" lines. Kept apart
// from the process handling so that the parser of this outside text can be
// tested and fuzzed by itself.
#pragma once

#include <string>

#include "tools/media/picture.h"

namespace bwk::cli {

// The entries asked of ffprobe (-show_entries), in its default output form
// without section wrappers.
extern const char* const kProbeEntries;

struct ClipInfo {
    int w = 0;          // frame size as the frames arrive: upright, after the rotation
    int h = 0;
    int rotation = 0;   // degrees the stored frames are turned to stand upright: 0, 90, 180 or 270
    Rate rate;
    long frames = -1;   // frames to expect (from the count or the duration), -1 when unknown
    long promised = -1; // frames the container says it holds, -1 when it does not say
    bool audio = false;
    Depth depth = Depth::u8;  // of the source's pixel format
    std::string pixFmt;
    std::string codec;    // ffprobe's codec_name ("h264", "prores", ...)
    std::string profile;  // ffprobe's profile ("High", "HQ", "4444", ...)
};

// The storage depth of an ffmpeg pixel format: float, more than 8 bits, or 8.
Depth depthOfPixFmt(const std::string& pixFmt);

// Reads ffprobe's output. False, with the reason in `why`, when it describes
// no video stream brasswick can take (none, no size, or frames too large).
bool parseProbe(const std::string& text, ClipInfo& info, std::string& why);

}  // namespace bwk::cli
