// The look: its sliders, section switches, chain order, LUT placement.
// kSliders is the single source of every slider's key, stable id, names,
// range, step, default and section; everything else walks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/section_table.h"

namespace bwk {

// Every slider, one row each, in the order of the Params members and of the
// sliders within their section: the Params member (named by its key) with its
// default and the kSliders and kFields entries are all generated from this
// table, so a new slider is one new row, in any place.
//   X(key, id, label, hostName, min, max, step, default, section)
// key: the slider's name in look documents and on the command line.
// id: the stable id under which a host saves the slider's value in a project.
//     An id never changes and is never reused; a new slider takes a new one.
// label: the short name the bench shows under the section's heading.
// hostName: the name an effect host shows (at most 31 characters reach it).
#define BWK_SLIDERS(X) \
    X(exposure,     1, "Exposure",          "Exposure",            -3.0f,  3.0f,   0.05f,  0.0f,   input)   \
    X(offsetMix,    2, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   offset)  \
    X(rX,           3, "Sideways",          "Red sideways",        -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(rY,           4, "Up / down",         "Red up/down",         -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(gX,           5, "Sideways",          "Green sideways",      -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(gY,           6, "Up / down",         "Green up/down",       -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(bX,           7, "Sideways",          "Blue sideways",       -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(bY,           8, "Up / down",         "Blue up/down",        -20.0f, 20.0f,  0.1f,   0.0f,   offset)  \
    X(fringe,       9, "Lens fringe",       "Lens fringe",         -10.0f, 10.0f,  0.1f,   0.0f,   offset)  \
    X(jitter,      10, "Jitter",            "Jitter",              0.0f,   4.0f,   0.05f,  0.0f,   offset)  \
    X(scatterMix,  11, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   scatter) \
    X(halAmt,      12, "Amount",            "Halation",            0.0f,   2.0f,   0.01f,  0.35f,  scatter) \
    X(halThresh,   13, "Threshold",         "Halation threshold",  0.0f,   1.0f,   0.01f,  0.72f,  scatter) \
    X(halRadius,   14, "Spread",            "Halation spread",     2.0f,   80.0f,  1.0f,   16.0f,  scatter) \
    X(bloomAmt,    15, "Amount",            "Bloom",               0.0f,   1.0f,   0.01f,  0.08f,  scatter) \
    X(bloomThresh, 16, "Threshold",         "Bloom threshold",     0.0f,   1.0f,   0.01f,  0.6f,   scatter) \
    X(bloomRadius, 17, "Spread",            "Bloom spread",        4.0f,   160.0f, 1.0f,   70.0f,  scatter) \
    X(squashMix,   18, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   squash)  \
    X(hiThresh,    19, "Threshold",         "Highlight threshold", -2.0f,  6.0f,   0.05f,  1.6f,   squash)  \
    X(hiRatio,     20, "Ratio",             "Highlight ratio",     1.0f,   20.0f,  0.1f,   3.5f,   squash)  \
    X(knee,        21, "Knee",              "Knee",                0.0f,   6.0f,   0.05f,  2.5f,   squash)  \
    X(loThresh,    22, "Floor",             "Shadow floor",        -10.0f, 0.0f,   0.05f,  -3.5f,  squash)  \
    X(loRatio,     23, "Lift ratio",        "Lift ratio",          1.0f,   10.0f,  0.1f,   2.0f,   squash)  \
    X(punch,       24, "Mid contrast",      "Mid contrast",        0.5f,   1.6f,   0.01f,  1.05f,  squash)  \
    X(makeup,      25, "Makeup gain",       "Makeup gain",         -3.0f,  3.0f,   0.05f,  0.25f,  squash)  \
    X(link,        26, "Channel link",      "Channel link",        0.0f,   1.0f,   0.01f,  0.6f,   squash)  \
    X(detail,      27, "Local squash",      "Local squash",        -1.0f,  1.0f,   0.01f,  0.25f,  squash)  \
    X(radius,      28, "Radius",            "Radius",              2.0f,   160.0f, 1.0f,   40.0f,  squash)  \
    X(glueMix,     29, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   glue)    \
    X(bleed,       30, "Dye bleed",         "Dye bleed",           0.0f,   1.0f,   0.01f,  0.3f,   glue)    \
    X(satThresh,   31, "Sat threshold",     "Sat threshold",       0.0f,   0.4f,   0.005f, 0.12f,  glue)    \
    X(satRatio,    32, "Sat ratio",         "Sat ratio",           1.0f,   10.0f,  0.1f,   2.5f,   glue)    \
    X(sat,         33, "Saturation",        "Saturation",          0.0f,   2.0f,   0.01f,  1.05f,  glue)    \
    X(gravity,     34, "Pull",              "Hue gravity",         0.0f,   1.0f,   0.01f,  0.25f,  glue)    \
    X(anchors,     35, "Anchors",           "Hue anchors",         2.0f,   6.0f,   1.0f,   3.0f,   glue)    \
    X(anchorRot,   36, "Rotate",            "Anchor rotate",       0.0f,   360.0f, 1.0f,   70.0f,  glue)    \
    X(shHue,       37, "Shadow hue",        "Shadow hue",          0.0f,   360.0f, 1.0f,   195.0f, glue)    \
    X(shAmt,       38, "Shadow tint",       "Shadow tint",         0.0f,   0.12f,  0.001f, 0.025f, glue)    \
    X(hiHue,       39, "Highlight hue",     "Highlight hue",       0.0f,   360.0f, 1.0f,   38.0f,  glue)    \
    X(hiAmt,       40, "Highlight tint",    "Highlight tint",      0.0f,   0.12f,  0.001f, 0.02f,  glue)    \
    X(printMix,    41, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   print)   \
    X(fade,        42, "Black lift",        "Black lift",          0.0f,   0.2f,   0.002f, 0.03f,  print)   \
    X(cap,         43, "White cap",         "White cap",           0.7f,   1.0f,   0.002f, 0.97f,  print)   \
    X(vignette,    44, "Vignette",          "Vignette",            0.0f,   1.0f,   0.01f,  0.18f,  print)   \
    X(grainMix,    45, "Section mix",       "Section mix",         0.0f,   1.0f,   0.01f,  1.0f,   grain)   \
    X(grain,       46, "Amount",            "Grain amount",        0.0f,   0.25f,  0.001f, 0.045f, grain)   \
    X(grainSize,   47, "Size",              "Grain size",          0.5f,   6.0f,   0.05f,  1.4f,   grain)   \
    X(grainRough,  48, "Grit",              "Grit",                0.0f,   1.0f,   0.01f,  0.5f,   grain)   \
    X(grainClump,  49, "Clumping",          "Clumping",            0.0f,   1.0f,   0.01f,  0.15f,  grain)   \
    X(grainAspect, 50, "Stretch",           "Stretch",             0.5f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainRide,   51, "Rides image",       "Rides image",         0.0f,   1.0f,   0.01f,  0.3f,   grain)   \
    X(grainRate,   52, "Rate",              "Grain rate (fps)",    0.0f,   60.0f,  1.0f,   24.0f,  grain)   \
    X(grainSh,     53, "Shadows",           "Grain in shadows",    0.0f,   2.0f,   0.01f,  0.5f,   grain)   \
    X(grainMid,    54, "Mids",              "Grain in mids",       0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainHi,     55, "Highlights",        "Grain in highlights", 0.0f,   2.0f,   0.01f,  0.35f,  grain)   \
    X(grainChroma, 56, "Color in grain",    "Color in grain",      0.0f,   1.0f,   0.01f,  0.3f,   grain)   \
    X(grainR,      57, "Red layer",         "Red layer",           0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainG,      58, "Green layer",       "Green layer",         0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainB,      59, "Blue layer",        "Blue layer",          0.0f,   2.0f,   0.01f,  1.0f,   grain)   \
    X(grainSpread, 60, "Layer size spread", "Layer size spread",   0.0f,   1.0f,   0.01f,  0.4f,   grain)   \
    X(mix,         61, "Mix",               "Mix (wet/dry)",       0.0f,   1.0f,   0.01f,  1.0f,   output)

// Where the LUT sits, as Params::lutPos holds it. The effect's popup and the
// GPU's uniform carry it in their own forms, converted at those two edges.
inline constexpr std::int32_t kLutOff = 0;
inline constexpr std::int32_t kLutBefore = 1;
inline constexpr std::int32_t kLutAfter = 2;

struct Slider {
    const char* key;
    std::int32_t id;
    const char* label;
    const char* hostName;
    float min, max, step, def;
    Section section;
};

#define BWK_SLIDER_ROW(key, id, label, hostName, min, max, step, def, section) \
    {#key, id, label, hostName, min, max, step, def, Section::section},
inline constexpr Slider kSliders[] = {BWK_SLIDERS(BWK_SLIDER_ROW)};
#undef BWK_SLIDER_ROW
inline constexpr int kSliderCount = static_cast<int>(sizeof kSliders / sizeof kSliders[0]);

struct Params {
#define BWK_PARAM_MEMBER(key, id, label, hostName, min, max, step, def, section) float key = def;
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

// Index of the slider with this stable id, or -1.
int sliderWithId(int id);

}  // namespace bwk
