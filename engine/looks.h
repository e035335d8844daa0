// Look documents: JSON objects that set sliders ("params"), section switches
// ("modules", then "on"), the chain order ("order") and the LUT placement
// ("lut"), read on top of an existing Params. The built-in looks are such
// documents.
#pragma once

#include <string>

#include "engine/look.h"

namespace bwk {

// Applies the usable members of the JSON object in text to p and returns true.
// Text that is not a JSON object leaves p untouched and returns false with
// "Couldn't parse the JSON" (a malformed value) or "Not a JSON object" in
// *error when error is given; error is not written on success.
bool paramsFromJson(const std::string& text, Params& p, std::string* error = nullptr);

// A built-in look: its name in the "Preset" popup and its document.
struct LookPreset {
    const char* name;
    const char* doc;
};

inline constexpr int kBwkPresetCount = 5;
extern const LookPreset kBwkPresets[kBwkPresetCount];

}  // namespace bwk
