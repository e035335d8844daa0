/*
 * Turns a frame rate typed by a user or reported by ffprobe into an exact fraction, and turns
 * rates and storage depths back into text for messages.
 */
#include "tools/media/picture.h"

#include <cmath>
#include <cstdint>

#include "tools/cli/text.h"

namespace bwk::cli {

// Leaves `out` untouched on failure, so parseProbe keeps its default of 24/1 when the text is no
// rate.
bool parseRate(const std::string& text, Rate& out) {
    const auto slash = text.find('/');
    // A fraction is kept as given, neither reduced nor held to the 1000 limit below: "50/2" stays
    // 50/2.
    if (slash != std::string::npos) {
        long n = 0, d = 0;
        if (!parseInt(text.substr(0, slash), n) || !parseInt(text.substr(slash + 1), d) || n <= 0 || d <= 0)
            return false;
        out = {n, d};
        return true;
    }
    double v = 0.0;
    if (!parseNumber(text, v) || v <= 0.0 || v > 1000.0) return false;
    // For 29.97, 29.97 * 1.001 rounds to 30, giving 30000/1001. The tolerance is narrow: 23.98 is
    // 0.004 away from 23.976 and ends up as 23980/1000.
    for (const double ntsc : {23.976, 29.97, 47.952, 59.94, 119.88}) {
        if (std::fabs(v - ntsc) < 0.0015) {
            out = {std::llround(ntsc * 1001.0 / 1000.0) * 1000, 1001};
            return true;
        }
    }
    if (v == std::floor(v)) {
        out = {static_cast<std::int64_t>(v), 1};
        return true;
    }
    // Other decimals are kept to thousandths; one that rounds to nothing is
    // no rate at all (a clip at 0/1000 fps would have no frame times).
    const std::int64_t thousandths = std::llround(v * 1000.0);
    if (thousandths <= 0) return false;
    out = {thousandths, 1000};
    return true;
}

std::string rateText(const Rate& r) {
    return r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
}

const char* depthName(Depth d) {
    switch (d) {
        case Depth::u8: return "8-bit";
        case Depth::u16: return "16-bit";
        case Depth::half: return "half float";
        case Depth::f32: return "float";
    }
    return "";
}

}  // namespace bwk::cli
