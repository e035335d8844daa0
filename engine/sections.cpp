#include "engine/sections.h"

#include <cmath>

#include "engine/detail.h"

namespace bwk {

InputConsts inputConsts(const Params& p, const Lut* lut) {
    return {effectiveLutPos(p, lut) == 1 ? lut : nullptr, p.lutAmt, std::exp2(p.exposure)};
}

OffsetConsts offsetConsts(const Params& p, const float jit[6], int W, int H) {
    const float across = 0.00052083336f;  // 1 / 1920
    const float upDown = (static_cast<float>(W) / 1920.0f) / static_cast<float>(H);
    OffsetConsts k{};
    k.off[0] = (p.rX + jit[0]) * across;
    k.off[1] = (p.rY + jit[1]) * upDown;
    k.off[2] = (p.gX + jit[2]) * across;
    k.off[3] = (p.gY + jit[3]) * upDown;
    k.off[4] = (p.bX + jit[4]) * across;
    k.off[5] = (p.bY + jit[5]) * upDown;
    k.scaleR = 1.0f - p.fringe / 960.0f;
    k.scaleB = 1.0f + p.fringe / 960.0f;
    k.mix = p.offsetMix;
    return k;
}

V3 offsetPixel(const Buf& cur, float u, float v, V3 lin, const OffsetConsts& k) {
    float s[4];
    cur.sample(0.5f + (u - 0.5f) * k.scaleR - k.off[0], 0.5f + (v - 0.5f) * k.scaleR - k.off[1], s);
    const float red = s[0];
    cur.sample((u - 0.5f) + 0.5f - k.off[2], (v - 0.5f) + 0.5f - k.off[3], s);
    const float green = s[1];
    cur.sample(0.5f + (u - 0.5f) * k.scaleB - k.off[4], 0.5f + (v - 0.5f) * k.scaleB - k.off[5], s);
    const float blue = s[2];
    return lerp(lin, {red, green, blue}, k.mix);
}

ScatterConsts scatterConsts() { return {{1.0f, 0.3f, 0.07f}}; }

V3 squashPixel(V3 lin, float localLog2, const Params& p) {
    const float L = std::max(luma(lin), 0.000001f);
    const float x = std::log2(L / 0.18f);  // the pixel's level
    const float base = localLog2 + kStopsOfGrey;
    const float xl = base + (x - base) * (1.0f - p.detail);
    const float shift = xl - x;

    const float gain = std::exp2(curve(xl, p) - x);
    const V3 linked = {lin.r * gain, lin.g * gain, lin.b * gain};

    auto own = [&](float c) {
        return 0.18f * std::exp2(curve(std::log2(std::max(c, 0.000001f) / 0.18f) + shift, p));
    };
    const V3 per = {own(lin.r), own(lin.g), own(lin.b)};

    const V3 col = lerp(per, linked, p.link);
    return lerp(lin, {softClip(col.r), softClip(col.g), softClip(col.b)}, p.squashMix);
}

GlueConsts glueConsts(const Params& p) {
    GlueConsts k{};
    k.an = anchorCount(p.anchors);
    k.rot = p.anchorRot * 3.1415927f / 180.0f;
    detail::hueToDir(p.shHue, k.shDir);
    detail::hueToDir(p.hiHue, k.hiDir);
    return k;
}

V3 gluePixel(V3 lin, const Params& p, const GlueConsts& k) {
    // Dye bleed in linear light: each layer picks up a little of the others.
    const V3 m = {0.84f * lin.r + 0.12f * lin.g + 0.04f * lin.b,
                  0.07f * lin.r + 0.85f * lin.g + 0.08f * lin.b,
                  0.03f * lin.r + 0.11f * lin.g + 0.86f * lin.b};
    const V3 c = lerp(lin, m, p.bleed);

    // Luma, chroma and hue of the display colour.
    const V3 d = toSrgb(c);
    const float Y = luma(d);
    const float Cb = (d.b - Y) / 1.8556f;
    const float Cr = (d.r - Y) / 1.5748f;
    const float C = std::sqrt(Cb * Cb + Cr * Cr);
    const float h = C > 0.00001f ? std::atan2(Cr, Cb) : 0.0f;

    // Chroma compressor with a knee as wide as its threshold, then saturation.
    const float C2 = comp(C, p.satThresh, p.satRatio, p.satThresh) * p.sat;

    // Hue gravity toward the anchors, faded in over the first 0.06 of chroma.
    const float s = smoothstep01(C / 0.06f);
    const float h2 = h - p.gravity * s * std::sin(k.an * (h - k.rot)) / k.an;

    // Split tint: shadows toward one hue, highlights toward another.
    const float ws = (1.0f - Y) * (1.0f - Y);
    const float wh = Y * Y;
    const float Cb2 = C2 * std::cos(h2) + ws * p.shAmt * k.shDir[0] + wh * p.hiAmt * k.hiDir[0];
    const float Cr2 = C2 * std::sin(h2) + ws * p.shAmt * k.shDir[1] + wh * p.hiAmt * k.hiDir[1];

    // Back to display values with the luma unchanged.
    const float r = Y + 1.5748f * Cr2;
    const float b = Y + 1.8556f * Cb2;
    const float g = (Y - 0.2126f * r - 0.0722f * b) / 0.7152f;

    const V3 e = toSrgb(lin);
    return toLin(lerp(e, {r, g, b}, p.glueMix));
}

PrintConsts printConsts(int W, int H) {
    const float aspect = static_cast<float>(W) / static_cast<float>(H);
    return {aspect, std::sqrt(aspect * aspect + 1.0f) * 0.5f};
}

V3 printPixel(V3 lin, float u, float v, const Params& p, const PrintConsts& k) {
    const V3 d0 = toSrgb(lin);
    const float vig = vignetteFactor(vignetteRadius(u, v, k), p.vignette);
    auto limit = [&](float c) { return (p.fade + (p.cap - p.fade) * std::clamp(c, 0.0f, 1.0f)) * vig; };
    const V3 d = {limit(d0.r), limit(d0.g), limit(d0.b)};
    return toLin(lerp(d0, d, p.printMix));
}

OutputConsts outputConsts(const Params& p, const Lut* lut) {
    const std::int32_t pos = effectiveLutPos(p, lut);
    return {pos == 1 ? lut : nullptr, pos == 2 ? lut : nullptr, p.lutAmt, p.mix};
}

V3 outputPixel(V3 d, V3 dry, const OutputConsts& k) {
    if (k.lutAfter != nullptr) {
        const V3 clamped = {std::clamp(d.r, 0.0f, 1.0f), std::clamp(d.g, 0.0f, 1.0f),
                            std::clamp(d.b, 0.0f, 1.0f)};
        d = lerp(d, lutLookup(*k.lutAfter, clamped), k.lutAmt);
    }
    const V3 o = lerp(dry, d, k.mix);
    auto keep = [](float c, float s) { return std::clamp(c, std::min(s, 0.0f), std::max(s, 1.0f)); };
    return {keep(o.r, dry.r), keep(o.g, dry.g), keep(o.b, dry.b)};
}

}  // namespace bwk
