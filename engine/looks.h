// The built-in looks: look documents (engine/look_document.h, included here
// for the reader that takes them) under the names the "Preset" popup shows.
#pragma once

#include "engine/look_document.h"

namespace bwk {

// A built-in look: its name in the "Preset" popup and its document.
struct LookPreset {
    const char* name;
    const char* doc;
};

inline constexpr int kBwkPresetCount = 5;
extern const LookPreset kBwkPresets[kBwkPresetCount];

}  // namespace bwk
