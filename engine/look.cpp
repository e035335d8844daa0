#include "engine/look.h"

#include <cstring>

namespace bwk {

#define BWK_SLIDER_ROW(key, label, min, max, step, def, section) \
    {#key, label, min, max, step, def, Section::section},
const Slider kSliders[kSliderCount] = {BWK_SLIDERS(BWK_SLIDER_ROW)};
#undef BWK_SLIDER_ROW

#define BWK_SLIDER_FIELD(key, label, min, max, step, def, section) &Params::key,
float Params::* const kFields[kSliderCount] = {BWK_SLIDERS(BWK_SLIDER_FIELD)};
#undef BWK_SLIDER_FIELD

// Params must be exactly its 61 floats followed by the flags, in table order.
static_assert(offsetof(Params, mix) == (kSliderCount - 1) * sizeof(float));

int sliderIndex(const char* key) {
    for (int i = 0; i < kSliderCount; ++i)
        if (std::strcmp(kSliders[i].key, key) == 0) return i;
    return -1;
}

}  // namespace bwk
