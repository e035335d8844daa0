#include "engine/look.h"

#include <cstring>

namespace bwk {

namespace {
const char* const kSectionNames[kSectionCount] = {"input", "offset", "scatter", "squash",
                                                  "glue",  "print",  "grain",   "output"};
}

const char* sectionName(Section s) {
    const int i = static_cast<int>(s);
    return (i >= 0 && i < kSectionCount) ? kSectionNames[i] : "";
}

const char* const kSectionTitle[kSectionCount] = {"Input", "Offset", "Scatter", "Squash",
                                                  "Glue",  "Print",  "Grain",   "Output"};

const Slider kSliders[kSliderCount] = {
    {"exposure", "Exposure", -3.0f, 3.0f, 0.05f, 0.0f, Section::input},
    {"offsetMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::offset},
    {"rX", "Sideways", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"rY", "Up / down", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"gX", "Sideways", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"gY", "Up / down", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"bX", "Sideways", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"bY", "Up / down", -20.0f, 20.0f, 0.1f, 0.0f, Section::offset},
    {"fringe", "Lens fringe", -10.0f, 10.0f, 0.1f, 0.0f, Section::offset},
    {"jitter", "Jitter", 0.0f, 4.0f, 0.05f, 0.0f, Section::offset},
    {"scatterMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::scatter},
    {"halAmt", "Amount", 0.0f, 2.0f, 0.01f, 0.35f, Section::scatter},
    {"halThresh", "Threshold", 0.0f, 1.0f, 0.01f, 0.72f, Section::scatter},
    {"halRadius", "Spread", 2.0f, 80.0f, 1.0f, 16.0f, Section::scatter},
    {"bloomAmt", "Amount", 0.0f, 1.0f, 0.01f, 0.08f, Section::scatter},
    {"bloomThresh", "Threshold", 0.0f, 1.0f, 0.01f, 0.6f, Section::scatter},
    {"bloomRadius", "Spread", 4.0f, 160.0f, 1.0f, 70.0f, Section::scatter},
    {"squashMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::squash},
    {"hiThresh", "Threshold", -2.0f, 6.0f, 0.05f, 1.6f, Section::squash},
    {"hiRatio", "Ratio", 1.0f, 20.0f, 0.1f, 3.5f, Section::squash},
    {"knee", "Knee", 0.0f, 6.0f, 0.05f, 2.5f, Section::squash},
    {"loThresh", "Floor", -10.0f, 0.0f, 0.05f, -3.5f, Section::squash},
    {"loRatio", "Lift ratio", 1.0f, 10.0f, 0.1f, 2.0f, Section::squash},
    {"punch", "Mid contrast", 0.5f, 1.6f, 0.01f, 1.05f, Section::squash},
    {"makeup", "Makeup gain", -3.0f, 3.0f, 0.05f, 0.25f, Section::squash},
    {"link", "Channel link", 0.0f, 1.0f, 0.01f, 0.6f, Section::squash},
    {"detail", "Local squash", -1.0f, 1.0f, 0.01f, 0.25f, Section::squash},
    {"radius", "Radius", 2.0f, 160.0f, 1.0f, 40.0f, Section::squash},
    {"glueMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::glue},
    {"bleed", "Dye bleed", 0.0f, 1.0f, 0.01f, 0.3f, Section::glue},
    {"satThresh", "Sat threshold", 0.0f, 0.4f, 0.005f, 0.12f, Section::glue},
    {"satRatio", "Sat ratio", 1.0f, 10.0f, 0.1f, 2.5f, Section::glue},
    {"sat", "Saturation", 0.0f, 2.0f, 0.01f, 1.05f, Section::glue},
    {"gravity", "Pull", 0.0f, 1.0f, 0.01f, 0.25f, Section::glue},
    {"anchors", "Anchors", 2.0f, 6.0f, 1.0f, 3.0f, Section::glue},
    {"anchorRot", "Rotate", 0.0f, 360.0f, 1.0f, 70.0f, Section::glue},
    {"shHue", "Shadow hue", 0.0f, 360.0f, 1.0f, 195.0f, Section::glue},
    {"shAmt", "Shadow tint", 0.0f, 0.12f, 0.001f, 0.025f, Section::glue},
    {"hiHue", "Highlight hue", 0.0f, 360.0f, 1.0f, 38.0f, Section::glue},
    {"hiAmt", "Highlight tint", 0.0f, 0.12f, 0.001f, 0.02f, Section::glue},
    {"printMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::print},
    {"fade", "Black lift", 0.0f, 0.2f, 0.002f, 0.03f, Section::print},
    {"cap", "White cap", 0.7f, 1.0f, 0.002f, 0.97f, Section::print},
    {"vignette", "Vignette", 0.0f, 1.0f, 0.01f, 0.18f, Section::print},
    {"grainMix", "Section mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::grain},
    {"grain", "Amount", 0.0f, 0.25f, 0.001f, 0.045f, Section::grain},
    {"grainSize", "Size", 0.5f, 6.0f, 0.05f, 1.4f, Section::grain},
    {"grainRough", "Grit", 0.0f, 1.0f, 0.01f, 0.5f, Section::grain},
    {"grainClump", "Clumping", 0.0f, 1.0f, 0.01f, 0.15f, Section::grain},
    {"grainAspect", "Stretch", 0.5f, 2.0f, 0.01f, 1.0f, Section::grain},
    {"grainRide", "Rides image", 0.0f, 1.0f, 0.01f, 0.3f, Section::grain},
    {"grainRate", "Rate", 0.0f, 60.0f, 1.0f, 24.0f, Section::grain},
    {"grainSh", "Shadows", 0.0f, 2.0f, 0.01f, 0.5f, Section::grain},
    {"grainMid", "Mids", 0.0f, 2.0f, 0.01f, 1.0f, Section::grain},
    {"grainHi", "Highlights", 0.0f, 2.0f, 0.01f, 0.35f, Section::grain},
    {"grainChroma", "Color in grain", 0.0f, 1.0f, 0.01f, 0.3f, Section::grain},
    {"grainR", "Red layer", 0.0f, 2.0f, 0.01f, 1.0f, Section::grain},
    {"grainG", "Green layer", 0.0f, 2.0f, 0.01f, 1.0f, Section::grain},
    {"grainB", "Blue layer", 0.0f, 2.0f, 0.01f, 1.0f, Section::grain},
    {"grainSpread", "Layer size spread", 0.0f, 1.0f, 0.01f, 0.4f, Section::grain},
    {"mix", "Mix", 0.0f, 1.0f, 0.01f, 1.0f, Section::output},
};

float Params::* const kFields[kSliderCount] = {
    &Params::exposure,
    &Params::offsetMix,
    &Params::rX,
    &Params::rY,
    &Params::gX,
    &Params::gY,
    &Params::bX,
    &Params::bY,
    &Params::fringe,
    &Params::jitter,
    &Params::scatterMix,
    &Params::halAmt,
    &Params::halThresh,
    &Params::halRadius,
    &Params::bloomAmt,
    &Params::bloomThresh,
    &Params::bloomRadius,
    &Params::squashMix,
    &Params::hiThresh,
    &Params::hiRatio,
    &Params::knee,
    &Params::loThresh,
    &Params::loRatio,
    &Params::punch,
    &Params::makeup,
    &Params::link,
    &Params::detail,
    &Params::radius,
    &Params::glueMix,
    &Params::bleed,
    &Params::satThresh,
    &Params::satRatio,
    &Params::sat,
    &Params::gravity,
    &Params::anchors,
    &Params::anchorRot,
    &Params::shHue,
    &Params::shAmt,
    &Params::hiHue,
    &Params::hiAmt,
    &Params::printMix,
    &Params::fade,
    &Params::cap,
    &Params::vignette,
    &Params::grainMix,
    &Params::grain,
    &Params::grainSize,
    &Params::grainRough,
    &Params::grainClump,
    &Params::grainAspect,
    &Params::grainRide,
    &Params::grainRate,
    &Params::grainSh,
    &Params::grainMid,
    &Params::grainHi,
    &Params::grainChroma,
    &Params::grainR,
    &Params::grainG,
    &Params::grainB,
    &Params::grainSpread,
    &Params::mix,
};

// Params must be exactly its 61 floats followed by the flags, in table order.
static_assert(offsetof(Params, mix) == (kSliderCount - 1) * sizeof(float));

int sliderIndex(const char* key) {
    for (int i = 0; i < kSliderCount; ++i)
        if (std::strcmp(kSliders[i].key, key) == 0) return i;
    return -1;
}

}  // namespace bwk
