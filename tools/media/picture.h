// What the command-line host moves around: pictures as RGBA floats with the
// top row first (the order of files, pipes and host worlds), the depth they
// came in at, and the one error type every failure turns into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/image.h"

namespace bwk::cli {

// What a still file says about itself beyond its pixels (colour profile,
// camera data, orientation), carried from the input to the output.
struct StillMetadata;

// A failure that ends the run: one line for the user, exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Depth { u8, u16, half, f32 };

const char* depthName(Depth d);

struct Picture {
    int w = 0;
    int h = 0;
    int channels = 4;          // channels of the file it came from or goes to (3 or 4)
    Depth depth = Depth::u8;   // storage depth of that file
    int bits = 0;              // bits per sample when the file packs them (10-bit DPX), else 0
    std::shared_ptr<const StillMetadata> meta;  // none for clips and made-up pictures
    std::string colourSpace;   // written into an OpenEXR as its "colorSpace" when set (tools/colour.h)
    FrameValues px;            // w * h * 4, RGBA, top row first; growing leaves values unset

    void resize(int width, int height) {
        w = width;
        h = height;
        px.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0.0f);
    }
    float* row(int y) { return px.data() + static_cast<std::size_t>(y) * w * 4; }
    const float* row(int y) const { return px.data() + static_cast<std::size_t>(y) * w * 4; }
};

// The most memory one picture may take while it is read: its samples as
// they come from the file or the pipe plus its RGBA floats.
inline constexpr std::uint64_t kMaxPictureBytes = std::uint64_t{4} << 30;

// Empty when a w x h picture of `channels` samples of `bytesPerSample` bytes
// each, read into RGBA floats, stays within kMaxPictureBytes; else the reason.
inline std::string pictureTooLarge(long long w, long long h, int channels, int bytesPerSample) {
    const std::uint64_t perPixel = static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(bytesPerSample) + 16;
    const bool fits = w > 0 && h > 0 && w <= (1LL << 30) && h <= (1LL << 30) &&
                      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= kMaxPictureBytes / perPixel;
    if (fits) return {};
    const double gib = static_cast<double>(w) * static_cast<double>(h) * static_cast<double>(perPixel) / 1073741824.0;
    char need[32];
    std::snprintf(need, sizeof need, "%.1f", gib);
    return std::to_string(w) + "x" + std::to_string(h) + " with " + std::to_string(channels) + " channels needs " +
           need + " GiB of memory, more than the 4 GiB brasswick takes for one picture";
}

// A frame rate as a fraction, so that 24000/1001 stays exact.
struct Rate {
    std::int64_t num = 24;
    std::int64_t den = 1;
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// "24", "24000/1001", "23.976", "29.97" (the NTSC rates become their exact fractions).
bool parseRate(const std::string& text, Rate& out);
std::string rateText(const Rate& r);

}  // namespace bwk::cli
