// The look: 61 sliders, section switches, chain order, LUT placement.
// kSliders is the single source of every slider's key, label, range, step,
// default and section; everything else walks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/section_table.h"

namespace bwk {

// Every slider, one row each, in the order the sliders are stored, shown and
// given stable ids: the Params member (named by its key) with its default, the
// kSliders row and the kFields entry are all generated from this table.
//   X(key, label, min, max, step, default, section)
#define BWK_SLIDERS(X) \
    X(exposure,    "Exposure",          -3.0f,  3.0f,   0.05f,  0.0f,   input)   \
    X(offsetMix,   "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   offset)  \
    X(rX,          "Sideways",          -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(rY,          "Up / down",         -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(gX,          "Sideways",          -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(gY,          "Up / down",         -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(bX,          "Sideways",          -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(bY,          "Up / down",         -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(fringe,      "Lens fringe",       -10.0f, 10.0f,  0.1f,   0.0f,   offset)  \
    X(jitter,      "Jitter",            0.0f,   4.0f,   0.05f,  0.0f,   offset)  \
    X(scatterMix,  "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   scatter) \
    X(halAmt,      "Amount",            0.0f,   2.0f,   0.01f,  0.35f,  scatter) \
    X(halThresh,   "Threshold",         0.0f,   1.0f,   0.01f,  0.72f,  scatter) \
    X(halRadius,   "Spread",            2.0f,   80.0f,  1.0f,   16.0f,  scatter) \
    X(bloomAmt,    "Amount",            0.0f,   1.0f,   0.01f,  0.08f,  scatter) \
    X(bloomThresh, "Threshold",         0.0f,   1.0f,   0.01f,  0.6f,   scatter) \
    X(bloomRadius, "Spread",            4.0f,   160.0f, 1.0f,   70.0f,  scatter) \
    X(squashMix,   "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   squash)  \
    X(hiThresh,    "Threshold",         -2.0f,  6.0f,   0.05f,  1.6f,   squash)  \
    X(hiRatio,     "Ratio",             1.0f,   20.0f,  0.1f,   3.5f,   squash)  \
    X(knee,        "Knee",              0.0f,   6.0f,   0.05f,  2.5f,   squash)  \
    X(loThresh,    "Floor",             -10.0f, 0.0f,   0.05f,  -3.5f,  squash)  \
    X(loRatio,     "Lift ratio",        1.0f,   10.0f,  0.1f,   2.0f,   squash)  \
    X(punch,       "Mid contrast",      0.5f,   1.6f,   0.01f,  1.05f,  squash)  \
    X(makeup,      "Makeup gain",       -3.0f,  3.0f,   0.05f,  0.25f,  squash)  \
    X(link,        "Channel link",      0.0f,   1.0f,   0.01f,  0.6f,   squash)  \
    X(detail,      "Local squash",      -1.0f,  1.0f,   0.01f,  0.25f,  squash)  \
    X(radius,      "Radius",            2.0f,   160.0f, 1.0f,   40.0f,  squash)  \
    X(glueMix,     "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   glue)    \
    X(bleed,       "Dye bleed",         0.0f,   1.0f,   0.01f,  0.3f,   glue)    \
    X(satThresh,   "Sat threshold",     0.0f,   0.4f,   0.005f, 0.12f,  glue)    \
    X(satRatio,    "Sat ratio",         1.0f,   10.0f,  0.1f,   2.5f,   glue)    \
    X(sat,         "Saturation",        0.0f,   2.0f,   0.01f,  1.05f,  glue)    \
    X(gravity,     "Pull",              0.0f,   1.0f,   0.01f,  0.25f,  glue)    \
    X(anchors,     "Anchors",           2.0f,   6.0f,   1.0f,   3.0f,   glue)    \
    X(anchorRot,   "Rotate",            0.0f,   360.0f, 1.0f,   70.0f,  glue)    \
    X(shHue,       "Shadow hue",        0.0f,   360.0f, 1.0f,   195.0f, glue)    \
    X(shAmt,       "Shadow tint",       0.0f,   0.12f,  0.001f, 0.025f, glue)    \
    X(hiHue,       "Highlight hue",     0.0f,   360.0f, 1.0f,   38.0f,  glue)    \
    X(hiAmt,       "Highlight tint",    0.0f,   0.12f,  0.001f, 0.02f,  glue)    \
    X(printMix,    "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   print)   \
    X(fade,        "Black lift",        0.0f,   0.2f,   0.002f, 0.03f,  print)   \
    X(cap,         "White cap",         0.7f,   1.0f,   0.002f, 0.97f,  print)   \
    X(vignette,    "Vignette",          0.0f,   1.0f,   0.01f,  0.18f,  print)   \
    X(grainMix,    "Section mix",       0.0f,   1.0f,   0.01f,  1.0f,   grain)   \
    X(grain,       "Amount",            0.0f,   0.25f,  0.001f, 0.045f, grain)   \
    X(grainSize,   "Size",              0.5f,   6.0f,   0.05f,  1.4f,   grain)   \
    X(grainRough,  "Grit",              0.0f,   1.0f,   0.01f,  0.5f,   grain)   \
    X(grainClump,  "Clumping",          0.0f,   1.0f,   0.01f,  0.15f,  grain)   \
    X(grainAspect, "Stretch",           0.5f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainRide,   "Rides image",       0.0f,   1.0f,   0.01f,  0.3f,   grain)   \
    X(grainRate,   "Rate",              0.0f,   60.0f,  1.0f,   24.0f,  grain)   \
    X(grainSh,     "Shadows",           0.0f,   2.0f,   0.01f,  0.5f,   grain)   \
    X(grainMid,    "Mids",              0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainHi,     "Highlights",        0.0f,   2.0f,   0.01f,  0.35f,  grain)   \
    X(grainChroma, "Color in grain",    0.0f,   1.0f,   0.01f,  0.3f,   grain)   \
    X(grainR,      "Red layer",         0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainG,      "Green layer",       0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainB,      "Blue layer",        0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainSpread, "Layer size spread", 0.0f,   1.0f,   0.01f,  0.4f,   grain)   \
    X(mix,         "Mix",               0.0f,   1.0f,   0.01f,  1.0f,   output)

// Where the LUT sits, as Params::lutPos holds it. The effect's popup and the
// GPU's uniform carry it in their own forms, converted at those two edges.
inline constexpr std::int32_t kLutOff = 0;
inline constexpr std::int32_t kLutBefore = 1;
inline constexpr std::int32_t kLutAfter = 2;

struct Slider {
    const char* key;
    const char* label;
    float min, max, step, def;
    Section section;
};

#define BWK_COUNT_SLIDER(key, label, min, max, step, def, section) +1
inline constexpr int kSliderCount = 0 BWK_SLIDERS(BWK_COUNT_SLIDER);
#undef BWK_COUNT_SLIDER
static_assert(kSliderCount == 61);

extern const Slider kSliders[kSliderCount];

struct Params {
#define BWK_PARAM_MEMBER(key, label, min, max, step, def, section) float key = def;
    BWK_SLIDERS(BWK_PARAM_MEMBER)
#undef BWK_PARAM_MEMBER

    bool on[kSectionCount] = {BWK_SECTIONS(BWK_SECTION_TRUE)};  // all on
    Section order[kSlotCount] = {BWK_SECTIONS(BWK_MOVABLE_SECTION)};  // kMovable
    std::int32_t lutPos = kLutOff;  // kLutOff, kLutBefore or kLutAfter
    float lutAmt = 1.0f;
    bool grainSolo = false;

    bool isOn(Section s) const { return on[static_cast<int>(s)]; }
};

// Slider i of a Params is member i of this table.
extern float Params::* const kFields[kSliderCount];

// Index of the slider with this key, or -1.
int sliderIndex(const char* key);

}  // namespace bwk
