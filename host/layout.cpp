/*
 * Turns the tables of sections, sliders and looks into one ordered list of controls and registers
 * that list with the host. build() makes the list once, layout() keeps it, and ParamsSetup walks
 * it, with paramType choosing the host type and describe filling in ranges and defaults. Order is
 * the contract: parameters are appended one by one, so a control's host index follows from its
 * place in the list, which is what indexOf computes. Slot names and choice texts are passed on as
 * raw pointers into literals or function-local statics, which stay unchanged once built.
 */
#include "host/layout.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/look.h"
#include "engine/looks.h"
#include "host/lut_record.h"
#include "host/suite.h"

namespace bwk {
namespace {

// The controls above the sections' groups, in host order: the look group
// and the chain group's heading, then one chain slot for each movable
// section (made by build()), then the rest of the chain group.
constexpr Def kHead[] = {
    {Kind::topic, "Look & LUT", id::lookGroup},
    {Kind::preset, "Preset", id::preset},
    {Kind::button, "Bench look", id::benchLook},
    {Kind::button, "LUT file", id::lutFile},
    {Kind::lutPosition, "LUT position", id::lutPosition},
    {Kind::lutAmount, "LUT amount", id::lutAmount},
    {Kind::lutData, "LUT data", id::lutData},
    {Kind::topicEnd, "", id::lookGroupEnd},
    {.kind = Kind::topic, .name = "Chain order", .id = id::chainGroup, .collapsed = true},
};
// Closes the group that the last entry of kHead opens, so whatever build() puts between the two
// lands inside "Chain order".
constexpr Def kChainTail[] = {
    {Kind::checkbox, "Show grain only", id::grainOnly},
    {Kind::checkbox, "Use GPU (Metal)", id::useGpu},
    {Kind::topicEnd, "", id::chainGroupEnd},
};

// "1st", "2nd", ...: the name of chain slot k (from 0).
const char* slotName(int k) {
    // Static because Def::name is a bare pointer into these strings.
    static const std::array<std::string, kSlotCount> names = [] {
        std::array<std::string, kSlotCount> n;
        for (int i = 0; i < kSlotCount; ++i) {
            const int v = i + 1;
            const int last = v % 10;
            // 11 to 13 take "th" although they end in 1 to 3: 1 gives "1st", 11 gives "11th" and
            // 21 gives "21st".
            const bool teen = v % 100 >= 11 && v % 100 <= 13;
            n[i] = std::to_string(v) + (teen || last == 0 || last > 3 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : "rd");
        }
        return n;
    }();  // thread-safe one-time initialisation
    return names[k].c_str();
}

// The head with its chain slots, then each section's group and end, a
// movable section's "On" and every slider: what build() makes.
constexpr std::size_t kLayoutSize =
    std::size(kHead) + kSlotCount + std::size(kChainTail) + 2 * kSectionCount + kSlotCount + kSliderCount;

constexpr const char* kLutPositionChoices = "Off|Before the look|After the look";

Def entry(Kind kind, const char* name, int id, int section = -1) {
    return Def{kind, name, id, -1, section, -1, false};
}

std::vector<Def> build() {
    std::vector<Def> L(std::begin(kHead), std::end(kHead));
    // kSlotCount enters this sum twice, for the slot popups and for the movable sections' "On"
    // boxes. It is only a capacity: a wrong sum could cost a reallocation, not an entry.
    L.reserve(kLayoutSize);
    for (int k = 0; k < kSlotCount; ++k) {
        Def d = entry(Kind::chainSlot, slotName(k), id::chainSlot(k));
        d.slot = k;
        L.push_back(d);
    }
    L.insert(L.end(), std::begin(kChainTail), std::end(kChainTail));

    // kShownOrder decides where a group appears, while the enum value s picks its title and ids,
    // so reordering the display leaves the saved ids alone.
    for (const Section section : kShownOrder) {
        const int s = static_cast<int>(section);
        const bool movable = isMovable(section);
        Def group = entry(Kind::topic, kSectionTitle[s], id::sectionGroup(section), s);
        group.collapsed = movable;
        L.push_back(group);
        if (movable) L.push_back(entry(Kind::checkbox, "On", id::sectionOn(section), s));
        // The whole slider table is scanned for each section, so a section's rows need not be
        // adjacent; within the group they keep table order.
        for (int i = 0; i < kSliderCount; ++i) {
            if (static_cast<int>(kSliders[i].section) != s) continue;
            Def d = entry(Kind::slider, kSliders[i].hostName, id::slider(i), s);
            d.sliderIndex = i;
            L.push_back(d);
        }
        L.push_back(entry(Kind::topicEnd, "", id::sectionGroupEnd(section), s));
    }
    return L;
}

// Fills the type-specific members of a zeroed definition for entry d.
void describe(const Def& d, PF_ParamDef& def, PF_Handle emptyLut) {
    // Relies on def being zeroed: a topic that starts open and a topicEnd set nothing here, and
    // the other cases leave out the members that stay zero.
    switch (d.kind) {
        case Kind::topic:
            if (d.collapsed) def.flags = PF_ParamFlag_START_COLLAPSED;
            break;
        case Kind::topicEnd:
            break;
        case Kind::slider: {
            const Slider& s = kSliders[d.sliderIndex];
            def.u.fs_d.valid_min = def.u.fs_d.slider_min = s.min;
            def.u.fs_d.valid_max = def.u.fs_d.slider_max = s.max;
            def.u.fs_d.value = s.def;
            def.u.fs_d.dephault = s.def;
            def.u.fs_d.precision = precisionOf(s.step);
            break;
        }
        case Kind::checkbox: {
            // "Show grain only" is the one checkbox that starts off; every section's "On" and "Use
            // GPU (Metal)" start on.
            const int on = d.id == id::grainOnly ? 0 : 1;
            def.u.bd.value = on;
            def.u.bd.dephault = static_cast<PF_Boolean>(on);
            def.u.bd.u.nameptr = "";
            break;
        }
        case Kind::chainSlot:
            def.u.pd.num_choices = kSlotCount;
            def.u.pd.u.namesptr = chainChoices();
            // Popup values count from 1, so slot 0 starts at 1, slot 1 at 2 and so on: the default
            // chain is the movable sections in kMovable order.
            def.u.pd.value = d.slot + 1;
            def.u.pd.dephault = static_cast<A_short>(d.slot + 1);
            break;
        case Kind::button:
            // SUPERVISE makes the host send PF_Cmd_USER_CHANGED_PARAM when the button is pressed;
            // CANNOT_TIME_VARY rules out keyframes.
            def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
            def.u.button_d.u.namesptr = d.id == id::benchLook ? "Paste from bench" : "Load .cube...";
            break;
        case Kind::lutPosition:
            def.u.pd.num_choices = 3;
            def.u.pd.u.namesptr = kLutPositionChoices;
            // 3 is "After the look", which lutPosOfPopup turns into 2.
            def.u.pd.value = 3;
            def.u.pd.dephault = 3;
            break;
        case Kind::lutAmount:
            def.u.fs_d.valid_min = def.u.fs_d.slider_min = 0.0f;
            def.u.fs_d.valid_max = def.u.fs_d.slider_max = 1.0f;
            def.u.fs_d.value = 1.0;
            def.u.fs_d.dephault = 1.0f;
            def.u.fs_d.precision = 2;
            break;
        case Kind::lutData:
            def.flags = PF_ParamFlag_CANNOT_TIME_VARY;
            def.ui_flags = PF_PUI_NO_ECW_UI;
            def.ui_width = def.ui_height = 1;
            def.u.arb_d.id = static_cast<A_short>(d.id);
            // Stores the handle itself, not a copy of its bytes, so it has to outlive this call.
            def.u.arb_d.dephault = emptyLut;
            break;
        case Kind::preset:
            def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
            // The extra choice is the leading "Choose a look...", which is value 1 and the
            // default; the first built-in look is therefore value 2.
            def.u.pd.num_choices = kBwkPresetCount + 1;
            def.u.pd.u.namesptr = presetChoices();
            def.u.pd.value = 1;
            def.u.pd.dephault = 1;
            break;
    }
}

}  // namespace

const std::vector<Def>& layout() {
    static const std::vector<Def> L = build();  // thread-safe one-time initialisation
    return L;
}

// A linear search that returns the first match. For example, id::lutFile is the fourth entry and
// gives 4. Absence is -1 because 0 already means the input layer.
int indexOf(int id) {
    const std::vector<Def>& L = layout();
    for (std::size_t k = 0; k < L.size(); ++k)
        if (L[k].id == id) return static_cast<int>(k) + 1;
    return -1;
}

const char* chainChoices() {
    static const std::string choices = [] {
        std::string c;
        // The bar goes before every title but the first, since an extra one would add an empty
        // choice and shift the popup values.
        for (const Section s : kMovable) c += (c.empty() ? "" : "|") + std::string(sectionInfo(s).title);
        return c;
    }();  // thread-safe one-time initialisation
    return choices.c_str();
}

const char* presetChoices() {
    static const std::string choices = [] {
        std::string c = "Choose a look...";
        for (const LookPreset& look : kBwkPresets) c += std::string("|") + look.name;
        return c;
    }();  // thread-safe one-time initialisation
    return choices.c_str();
}

// The switch has no default, so a compiler can warn when a new Kind is left out; the final return
// only serves values outside the enum.
PF_ParamType paramType(Kind k) {
    switch (k) {
        case Kind::topic: return PF_Param_GROUP_START;
        case Kind::topicEnd: return PF_Param_GROUP_END;
        case Kind::slider: return PF_Param_FLOAT_SLIDER;
        case Kind::checkbox: return PF_Param_CHECKBOX;
        case Kind::chainSlot: return PF_Param_POPUP;
        case Kind::button: return PF_Param_BUTTON;
        case Kind::lutPosition: return PF_Param_POPUP;
        case Kind::lutAmount: return PF_Param_FLOAT_SLIDER;
        case Kind::lutData: return PF_Param_ARBITRARY_DATA;
        case Kind::preset: return PF_Param_POPUP;
    }
    return PF_Param_GROUP_END;
}

// Thresholds are inclusive: a step of 1 shows no decimals, 0.1 shows one, 0.01 shows two and
// anything finer three.
PF_Precision precisionOf(float step) {
    if (step >= 1.0f) return 0;
    if (step >= 0.1f) return 1;
    if (step >= 0.01f) return 2;
    return 3;
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    // Building the strings and the list up front means that running out of memory there throws
    // before the host has been given any parameter.
    chainChoices();
    presetChoices();
    const std::vector<Def>& L = layout();
    for (const Def& d : L) {
        PF_ParamDef def;
        // A fresh zeroed definition per entry keeps one control's union members from leaking into
        // the next.
        std::memset(&def, 0, sizeof def);
        def.param_type = paramType(d.kind);
        def.uu.id = d.id;
        std::snprintf(def.name, sizeof def.name, "%s", d.name);

        if (d.kind != Kind::lutData) {
            describe(d, def, nullptr);
            // Index -1 appends, which keeps host order equal to list order. The first refusal ends
            // the set-up with the host's own error.
            if (const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def)) return err;
            continue;
        }
        // Only the stored LUT needs host memory, so the handle suite is fetched for this entry
        // alone.
        const HandleSuite hs = handleSuite(in_data, out_data);
        const PF_Handle empty = newEmptyLutHandle(*hs);
        if (!empty) return PF_Err_OUT_OF_MEMORY;
        describe(d, def, empty);
        if (const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def)) {
            hs->host_dispose_handle(empty);  // refused: the host never took it
            return err;
        }
    }
    // Counts the input layer, which has no entry in the list. Reached only when every parameter
    // was accepted.
    out_data->num_params = static_cast<A_long>(L.size()) + 1;
    return PF_Err_NONE;
}

}  // namespace bwk
