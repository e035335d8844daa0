// How a clip is written: the encoder, its pixel format, profile and quality,
// chosen from the input unless the command line says otherwise. Plain
// functions of their inputs, apart from the processes that run ffmpeg.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/media/picture.h"

namespace bwk::cli {

// How a clip is written: the encoder, its pixel format and profile, and a
// quality on the encoder's own scale.
struct OutputSettings {
    std::string codec;            // ffmpeg's encoder name
    std::string pixFmt;           // empty: the encoder's nearest to the pipe's
    std::string profile;          // -profile:v, empty for none
    std::optional<int> quality;   // empty: the encoder's default
    // ffmpeg arguments for the video stream.
    std::vector<std::string> args() const;
    // "libx264 yuv420p, crf 18" for the one line the render prints.
    std::string text() const;
};

// A video container brasswick writes: its extension (lower case, no dot),
// the muxer ffmpeg is told (null: ffmpeg's guess from the name), and the
// encoder the defaults choose when the source's codec family does not fit
// (null: libx264), for a source of pictures first (null: `encoder`).
struct Container {
    const char* ext;
    const char* muxer;
    const char* encoder;
    const char* fromPictures;
    // Clips in it join end to end by copying their packets (ffmpeg's concat
    // demuxer), where the encoder's clips do too.
    bool joinsByCopy = false;
};
// The container of extension `ext` ("mov"), or null when it is none.
const Container* containerNamed(const std::string& ext);
// True when the name is a clip brasswick writes through ffmpeg (its
// extension, any case, names a container).
bool isClipName(const std::string& path);

// What the output settings follow by default.
struct OutputSource {
    std::string codec;     // the clip's codec_name; empty for a still sequence
    std::string profile;   // the clip's profile
    std::string pixFmt;    // the clip's pixel format
    Depth depth = Depth::u8;
    bool alpha = false;    // a still sequence with alpha
};

struct ClipInfo;

// What a render's output settings follow: a clip source's codec, profile and
// pixel format (`clip` null for a sequence), the frames' depth and channels.
OutputSource outputSourceOf(const ClipInfo* clip, Depth depth, int channels);

// The settings for writing `target` (its extension names the container):
// the source's codec family where the container takes it, its bit depth and
// chroma subsampling, unless --codec / --pix-fmt / --quality say otherwise.
// Throws Failure for a quality outside the encoder's scale or an encoder
// that has none.
OutputSettings chooseOutput(const OutputSource& src, const std::string& target, const std::string& codec,
                            const std::string& pixFmt, std::optional<int> quality);

// Every encoder the defaults may pick, with the first container that takes it.
struct OfferedEncoder {
    std::string name, container;
};
std::vector<OfferedEncoder> offeredEncoders();

// True when clips of consecutive frames that the encoder `codec` wrote apart
// into the container of `target` (mp4, m4v, mov, mkv, nut) join by copying
// their packets end to end: H.264, H.265, ProRes, Motion JPEG and FFV1.
bool joinsByCopy(const std::string& codec, const std::string& target);

// True when the encoder codes a frame that repeats the one before as nothing
// (libtheora): the file then holds fewer frames than it was given, and only
// its duration tells whether all of them arrived.
bool skipsRepeats(const std::string& codec);

// The quality scale of each encoder the defaults pick, for the usage text.
std::string qualityScales();
// Those encoders' names, for the manual and the completion.
std::vector<std::string> encoderNames();


// --quality for stills: what it sets in a format (by the image library's
// name for it: "png", "jpeg", "openexr"), null for a format without one.
struct StillQuality {
    const char* format;  // the writer's format name
    const char* name;    // as the user knows it
    int lo, hi;
    const char* scale;
};
const StillQuality* stillQualityOf(const std::string& format);
// Those scales, a line each, for the usage text.
std::string stillQualityScales();

}  // namespace bwk::cli
