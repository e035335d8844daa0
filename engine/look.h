// The look: 61 sliders, section switches, chain order, LUT placement.
// kSliders is the single source of every slider's key, label, range, step,
// default and section; everything else walks it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bwk {

enum class Section : std::int32_t {
    input = 0,
    offset = 1,
    scatter = 2,
    squash = 3,
    glue = 4,
    print = 5,
    grain = 6,
    output = 7,
};

inline constexpr int kSectionCount = 8;
inline constexpr int kSlotCount = 6;  // reorderable sections, values 1..6

const char* sectionName(Section s);
extern const char* const kSectionTitle[kSectionCount];

struct Slider {
    const char* key;
    const char* label;
    float min, max, step, def;
    Section section;
};

inline constexpr int kSliderCount = 61;
extern const Slider kSliders[kSliderCount];

struct Params {
    float exposure = 0.0f;
    float offsetMix = 1.0f;
    float rX = 0.0f;
    float rY = 0.0f;
    float gX = 0.0f;
    float gY = 0.0f;
    float bX = 0.0f;
    float bY = 0.0f;
    float fringe = 0.0f;
    float jitter = 0.0f;
    float scatterMix = 1.0f;
    float halAmt = 0.35f;
    float halThresh = 0.72f;
    float halRadius = 16.0f;
    float bloomAmt = 0.08f;
    float bloomThresh = 0.6f;
    float bloomRadius = 70.0f;
    float squashMix = 1.0f;
    float hiThresh = 1.6f;
    float hiRatio = 3.5f;
    float knee = 2.5f;
    float loThresh = -3.5f;
    float loRatio = 2.0f;
    float punch = 1.05f;
    float makeup = 0.25f;
    float link = 0.6f;
    float detail = 0.25f;
    float radius = 40.0f;
    float glueMix = 1.0f;
    float bleed = 0.3f;
    float satThresh = 0.12f;
    float satRatio = 2.5f;
    float sat = 1.05f;
    float gravity = 0.25f;
    float anchors = 3.0f;
    float anchorRot = 70.0f;
    float shHue = 195.0f;
    float shAmt = 0.025f;
    float hiHue = 38.0f;
    float hiAmt = 0.02f;
    float printMix = 1.0f;
    float fade = 0.03f;
    float cap = 0.97f;
    float vignette = 0.18f;
    float grainMix = 1.0f;
    float grain = 0.045f;
    float grainSize = 1.4f;
    float grainRough = 0.5f;
    float grainClump = 0.15f;
    float grainAspect = 1.0f;
    float grainRide = 0.3f;
    float grainRate = 24.0f;
    float grainSh = 0.5f;
    float grainMid = 1.0f;
    float grainHi = 0.35f;
    float grainChroma = 0.3f;
    float grainR = 1.0f;
    float grainG = 1.0f;
    float grainB = 1.0f;
    float grainSpread = 0.4f;
    float mix = 1.0f;

    bool on[kSectionCount] = {true, true, true, true, true, true, true, true};
    Section order[kSlotCount] = {Section::offset, Section::scatter, Section::squash,
                                 Section::glue,   Section::print,   Section::grain};
    std::int32_t lutPos = 0;  // 0 off, 1 before the look, 2 after the look
    float lutAmt = 1.0f;
    bool grainSolo = false;

    bool isOn(Section s) const { return on[static_cast<int>(s)]; }
};

// Slider i of a Params is member i of this table.
extern float Params::* const kFields[kSliderCount];

// Index of the slider with this key, or -1.
int sliderIndex(const char* key);

}  // namespace bwk
