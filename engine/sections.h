// The per-pixel formulas of the software renderer, one group per section, as
// plain functions of the pixel and of the section's per-frame constants. Each
// group has one function that derives its constants from the look and the
// frame size, called once per pass, never per pixel. The GPU kernels compute
// the same steps in the same order; only where two sections meet in display
// values inside one pass does the software renderer leave out the round trip
// through linear light between them (meetInDisplay).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/buf.h"
#include "engine/detail.h"
#include "engine/image.h"
#include "engine/look.h"

namespace bwk {

// Rec. 709 luminance of a linear or display colour.
inline float luma(V3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

template <class M = LibMath>
[[gnu::always_inline]] inline V3 toLin(V3 c) {
    return {toLin<M>(c.r), toLin<M>(c.g), toLin<M>(c.b)};
}
template <class M = LibMath>
[[gnu::always_inline]] inline V3 toSrgb(V3 c) {
    return {toSrgb<M>(c.r), toSrgb<M>(c.g), toSrgb<M>(c.b)};
}

// a + (b - a) * t, per channel.
[[gnu::always_inline]] inline V3 lerp(V3 a, V3 b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

inline float smoothstep01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// ---------------------------------------------------------------- LUT ----

// The LUT blended into its input: c + amt * (lookup(c) - c).
template <class Index = std::int64_t>
[[gnu::always_inline]] inline V3 lutBlend(const LutGrid& g, V3 c, float amt) {
    return lerp(c, lutSample<Index>(g, c), amt);
}
inline V3 applyLut(const Lut& lut, V3 c, float amt) { return lutBlend(lutGrid(lut), c, amt); }

// The LUT after the look on display values d: looked up at d held to
// [0, 1], blended from d itself.
template <class Index = std::int64_t>
[[gnu::always_inline]] inline V3 lutAfterLook(const LutGrid& g, V3 d, float amt) {
    const V3 clamped = {std::clamp(d.r, 0.0f, 1.0f), std::clamp(d.g, 0.0f, 1.0f), std::clamp(d.b, 0.0f, 1.0f)};
    return lerp(d, lutSample<Index>(g, clamped), amt);
}

// The LUT position the passes see: 0 unless the LUT is usable.
inline std::int32_t effectiveLutPos(const Params& p, const Lut* lut) {
    return usable(lut) ? p.lutPos : kLutOff;
}

// -------------------------------------------------------------- Input ----

struct InputConsts {
    const Lut* lut;   // applied before the look when not null
    float lutAmt;
    float gain;       // 2^exposure
};
InputConsts inputConsts(const Params& p, const Lut* lut);

// The largest linear value the working image holds: the largest finite half
// float, the most the GPU renderer's half-float textures can keep. A display
// value above about 107 (or less with a raised exposure) would go beyond it;
// both renderers hold it here so that they agree on bright float frames.
inline constexpr float kLinearMax = 65504.0f;

// Display values to linear light with the exposure gain, the LUT left out,
// held at kLinearMax.
template <class M = LibMath>
[[gnu::always_inline]] inline V3 inputLinear(V3 c, float gain) {
    return {std::min(toLin<M>(c.r) * gain, kLinearMax), std::min(toLin<M>(c.g) * gain, kLinearMax),
            std::min(toLin<M>(c.b) * gain, kLinearMax)};
}

// A source pixel (display values) to linear light, after the LUT when it is
// placed before the look.
template <class M = LibMath>
[[gnu::always_inline]] inline V3 inputPixel(V3 c, const InputConsts& k) {
    if (k.lut != nullptr) c = applyLut(*k.lut, c, k.lutAmt);
    return inputLinear<M>(c, k.gain);
}

// ------------------------------------------------------------- Offset ----

struct OffsetConsts {
    float off[6];  // red x, red y, green x, green y, blue x, blue y; texture units
    float scaleR, scaleB;
    float mix;
};
// jit: the six jitter offsets of this frame (detail::jitter).
OffsetConsts offsetConsts(const Params& p, const float jit[6], int W, int H);

// Where channel c (0 red, 1 green, 2 blue) is read along one axis (axis 0
// across, 1 up) for a pixel at t on that axis: its own displaced (and, for
// red and blue, scaled) spot. Each axis depends on its own coordinate alone:
// the kernel's tap, one axis at a time.
inline float tap(float t, int c, int axis, const OffsetConsts& k) {
    const float scale = c == 0 ? k.scaleR : (c == 2 ? k.scaleB : 1.0f);
    return 0.5f + (t - 0.5f) * scale - k.off[2 * c + axis];
}

// The section mix of the pixel lin and the three channels read at their spots.
inline V3 offsetMix(V3 lin, V3 spots, const OffsetConsts& k) { return lerp(lin, spots, k.mix); }

// Each channel from its own spot of the current image, then the section mix.
V3 offsetPixel(const Buf& cur, float u, float v, V3 lin, const OffsetConsts& k);

// ------------------------------------------------------- Blur chains ----

// A blur spread in pixels of a 1920-wide frame, as a sigma in quarter-size texels.
inline float chainSigma(float radius, int W) {
    return radius * (static_cast<float>(W) / detail::kReferenceWidth) * detail::kQuarter;
}
// Distance between two of the 49 blur taps, in texels.
inline float blurStep(float sigma) { return std::max(3.0f * sigma / 24.0f, 1.0f); }
inline constexpr float kMinLocalLuma = 0.00001f;

// The quarter-size texel a chain writes from the 4-sample average c of the
// current image: mode 0 the local level, mode 1 the light above threshold.
template <class M = LibMath>
[[gnu::always_inline]] inline void prepTexel(V3 c, int mode, float threshold, float out[4]) {
    if (mode == 0) {
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = M::log2(std::max(luma(c), kMinLocalLuma));
    } else {
        out[0] = std::max(c.r - threshold, 0.0f);
        out[1] = std::max(c.g - threshold, 0.0f);
        out[2] = std::max(c.b - threshold, 0.0f);
        out[3] = 1.0f;
    }
}

// ------------------------------------------------------------ Scatter ----

struct ScatterConsts {
    float tint[3];  // halation colour
};
ScatterConsts scatterConsts();

// Threshold of a Scatter chain in linear light from its display-value slider.
inline float scatterThreshold(float displayThreshold) { return std::pow(displayThreshold, 2.2f); }

// hal and bloom: the two glow buffers sampled under the pixel.
inline V3 scatterPixel(V3 lin, V3 hal, V3 bloom, const Params& p, const ScatterConsts& k) {
    const float hl = luma(hal) * p.halAmt;
    return {lin.r + p.scatterMix * (hl * k.tint[0] + p.bloomAmt * bloom.r),
            lin.g + p.scatterMix * (hl * k.tint[1] + p.bloomAmt * bloom.g),
            lin.b + p.scatterMix * (hl * k.tint[2] + p.bloomAmt * bloom.b)};
}

// ------------------------------------------------------------- Squash ----

// Soft-knee compressor on a level x: threshold T, ratio R, knee width K.
// All three pieces are worked out and one chosen, so that a row of pixels
// runs without branches.
inline float comp(float x, float T, float R, float K) {
    const float d = x - T;
    const float e = d + K / 2.0f;
    // The reciprocals depend on the look alone: worked out once per row.
    const float invR = 1.0f / R;
    const float knee = x + (invR - 1.0f) * e * e * (0.5f / K);  // unused, maybe not finite, when K is 0
    const float above = T + d * invR;
    const float y = K > 0.0f && 2.0f * std::fabs(d) <= K ? knee : above;
    return 2.0f * d < -K ? x : y;
}

// The tone curve on a level in stops: contrast, highlight compressor, shadow
// lift (the mirrored compressor with three quarters of the knee), makeup.
inline float curve(float z, const Params& p) {
    float y = z * p.punch;
    y = comp(y, p.hiThresh, p.hiRatio, p.knee);
    y = -comp(-y, -p.loThresh, p.loRatio, 0.75f * p.knee);
    return y + p.makeup;
}

// Approaches 1 above 0.9 without reaching it; untouched below.
template <class M = LibMath>
[[gnu::always_inline]] inline float soft(float v) {
    return v < 0.9f ? v : 0.9f + 0.1f * (1.0f - M::exp((v - 0.9f) * -10.0f));
}

// -log2(0.18): turns a log2 luminance into stops relative to 18% grey.
inline constexpr float kStopsOfGrey = 2.473931f;

// localLog2: the local level (log2 luminance) sampled under the pixel.
template <class M = LibMath>
[[gnu::always_inline]] inline V3 squashPixel(V3 lin, float localLog2, const Params& p) {
    const float L = std::max(luma(lin), 0.000001f);
    const float x = M::log2(L * (1.0f / 0.18f));  // the pixel's level
    const float base = localLog2 + kStopsOfGrey;
    const float xl = base + (x - base) * (1.0f - p.detail);
    const float shift = xl - x;

    const float gain = M::exp2(curve(xl, p) - x);
    const V3 linked = {lin.r * gain, lin.g * gain, lin.b * gain};

    auto own = [&](float c) {
        return 0.18f * M::exp2(curve(M::log2(std::max(c, 0.000001f) * (1.0f / 0.18f)) + shift, p));
    };
    const V3 per = {own(lin.r), own(lin.g), own(lin.b)};

    const V3 col = lerp(per, linked, p.link);
    return lerp(lin, {soft<M>(col.r), soft<M>(col.g), soft<M>(col.b)}, p.squashMix);
}

// --------------------------------------------------------------- Glue ----

struct GlueConsts {
    float an;        // anchor count, rounded
    float rot;       // anchor rotation, radians
    float shDir[2];  // shadow tint direction (Cb, Cr)
    float hiDir[2];  // highlight tint direction (Cb, Cr)
};
GlueConsts glueConsts(const Params& p);

// Anchor count: the slider rounded to a whole number, halves away from zero.
inline float anchorCount(float anchors) { return std::round(anchors); }

// Glue as far as its section mix, which it takes in display values. With
// FullMix the caller has found the mix at 1: the result is Glue's own
// colour, without the pixel's display values it would be mixed from (three
// powers a pixel; the value differs from the mix at 1 by its rounding).
template <class M = LibMath, bool FullMix = false>
[[gnu::always_inline]] inline V3 glueDisplay(V3 lin, const Params& p, const GlueConsts& k) {
    // Dye bleed in linear light: each layer picks up a little of the others.
    const V3 m = {0.84f * lin.r + 0.12f * lin.g + 0.04f * lin.b,
                  0.07f * lin.r + 0.85f * lin.g + 0.08f * lin.b,
                  0.03f * lin.r + 0.11f * lin.g + 0.86f * lin.b};
    const V3 c = lerp(lin, m, p.bleed);

    // Luma, chroma and hue of the display colour.
    const V3 d = toSrgb<M>(c);
    const float Y = luma(d);
    const float Cb = (d.b - Y) * (1.0f / 1.8556f);
    const float Cr = (d.r - Y) * (1.0f / 1.5748f);
    const float C = std::sqrt(Cb * Cb + Cr * Cr);
    const float h = C > 0.00001f ? M::atan2(Cr, Cb) : 0.0f;

    // Chroma compressor with a knee as wide as its threshold, then saturation.
    const float C2 = comp(C, p.satThresh, p.satRatio, p.satThresh) * p.sat;

    // Hue gravity toward the anchors, faded in over the first 0.06 of chroma.
    const float s = smoothstep01(C * (1.0f / 0.06f));
    const float h2 = h - p.gravity * s * M::sin(k.an * (h - k.rot)) * (1.0f / k.an);

    // Split tint: shadows toward one hue, highlights toward another.
    const float ws = (1.0f - Y) * (1.0f - Y);
    const float wh = Y * Y;
    const float Cb2 = C2 * M::cos(h2) + ws * p.shAmt * k.shDir[0] + wh * p.hiAmt * k.hiDir[0];
    const float Cr2 = C2 * M::sin(h2) + ws * p.shAmt * k.shDir[1] + wh * p.hiAmt * k.hiDir[1];

    // Back to display values with the luma unchanged.
    const float r = Y + 1.5748f * Cr2;
    const float b = Y + 1.8556f * Cb2;
    const float g = (Y - 0.2126f * r - 0.0722f * b) * (1.0f / 0.7152f);
    if constexpr (FullMix) return {r, g, b};

    const V3 e = toSrgb<M>(lin);
    return lerp(e, {r, g, b}, p.glueMix);
}

// A Glue whose mix may be at 1: glueDisplay with FullMix where it is.
template <class M = LibMath>
[[gnu::always_inline]] inline V3 glueDisplayAnyMix(V3 lin, const Params& p, const GlueConsts& k) {
    return p.glueMix == 1.0f ? glueDisplay<M, true>(lin, p, k) : glueDisplay<M>(lin, p, k);
}

template <class M = LibMath>
[[gnu::always_inline]] inline V3 gluePixel(V3 lin, const Params& p, const GlueConsts& k) {
    return toLin<M>(glueDisplay<M>(lin, p, k));
}

// -------------------------------------------------------------- Print ----

struct PrintConsts {
    float aspect;    // W / H
    float halfDiag;  // half the frame diagonal in units of the height
};
PrintConsts printConsts(int W, int H);

// 0 at the centre, 1 in the corners, for any aspect.
inline float vignetteRadius(float u, float v, const PrintConsts& k) {
    const float dx = (u - 0.5f) * k.aspect;
    const float dy = v - 0.5f;
    return std::sqrt(dx * dx + dy * dy) * (1.0f / k.halfDiag);
}
// The factor the vignette multiplies display values by at radius r.
inline float vignetteFactor(float r, float vignette) {
    return 1.0f - vignette * smoothstep01((r - 0.3f) * (1.0f / 0.75f));
}

// Print on the pixel's display values d0, up to and with its section mix.
inline V3 printDisplay(V3 d0, float u, float v, const Params& p, const PrintConsts& k) {
    const float vig = vignetteFactor(vignetteRadius(u, v, k), p.vignette);
    auto limit = [&](float c) { return (p.fade + (p.cap - p.fade) * std::clamp(c, 0.0f, 1.0f)) * vig; };
    const V3 d = {limit(d0.r), limit(d0.g), limit(d0.b)};
    return lerp(d0, d, p.printMix);
}

template <class M = LibMath>
[[gnu::always_inline]] inline V3 printPixel(V3 lin, float u, float v, const Params& p, const PrintConsts& k) {
    return toLin<M>(printDisplay(toSrgb<M>(lin), u, v, p, k));
}

// ------------------------------------------- Sections that meet in display ----

// Some sections end in display values (Glue, Print and Grain: their section
// mix), some begin from them (Print, Grain and the output): the display
// column of the section table. Where one of the first hands its pixel
// straight to one of the second, in the same pass, the transfer to linear
// light and the one back cancel out: all that is left of them is toLin's
// floor at 0, and the value differs from the round trip only by the two
// transfers' rounding (a few units in the last place).
inline bool meetInDisplay(Section from, Section to) { return endsInDisplay(from) && startsFromDisplay(to); }

// What a section ending in display values hands on in place of
// toSrgb(toLin(d)).
[[gnu::always_inline]] inline V3 displayHandoff(V3 d) {
    return {std::max(d.r, 0.0f), std::max(d.g, 0.0f), std::max(d.b, 0.0f)};
}

// ------------------------------------------------------------- Output ----

struct OutputConsts {
    const Lut* lutBefore;  // not null when the LUT is placed before the look
    const Lut* lutAfter;   // not null when the LUT is placed after the look
    float lutAmt;
    float mix;
};
OutputConsts outputConsts(const Params& p, const Lut* lut);

// The dry side of the final mix: the source, after the LUT placed before the look.
inline V3 outputDry(V3 s, const OutputConsts& k) {
    return k.lutBefore != nullptr ? applyLut(*k.lutBefore, s, k.lutAmt) : s;
}

// The wet/dry mix of the output, kept within the source's range: src is the
// dry side, wet the finished look.
[[gnu::always_inline]] inline V3 mixOut(V3 src, V3 wet, float m) {
    const V3 o = lerp(src, wet, m);
    auto keep = [](float c, float s) { return std::clamp(c, std::min(s, 0.0f), std::max(s, 1.0f)); };
    return {keep(o.r, src.r), keep(o.g, src.g), keep(o.b, src.b)};
}

// d: the finished look in display values; dry: outputDry of the source.
// The LUT after the look, then the wet/dry mix.
inline V3 outputPixel(V3 d, V3 dry, const OutputConsts& k) {
    if (k.lutAfter != nullptr) d = lutAfterLook(lutGrid(*k.lutAfter), d, k.lutAmt);
    return mixOut(dry, d, k.mix);
}

// What the output pass writes of a finished value. Sources far beyond any
// picture (a float frame holding 65504) can drive the looks' powers and sums
// past the float range; such a value leaves as 0 rather than as a NaN or an
// infinity that would spread through the host's composite.
[[gnu::always_inline]] inline float finiteOr0(float v) {
    return std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0f;
}
[[gnu::always_inline]] inline V3 finiteOr0(V3 c) { return {finiteOr0(c.r), finiteOr0(c.g), finiteOr0(c.b)}; }

// The grain-only view: the grain offset shown on mid-grey.
inline V3 grainView(V3 delta) {
    return {std::clamp(0.5f + delta.r, 0.0f, 1.0f), std::clamp(0.5f + delta.g, 0.0f, 1.0f),
            std::clamp(0.5f + delta.b, 0.0f, 1.0f)};
}

}  // namespace bwk
