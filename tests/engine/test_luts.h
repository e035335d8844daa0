// Small LUTs the engine tests share.
#pragma once

#include <algorithm>

#include "engine/image.h"

namespace bwk::fixtures {

// A 5-point cube with a gentle warm twist, so that it changes every colour.
inline Lut warmCube() {
    Lut lut;
    lut.size = 5;
    for (int b = 0; b < 5; ++b)
        for (int g = 0; g < 5; ++g)
            for (int r = 0; r < 5; ++r) {
                const float fr = r / 4.0f, fg = g / 4.0f, fb = b / 4.0f;
                lut.data.insert(lut.data.end(), {std::min(1.0f, fr * 0.9f + 0.08f), fg * fg * 0.2f + fg * 0.75f,
                                                 fb * 0.85f + fr * 0.05f});
            }
    return lut;
}

}  // namespace bwk::fixtures
