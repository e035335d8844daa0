// The pixel layouts a host hands the effect, named once for the render
// command, the in-process host and the command line. The value is the mode
// number of a render.
#pragma once

#include <array>

namespace bwk {

enum class PixelLayout : int {
    ae8 = 0,      // After Effects 8-bit A, R, G, B
    ae16 = 1,     // After Effects 16-bit A, R, G, B, 0..32768
    pr8 = 2,      // Premiere 8-bit B, G, R, A
    prFloat = 3,  // Premiere 32-bit float B, G, R, A
};

// Every layout, in mode order: the list code walks to name, parse or test them.
inline constexpr std::array<PixelLayout, 4> kPixelLayouts = {PixelLayout::ae8, PixelLayout::ae16, PixelLayout::pr8,
                                                             PixelLayout::prFloat};

}  // namespace bwk
