/*
 * Turns the look, frame size and LUT into the constants the inline pixel formulas read, and holds
 * Offset's per-channel read, which needs offsetConsts' result.
 */
#include "engine/sections.h"

#include <cmath>

#include "engine/detail.h"

namespace bwk {

InputConsts inputConsts(const Params& p, const Lut* lut) {
    return {effectiveLutPos(p, lut) == kLutBefore ? lut : nullptr, p.lutAmt, std::exp2(p.exposure)};
}

OffsetConsts offsetConsts(const Params& p, const float jit[6], int W, int H) {
    const float across = 1.0f / detail::kReferenceWidth;
    // Vertical offsets also count pixels of a 1920-wide frame: 12 at 3840x2160 becomes 24/2160 of
    // the height.
    const float upDown = (static_cast<float>(W) / detail::kReferenceWidth) / static_cast<float>(H);
    OffsetConsts k{};
    k.off[0] = (p.rX + jit[0]) * across;
    k.off[1] = (p.rY + jit[1]) * upDown;
    k.off[2] = (p.gX + jit[2]) * across;
    k.off[3] = (p.gY + jit[3]) * upDown;
    k.off[4] = (p.bX + jit[4]) * across;
    k.off[5] = (p.bY + jit[5]) * upDown;
    // Red and blue scale oppositely about the centre: a fringe of 9.6 gives 0.99 and 1.01.
    k.scaleR = 1.0f - p.fringe / 960.0f;
    k.scaleB = 1.0f + p.fringe / 960.0f;
    k.mix = p.offsetMix;
    return k;
}

V3 offsetPixel(const Buf& cur, float u, float v, V3 lin, const OffsetConsts& k) {
    float spots[3];
    for (int c = 0; c < 3; ++c) {
        float s[4];
        // The spots differ per channel, so each sample yields just one kept value.
        cur.sample(tap(u, c, 0, k), tap(v, c, 1, k), s);
        spots[c] = s[c];
    }
    return offsetMix(lin, {spots[0], spots[1], spots[2]}, k);
}

ScatterConsts scatterConsts() {
    using detail::kHalationTint;
    return {{kHalationTint[0], kHalationTint[1], kHalationTint[2]}};
}

GlueConsts glueConsts(const Params& p) {
    GlueConsts k{};
    k.an = anchorCount(p.anchors);
    k.rot = p.anchorRot * 3.1415927f / 180.0f;
    detail::hueToDir(p.shHue, k.shDir);
    detail::hueToDir(p.hiHue, k.hiDir);
    return k;
}

PrintConsts printConsts(int W, int H) {
    const float aspect = static_cast<float>(W) / static_cast<float>(H);
    // A corner lies (aspect/2, 1/2) from the centre; dividing by this length makes vignetteRadius
    // 1 there.
    return {aspect, std::sqrt(aspect * aspect + 1.0f) * 0.5f};
}

OutputConsts outputConsts(const Params& p, const Lut* lut) {
    const std::int32_t pos = effectiveLutPos(p, lut);
    // At most one pointer is set, so the LUT is not applied on both sides; an unusable one leaves
    // both null.
    return {pos == kLutBefore ? lut : nullptr, pos == kLutAfter ? lut : nullptr, p.lutAmt, p.mix};
}


}  // namespace bwk
