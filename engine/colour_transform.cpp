#include "engine/colour_transform.h"

#include <array>
#include <cstddef>

namespace bwk {

Params colourOnly(const Params& p) {
    Params c = p;
    for (const SectionInfo& row : kSections) {
        if (row.lut == LutPart::leftOut) c.on[static_cast<int>(row.section)] = false;
        if (row.lutZero[0] != '\0') c.*kFields[sliderIndex(row.lutZero)] = 0.0f;
    }
    c.grainSolo = false;
    return c;
}

ColourTransform colourTransform(const Params& p, const Lut* lut) {
    ColourTransform t;
    t.look = colourOnly(p);
    t.input = inputConsts(t.look, lut);
    t.glue = glueConsts(t.look);
    t.print = printConsts(1, 1);  // no vignette: the frame's shape plays no part
    t.output = outputConsts(t.look, lut);
    return t;
}

namespace {

// The step of a movable section that a LUT keeps, on a pixel in linear
// light, or in display values when in says the section before handed them
// on; out: hand display values on to the next. One for each such row of the
// section table, with the renderer's own formula.
template <Section S>
V3 colourStep(V3 c, bool in, bool out, const ColourTransform& t);

template <>
V3 colourStep<Section::squash>(V3 c, bool, bool, const ColourTransform& t) {
    // The pixel as its own neighbourhood: the local level a uniform frame of
    // this colour would have.
    float local[4];
    prepTexel<FastMath>(c, 0, 0.0f, local);
    return squashPixel<FastMath>(c, local[3], t.look);
}

template <>
V3 colourStep<Section::glue>(V3 c, bool, bool out, const ColourTransform& t) {
    const V3 d = glueDisplayAnyMix<FastMath>(c, t.look, t.glue);
    return out ? displayHandoff(d) : toLin<FastMath>(d);
}

template <>
V3 colourStep<Section::print>(V3 c, bool in, bool out, const ColourTransform& t) {
    const V3 d = printDisplay(in ? c : toSrgb<FastMath>(c), 0.5f, 0.5f, t.look, t.print);
    return out ? displayHandoff(d) : toLin<FastMath>(d);
}

constexpr bool keptInLut(Section s) { return isMovable(s) && sectionInfo(s).lut == LutPart::kept; }

using ColourStep = V3 (*)(V3, bool, bool, const ColourTransform&);
constexpr std::array<ColourStep, kSectionCount> kColourSteps = perSection([]<Section S>() -> ColourStep {
    if constexpr (keptInLut(S)) {
        return &colourStep<S>;
    } else {
        return nullptr;
    }
});

}  // namespace

V3 colourPixel(V3 source, const ColourTransform& t) {
    const Params& p = t.look;
    // The sections in the renderer's order; between two that meet in display
    // values the pixel stays in them, as in the renderer's passes (the
    // output always follows the last section in the same pass).
    Section live[kSlotCount];
    int n = 0;
    for (const Section s : p.order) {
        if (keptInLut(s) && p.isOn(s)) live[n++] = s;
    }
    V3 c = inputPixel<FastMath>(source, t.input);  // linear light, or display values where the last section handed them on
    for (int i = 0; i < n; ++i) {
        const bool in = i > 0 && meetInDisplay(live[i - 1], live[i]);
        const bool out = meetInDisplay(live[i], i + 1 < n ? live[i + 1] : Section::output);
        c = kColourSteps[static_cast<std::size_t>(live[i])](c, in, out, t);
    }
    const bool display = n > 0 && meetInDisplay(live[n - 1], Section::output);
    const V3 d = display ? c : toSrgb<FastMath>(c);
    return outputPixel(d, outputDry(source, t.output), t.output);
}

Lut bakeColour(const Params& p, const Lut* lut, int size) {
    const ColourTransform t = colourTransform(p, lut);
    Lut out;
    out.size = size;
    const std::size_t n = static_cast<std::size_t>(size);
    out.data.resize(3 * n * n * n);
    const float last = static_cast<float>(size - 1);
    // One row per (blue, green) pair; red runs fastest, as in a .cube file.
    parallelRows(size * size, [&](int row) {
        const int g = row % size;
        const int b = row / size;
        float* o = out.data.data() + 3 * static_cast<std::size_t>(row) * n;
        for (int r = 0; r < size; ++r, o += 3) {
            const V3 c = colourPixel({static_cast<float>(r) / last, static_cast<float>(g) / last,
                                      static_cast<float>(b) / last},
                                     t);
            o[0] = c.r;
            o[1] = c.g;
            o[2] = c.b;
        }
    });
    return out;
}

}  // namespace bwk
