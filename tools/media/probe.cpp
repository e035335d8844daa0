/*
 * Reads ffprobe's text in one pass over its lines, gathering the first video stream's fields, then
 * derives the upright size, the depth and the frame count from them. A line's meaning depends on
 * the stream it falls in, so the order of the lines matters. Malformed numbers are skipped and
 * leave the defaults standing; a missing stream, a missing size or an oversized frame ends the
 * parse with a reason.
 */
#include "tools/media/probe.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "tools/cli/text.h"

namespace bwk::cli {

const char* const kProbeEntries =
    "stream=codec_type,codec_name,profile,width,height,r_frame_rate,avg_frame_rate,nb_frames,pix_fmt:stream_side_data=rotation:"
    "format=duration";

namespace {

bool floatFormat(const std::string& pixFmt) {
    return pixFmt.find("f32") != std::string::npos || pixFmt.find("f16") != std::string::npos;
}

// The whole text as a whole number; false for anything else (N/A, overflow).
bool wholeNumber(const std::string& text, long long& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
}

// The finiteness test is needed because from_chars also accepts "inf" and "nan".
bool decimal(const std::string& text, double& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e && std::isfinite(out);
}

}  // namespace

// Matches on parts of the name, so byte order suffixes don't matter: "yuv420p10le" contains "p10"
// and is u16, while "yuv420p" matches nothing and is u8, as is an empty name.
Depth depthOfPixFmt(const std::string& f) {
    if (floatFormat(f)) return Depth::f32;
    // More than 8 bits per component: p9/p10/p12/p14/p16, rgb48, rgba64, gray16, ...
    for (const char* deep : {"p9", "p10", "p12", "p14", "p16", "48", "64", "gray9", "gray10", "gray12",
                             "gray14", "gray16", "y210", "y212", "v210", "x2rgb10", "x2bgr10", "p010",
                             "p016", "p210", "p216", "p410", "p416"})
        if (f.find(deep) != std::string::npos) return Depth::u16;
    return Depth::u8;
}

bool parseProbe(const std::string& text, ClipInfo& info, std::string& why) {
    info = ClipInfo{};
    bool inVideo = false, haveVideo = false;
    std::string codec, profile;  // ffprobe gives these before the stream's codec_type
    double duration = -1.0, rotation = 0.0;
    long long w = 0, h = 0;
    for (const std::string& line : splitLines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), val = line.substr(eq + 1);
        if (key == "codec_name") {
            codec = val;
            // A stream that reports no profile must not inherit the one of the stream before it.
            profile.clear();
        } else if (key == "profile") {
            profile = val;
        } else if (key == "codec_type") {
            // True only within the first video stream. A later stream, audio or video, turns it
            // off, so its width or rate can't overwrite what was read.
            inVideo = val == "video" && !haveVideo;
            if (inVideo) {
                haveVideo = true;
                info.codec = codec;
                info.profile = profile;
            }
            // Tested before inVideo because the duration asked for belongs to the container, not
            // to a stream.
            if (val == "audio") info.audio = true;
        } else if (key == "duration") {
            double d = 0.0;
            if (decimal(val, d) && d > 0.0) duration = d;
        } else if (inVideo) {
            long long n = 0;
            if (key == "width" && wholeNumber(val, n)) w = n;
            else if (key == "height" && wholeNumber(val, n)) h = n;
            else if (key == "pix_fmt") info.pixFmt = val;
            else if (key == "nb_frames" && wholeNumber(val, n) && n > 0 && n <= (1LL << 40)) info.promised = static_cast<long>(n);
            else if (key == "rotation") {
                double r = 0.0;
                if (decimal(val, r)) rotation = r;
            } else if (key == "r_frame_rate") {
                Rate r;
                if (parseRate(val, r)) info.rate = r;
            }
        }
    }
    if (!haveVideo) {
        why = "it has no video";
        return false;
    }
    if (w <= 0 || h <= 0) {
        why = "its video has no frame size";
        return false;
    }
    // ffmpeg turns frames upright by the stream's display matrix when it
    // decodes them; a quarter turn either way swaps the frame's sides.
    double turn = std::fmod(-rotation, 360.0);
    if (turn < 0.0) turn += 360.0;
    // Within a degree counts as a quarter turn. 360 is listed so that 359.5 lands on 0; an angle
    // such as 45 matches nothing and leaves the rotation at 0.
    for (const int q : {0, 90, 180, 270, 360})
        if (std::fabs(turn - q) < 1.0) info.rotation = q % 360;
    if (info.rotation == 90 || info.rotation == 270) std::swap(w, h);
    info.depth = depthOfPixFmt(info.pixFmt);
    const bool floatPipe = info.depth == Depth::f32 || info.depth == Depth::half;
    // Checked while the sides are still long long: passing also bounds each to 2^30, so the casts
    // to int below can't overflow. With 4 channels a pixel costs 32 bytes for float frames and 24
    // for others.
    if (const std::string big = pictureTooLarge(w, h, 4, floatPipe ? 4 : 2); !big.empty()) {
        why = big;
        return false;
    }
    info.w = static_cast<int>(w);
    info.h = static_cast<int>(h);
    info.frames = info.promised;
    // Without a count from the container, the duration gives an estimate: 10.01 s at 24000/1001 is
    // 240 frames. An estimate out of range leaves -1, unknown.
    if (info.frames <= 0 && duration > 0.0) {
        const double estimate = duration * info.rate.value();
        if (estimate >= 1.0 && estimate < 1e12) info.frames = std::lround(estimate);
    }
    return true;
}

}  // namespace bwk::cli
