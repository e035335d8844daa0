#include "engine/look.h"

#include <cstring>

namespace bwk {

#define BWK_SLIDER_FIELD(key, id, label, hostName, min, max, step, def, section) &Params::key,
float Params::* const kFields[kSliderCount] = {BWK_SLIDERS(BWK_SLIDER_FIELD)};
#undef BWK_SLIDER_FIELD

// Params opens with one float per slider, in table order, before the flags.
static_assert(offsetof(Params, on) == kSliderCount * sizeof(float));

int sliderIndex(const char* key) {
    for (int i = 0; i < kSliderCount; ++i)
        if (std::strcmp(kSliders[i].key, key) == 0) return i;
    return -1;
}

int sliderWithId(int id) {
    for (int i = 0; i < kSliderCount; ++i)
        if (kSliders[i].id == id) return i;
    return -1;
}

}  // namespace bwk
