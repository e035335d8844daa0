// The effect's controls, described once. Parameter set-up registers one host
// parameter per entry of layout(); the render command and the look commands
// walk the same list to read and write values. A control's host index is its
// position in the list plus one (index 0 is the input layer); its id is the
// key under which the host saves its value in a project.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/look.h"
#include "host/pf.h"

namespace bwk {

enum class Kind : std::int32_t {
    topic = 0,        // group start
    topicEnd = 1,     // group end
    slider = 2,       // a row of kSliders
    checkbox = 3,     // a section's "On", "Show grain only", "Use GPU (Metal)"
    chainSlot = 4,    // one of the six chain-order popups
    button = 5,       // "Paste from bench", "Load .cube..."
    lutPosition = 6,  // "Off|Before the look|After the look"
    lutAmount = 7,
    lutData = 8,  // the stored LUT record, hidden
    preset = 9,   // the built-in looks popup
};

struct Def {
    Kind kind;
    const char* name;
    std::int32_t id;
    std::int32_t sliderIndex = -1;  // row of kSliders, or -1
    std::int32_t section = -1;      // Section of a group, its end, its "On" and its sliders, or -1
    std::int32_t slot = -1;         // chain slot 0..5, or -1
    bool collapsed = false;
};

// Stable ids: the key under which a host saves each control's value in a
// project. Released ids never change; a new control takes a free id.
namespace id {
// Slider i: the id column of kSliders. Sliders hold the ids 1..100, below
// every other control's (checked below).
constexpr std::int32_t slider(int i) { return kSliders[i].id; }
// A movable section's "On" checkbox: 101..106.
constexpr std::int32_t sectionOn(Section s) { return 100 + static_cast<std::int32_t>(s); }
// Chain slot k's popup: 201..206.
constexpr std::int32_t chainSlot(int k) { return 201 + k; }
// Group starts and ends. Section s's group is 302 + s and its end 352 + s for
// the eight sections there are; 310 and 360 are the "Look & LUT" group, so a
// ninth section and any after it take 611 + s and 661 + s.
inline constexpr std::int32_t chainGroup = 301;
inline constexpr std::int32_t chainGroupEnd = 351;
inline constexpr std::int32_t lookGroup = 310;
inline constexpr std::int32_t lookGroupEnd = 360;
constexpr std::int32_t sectionGroup(Section s) {
    const std::int32_t i = static_cast<std::int32_t>(s);
    return i < 8 ? 302 + i : 611 + i;
}
constexpr std::int32_t sectionGroupEnd(Section s) {
    const std::int32_t i = static_cast<std::int32_t>(s);
    return i < 8 ? 352 + i : 661 + i;
}
inline constexpr std::int32_t grainOnly = 401;
inline constexpr std::int32_t useGpu = 402;
inline constexpr std::int32_t benchLook = 501;
inline constexpr std::int32_t lutFile = 502;
inline constexpr std::int32_t lutPosition = 503;
inline constexpr std::int32_t lutAmount = 504;
inline constexpr std::int32_t lutData = 505;
inline constexpr std::int32_t preset = 506;

// Every slider has its own id, within the sliders' range.
constexpr bool sliderIdsFit() {
    for (int i = 0; i < kSliderCount; ++i) {
        if (slider(i) < 1 || slider(i) > 100) return false;
        for (int k = 0; k < i; ++k)
            if (slider(k) == slider(i)) return false;
    }
    return true;
}
static_assert(sliderIdsFit(), "two sliders share an id, or one lies outside 1..100");
}  // namespace id

// The "LUT position" popup's value (1 off, 2 before, 3 after) for a
// Params::lutPos and back; values outside the popup's range are clamped.
constexpr PF_ParamValue lutPopupValue(std::int32_t lutPos) { return lutPos + 1; }
constexpr std::int32_t lutPosOfPopup(PF_ParamValue v) { return (v < 1 ? 1 : v > 3 ? 3 : v) - 1; }

// The list, built on first use; lives until the effect is unloaded.
const std::vector<Def>& layout();

// Host index of the entry with this id (position + 1), or -1.
int indexOf(int id);

// Host name of slider i: the hostName column of its kSliders row.
constexpr const char* effectLabel(int i) { return kSliders[i].hostName; }

// The movable sections' titles in section order, separated by '|': the
// choices of every chain slot, whose value k picks kMovable[k - 1].
const char* chainChoices();

// "Choose a look..." and the built-in looks' names, separated by '|'.
const char* presetChoices();

// The host parameter type a Kind registers as.
PF_ParamType paramType(Kind k);

// Decimals shown for a slider step.
PF_Precision precisionOf(float step);

// PF_Cmd_PARAMS_SETUP.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);

}  // namespace bwk
