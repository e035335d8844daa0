// The effect's controls, described once. Parameter set-up registers one host
// parameter per entry of layout(); the render command and the look commands
// walk the same list to read and write values. A control's host index is its
// position in the list plus one (index 0 is the input layer); its id is the
// key under which the host saves its value in a project.
#pragma once

#include <cstdint>
#include <vector>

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
    std::int32_t sliderIndex;  // row of kSliders, or -1
    std::int32_t section;      // Section of a group, its end, its "On" and its sliders, or -1
    std::int32_t slot;         // chain slot 0..5, or -1
    bool collapsed;
};

// Stable ids of the controls that code looks up by id.
namespace id {
inline constexpr std::int32_t benchLook = 501;
inline constexpr std::int32_t lutFile = 502;
inline constexpr std::int32_t lutPosition = 503;
inline constexpr std::int32_t lutAmount = 504;
inline constexpr std::int32_t lutData = 505;
inline constexpr std::int32_t preset = 506;
inline constexpr std::int32_t grainOnly = 401;
inline constexpr std::int32_t useGpu = 402;
}  // namespace id

inline constexpr int kLayoutSize = 101;

// The list, built on first use; lives until the effect is unloaded.
const std::vector<Def>& layout();

// Host index of the entry with this id (position + 1), or -1.
int indexOf(int id);

// Host name of slider i: a longer label for some sliders, else the table's.
const char* effectLabel(int i);

// "Choose a look..." and the built-in looks' names, separated by '|'.
const char* presetChoices();

// The host parameter type a Kind registers as.
PF_ParamType paramType(Kind k);

// Decimals shown for a slider step.
PF_Precision precisionOf(float step);

// PF_Cmd_PARAMS_SETUP.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);

}  // namespace bwk
