// Parameter set-up: the 101 controls as the host receives them.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/look.h"
#include "host/layout.h"
#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

// Uses a plain Host so that the set-up command itself is the thing checked. Index 0 is the input
// layer, which the effect does not add but has to count, so num_params is one more than its 101
// controls and the last host index is 101.
TEST(ParamsSetup, Registers101ControlsAndReports102) {
    Host host(PluginDataEntryFunction2, EffectMain);
    ASSERT_EQ(host.paramsSetup(), PF_Err_NONE);
    EXPECT_EQ(host.paramCount(), 102);  // the input layer and 101 controls
    EXPECT_EQ(host.lastOut().num_params, 102);
    EXPECT_EQ(host.acquired(kPFHandleSuite), host.released(kPFHandleSuite));
}

// Every control's id as stored projects know it, in host order: a slider by
// its key, a group end as "end " and its group's name, a section's switch as
// "On " and its section. Ids are what a host saves values under, so none of
// these may ever change, whatever happens to the tables they are built from.
struct Stored {
    // Matches what storedKey builds, not the displayed name: "rX" here is the slider shown as "Red
    // sideways".
    const char* key;
    int id;
};
// Row k belongs to host index k + 1, so order matters as well as content. Sliders use ids 1 to 61,
// section switches 101 to 106, chain slots 201 to 206 and group starts 301 to 310, with each end
// 50 above its start. Position and id are independent: "Look & LUT" comes first with id 310, while
// "Input", nineteenth, has 302.
constexpr Stored kStoredIds[] = {
    {"Look & LUT", 310}, {"Preset", 506}, {"Bench look", 501}, {"LUT file", 502}, {"LUT position", 503},
    {"LUT amount", 504}, {"LUT data", 505}, {"end Look & LUT", 360}, {"Chain order", 301}, {"1st", 201},
    {"2nd", 202}, {"3rd", 203}, {"4th", 204}, {"5th", 205}, {"6th", 206}, {"Show grain only", 401},
    {"Use GPU (Metal)", 402}, {"end Chain order", 351}, {"Input", 302}, {"exposure", 1}, {"end Input", 352},
    {"Offset", 303}, {"On Offset", 101}, {"offsetMix", 2}, {"rX", 3}, {"rY", 4}, {"gX", 5}, {"gY", 6},
    {"bX", 7}, {"bY", 8}, {"fringe", 9}, {"jitter", 10}, {"end Offset", 353}, {"Scatter", 304},
    {"On Scatter", 102}, {"scatterMix", 11}, {"halAmt", 12}, {"halThresh", 13}, {"halRadius", 14},
    {"bloomAmt", 15}, {"bloomThresh", 16}, {"bloomRadius", 17}, {"end Scatter", 354}, {"Squash", 305},
    {"On Squash", 103}, {"squashMix", 18}, {"hiThresh", 19}, {"hiRatio", 20}, {"knee", 21}, {"loThresh", 22},
    {"loRatio", 23}, {"punch", 24}, {"makeup", 25}, {"link", 26}, {"detail", 27}, {"radius", 28},
    {"end Squash", 355}, {"Glue", 306}, {"On Glue", 104}, {"glueMix", 29}, {"bleed", 30}, {"satThresh", 31},
    {"satRatio", 32}, {"sat", 33}, {"gravity", 34}, {"anchors", 35}, {"anchorRot", 36}, {"shHue", 37},
    {"shAmt", 38}, {"hiHue", 39}, {"hiAmt", 40}, {"end Glue", 356}, {"Print", 307}, {"On Print", 105},
    {"printMix", 41}, {"fade", 42}, {"cap", 43}, {"vignette", 44}, {"end Print", 357}, {"Grain", 308},
    {"On Grain", 106}, {"grainMix", 45}, {"grain", 46}, {"grainSize", 47}, {"grainRough", 48},
    {"grainClump", 49}, {"grainAspect", 50}, {"grainRide", 51}, {"grainRate", 52}, {"grainSh", 53},
    {"grainMid", 54}, {"grainHi", 55}, {"grainChroma", 56}, {"grainR", 57}, {"grainG", 58}, {"grainB", 59},
    {"grainSpread", 60}, {"end Grain", 358}, {"Output", 309}, {"mix", 61}, {"end Output", 359},
};
// The loop over host indices 1 to 101 reads row index - 1, so a shorter table would be read past
// its end.
static_assert(std::size(kStoredIds) == 101);

// The key a row of kStoredIds gives the control at this host index.
std::string storedKey(EffectHost& e, int index) {
    // Host index 0 is the input layer, which has no Def, so index 1 is layout()[0].
    const Def& d = layout()[static_cast<std::size_t>(index - 1)];
    switch (d.kind) {
        case Kind::slider: return kSliders[d.sliderIndex].key;
        case Kind::topicEnd: {
            // A group end has no name of its own, so the nearest group start before it gives one.
            // That is right because groups do not nest: from 21 the walk passes 20 and stops at
            // 19, "Input".
            for (int k = index - 1; k >= 1; --k)
                if (e.host.param(k).param_type == PF_Param_GROUP_START) return std::string("end ") + e.host.param(k).name;
            // No row uses this text, so an end without a start fails the comparison instead of
            // passing unnoticed.
            return "end ?";
        }
        default:
            // The section switches all display "On", so the section's title has to be added to
            // tell them apart. A checkbox outside the sections, such as "Show grain only", has a
            // negative section and goes by its name.
            if (d.kind == Kind::checkbox && d.section >= 0) return std::string("On ") + kSectionTitle[d.section];
            return e.host.param(index).name;
    }
}

TEST(ParamsSetup, EveryControlKeepsTheIdStoredProjectsKnow) {
    EffectHost e;
    for (int index = 1; index <= 101; ++index) {
        const Stored& want = kStoredIds[index - 1];
        EXPECT_EQ(storedKey(e, index), want.key) << "host index " << index;
        EXPECT_EQ(e.host.paramId(index), want.id) << want.key;
        EXPECT_EQ(e.at(want.id), index) << want.key;
    }
    EXPECT_EQ(e.at(0), -1);
    // 62 is the first id above the sliders; an unused id gives -1, not the nearest control.
    EXPECT_EQ(e.at(62), -1);
    EXPECT_EQ(e.at(999), -1);
}

// A host finds each control by its id, so no two may share one, and a slider
// control carries the id of its own row of the slider table.
TEST(ParamsSetup, NoTwoControlsShareAnId) {
    std::vector<int> ids;
    for (const Def& d : layout()) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), d.id), 0) << d.name << " id " << d.id;
        ids.push_back(d.id);
        if (d.kind == Kind::slider) {
            EXPECT_EQ(d.id, kSliders[d.sliderIndex].id) << d.name;
        }
    }
    for (int i = 0; i < kSliderCount; ++i) EXPECT_EQ(sliderWithId(kSliders[i].id), i) << kSliders[i].key;
    EXPECT_EQ(sliderWithId(0), -1);
    // "LUT amount" is a float slider to the host but has no row in kSliders, so its id must not
    // resolve to one.
    EXPECT_EQ(sliderWithId(id::lutAmount), -1);
}

// A ninth section would take group ids that no control has yet.
TEST(ParamsSetup, GroupIdsLeaveRoomForMoreSections) {
    std::vector<int> taken;
    for (const Stored& s : kStoredIds) taken.push_back(s.id);
    // Tries eight sections beyond the present ones. Simply counting on would fail at once: section
    // 7 has group 309 and end 359, so section 8 would get 310 and 360, which "Look & LUT" already
    // uses.
    for (int s = kSectionCount; s < kSectionCount + 8; ++s) {
        const Section section = static_cast<Section>(s);
        for (int gid : {id::sectionGroup(section), id::sectionGroupEnd(section)})
            EXPECT_EQ(std::count(taken.begin(), taken.end(), gid), 0) << "section " << s << " id " << gid;
    }
}

// The first 18 controls, as a host lists them.
TEST(ParamsSetup, FixedControls) {
    EffectHost e;
    // The host index is part of the expectation, since a control put in between moves all later
    // ones even if names and ids stay right.
    const struct {
        int index;
        PF_ParamType type;
        const char* name;
        int id;
        PF_ParamFlags flags;
    } rows[] = {
        {1, PF_Param_GROUP_START, "Look & LUT", 310, 0},
        {2, PF_Param_POPUP, "Preset", 506, 0x42},
        {3, PF_Param_BUTTON, "Bench look", 501, 0x42},
        {4, PF_Param_BUTTON, "LUT file", 502, 0x42},
        {5, PF_Param_POPUP, "LUT position", 503, 0},
        {6, PF_Param_FLOAT_SLIDER, "LUT amount", 504, 0},
        {7, PF_Param_ARBITRARY_DATA, "LUT data", 505, PF_ParamFlag_CANNOT_TIME_VARY},
        {8, PF_Param_GROUP_END, "", 360, 0},
        {9, PF_Param_GROUP_START, "Chain order", 301, PF_ParamFlag_START_COLLAPSED},
        {10, PF_Param_POPUP, "1st", 201, 0},
        {11, PF_Param_POPUP, "2nd", 202, 0},
        {12, PF_Param_POPUP, "3rd", 203, 0},
        {13, PF_Param_POPUP, "4th", 204, 0},
        {14, PF_Param_POPUP, "5th", 205, 0},
        {15, PF_Param_POPUP, "6th", 206, 0},
        {16, PF_Param_CHECKBOX, "Show grain only", 401, 0},
        {17, PF_Param_CHECKBOX, "Use GPU (Metal)", 402, 0},
        {18, PF_Param_GROUP_END, "", 351, 0},
    };
    for (const auto& r : rows) {
        const PF_ParamDef& d = e.host.param(r.index);
        EXPECT_EQ(d.param_type, r.type) << r.index;
        EXPECT_STREQ(d.name, r.name) << r.index;
        EXPECT_EQ(e.host.paramId(r.index), r.id) << r.index;
        EXPECT_EQ(d.flags, r.flags) << r.index;
    }

    const PF_ParamDef& preset = e.host.param(2);
    EXPECT_EQ(preset.u.pd.num_choices, 6);
    EXPECT_STREQ(preset.u.pd.u.namesptr, "Choose a look...|Clean|Glue|Squashed print|Night halation|Pushed tungsten");
    // Popup values count from 1, so 1 is the prompt "Choose a look..." and a new effect starts
    // with no preset picked.
    EXPECT_EQ(preset.u.pd.value, 1);
    EXPECT_EQ(preset.u.pd.dephault, 1);
    EXPECT_EQ(e.host.choice(2), "Choose a look...");

    EXPECT_STREQ(e.host.param(3).u.button_d.u.namesptr, "Paste from bench");
    EXPECT_STREQ(e.host.param(4).u.button_d.u.namesptr, "Load .cube...");

    const PF_ParamDef& pos = e.host.param(5);
    EXPECT_EQ(pos.u.pd.num_choices, 3);
    EXPECT_STREQ(pos.u.pd.u.namesptr, "Off|Before the look|After the look");
    // 3 is "After the look". The look stores the position as the popup value less one, so this
    // default becomes 2.
    EXPECT_EQ(pos.u.pd.value, 3);
    EXPECT_EQ(pos.u.pd.dephault, 3);

    const PF_ParamDef& amt = e.host.param(6);
    EXPECT_EQ(amt.u.fs_d.valid_min, 0.0f);
    EXPECT_EQ(amt.u.fs_d.slider_min, 0.0f);
    EXPECT_EQ(amt.u.fs_d.valid_max, 1.0f);
    EXPECT_EQ(amt.u.fs_d.slider_max, 1.0f);
    EXPECT_EQ(amt.u.fs_d.value, 1.0);
    EXPECT_EQ(amt.u.fs_d.dephault, 1.0f);
    EXPECT_EQ(amt.u.fs_d.precision, 2);

    const PF_ParamDef& data = e.host.param(7);
    EXPECT_EQ(data.ui_flags, PF_PUI_NO_ECW_UI);
    EXPECT_EQ(data.ui_width, 1);
    EXPECT_EQ(data.ui_height, 1);
    EXPECT_EQ(data.u.arb_d.id, 505);
    ASSERT_NE(data.u.arb_d.dephault, nullptr);
    // A new effect therefore holds a complete header without a table, not a null handle.
    EXPECT_EQ(e.host.handleBytes(data.u.arb_d.dephault), lutRecord(0, {}));
    EXPECT_EQ(data.u.arb_d.refconPV, nullptr);

    for (int k = 0; k < 6; ++k) {
        const PF_ParamDef& slot = e.host.param(10 + k);
        EXPECT_EQ(slot.u.pd.num_choices, 6);
        EXPECT_STREQ(slot.u.pd.u.namesptr, "Offset|Scatter|Squash|Glue|Print|Grain");
        // Slot k starts with section k + 1, so the six popups together begin as the order Offset
        // to Grain with no repeats.
        EXPECT_EQ(slot.u.pd.value, k + 1);
        EXPECT_EQ(slot.u.pd.dephault, k + 1);
    }
    EXPECT_EQ(e.host.choice(10), "Offset");
    EXPECT_EQ(e.host.choice(15), "Grain");

    EXPECT_EQ(e.host.value(16), 0);
    EXPECT_EQ(e.host.param(16).u.bd.dephault, 0);
    EXPECT_EQ(e.host.value(17), 1);
    EXPECT_EQ(e.host.param(17).u.bd.dephault, 1);
    EXPECT_STREQ(e.host.param(17).u.bd.u.nameptr, "");
}

// Each section's group: its title, "On" (movable sections only), its
// sliders in table order and its end, at the host indices of the id table.
TEST(ParamsSetup, SectionGroups) {
    EffectHost e;
    // The spans leave no gap: each group starts right after the previous end. Scatter, for
    // example, has its start at 34, its switch at 35, seven sliders at 36 to 42 and its end at 43.
    const struct {
        int groupId, firstIndex, lastIndex;
        bool collapsed, hasOn;
    } groups[] = {{302, 19, 21, false, false}, {303, 22, 33, true, true},  {304, 34, 43, true, true},
                  {305, 44, 57, true, true},   {306, 58, 72, true, true},  {307, 73, 79, true, true},
                  {308, 80, 98, true, true},   {309, 99, 101, false, false}};
    for (int s = 0; s < 8; ++s) {
        const auto& g = groups[s];
        const PF_ParamDef& start = e.host.param(g.firstIndex);
        EXPECT_EQ(start.param_type, PF_Param_GROUP_START);
        EXPECT_STREQ(start.name, kSectionTitle[s]);
        EXPECT_EQ(e.host.paramId(g.firstIndex), g.groupId);
        EXPECT_EQ(start.flags, g.collapsed ? PF_ParamFlag_START_COLLAPSED : 0) << s;

        const PF_ParamDef& end = e.host.param(g.lastIndex);
        EXPECT_EQ(end.param_type, PF_Param_GROUP_END);
        EXPECT_STREQ(end.name, "");
        EXPECT_EQ(e.host.paramId(g.lastIndex), g.groupId + 50);

        int index = g.firstIndex + 1;
        if (g.hasOn) {
            EXPECT_EQ(e.host.param(index).param_type, PF_Param_CHECKBOX);
            EXPECT_STREQ(e.host.param(index).name, "On");
            // The movable sections are s = 1 to 6, so their switches get 101 to 106; Input (0) and
            // Output (7) have none.
            EXPECT_EQ(e.host.paramId(index), 100 + s);
            EXPECT_EQ(e.host.value(index), 1);
            EXPECT_EQ(e.host.param(index).u.bd.dephault, 1);
            ++index;
        }
        // Scans the whole slider table and steps index only for rows of section s, so the controls
        // must follow table order even if rows of different sections were mixed.
        for (int i = 0; i < kSliderCount; ++i) {
            if (static_cast<int>(kSliders[i].section) != s) continue;
            EXPECT_EQ(layout()[static_cast<std::size_t>(index - 1)].sliderIndex, i) << kSliders[i].key;
            ++index;
        }
        // After the last slider, index has to rest on the group end, which rules out a missing or
        // an extra control between them.
        EXPECT_EQ(index, g.lastIndex) << s;
    }
}

TEST(ParamsSetup, SlidersCarryTheirRangeDefaultAndNoFlags) {
    EffectHost e;
    for (int i = 0; i < kSliderCount; ++i) {
        const PF_ParamDef& d = e.host.param(e.at(id::slider(i)));
        const Slider& s = kSliders[i];
        ASSERT_EQ(d.param_type, PF_Param_FLOAT_SLIDER) << s.key;
        EXPECT_EQ(d.u.fs_d.valid_min, s.min) << s.key;
        EXPECT_EQ(d.u.fs_d.slider_min, s.min) << s.key;
        EXPECT_EQ(d.u.fs_d.valid_max, s.max) << s.key;
        EXPECT_EQ(d.u.fs_d.slider_max, s.max) << s.key;
        // The control's value is a double and the table's default a float. Widening is exact, so
        // equality is the right test.
        EXPECT_EQ(d.u.fs_d.value, static_cast<double>(s.def)) << s.key;
        EXPECT_EQ(d.u.fs_d.dephault, s.def) << s.key;
        EXPECT_EQ(d.flags, 0) << s.key;
        EXPECT_EQ(d.ui_flags, 0) << s.key;
    }
}

TEST(ParamsSetup, NamesAndDecimals) {
    EffectHost e;
    const struct {
        const char* key;
        const char* name;
        int decimals;
    } cases[] = {
        {"grainRate", "Grain rate (fps)", 0}, {"satThresh", "Sat threshold", 3}, {"exposure", "Exposure", 2},
        {"rX", "Red sideways", 1},            {"bY", "Blue up/down", 1},         {"halAmt", "Halation", 2},
        {"bloomRadius", "Bloom spread", 0},   {"mix", "Mix (wet/dry)", 2},       {"offsetMix", "Section mix", 2},
        {"anchors", "Hue anchors", 0},        {"grainSh", "Grain in shadows", 2}, {"link", "Channel link", 2},
    };
    for (const auto& c : cases) {
        // The key finds the table row, the row its id and the id the host index; key and displayed
        // name differ.
        const PF_ParamDef& d = e.host.param(e.at(id::slider(sliderIndex(c.key))));
        EXPECT_STREQ(d.name, c.name) << c.key;
        EXPECT_EQ(d.u.fs_d.precision, c.decimals) << c.key;
    }
    // Decimals from the step: 1 -> 0, 0.1 -> 1, 0.05 and 0.01 -> 2, finer -> 3.
    for (int i = 0; i < kSliderCount; ++i) {
        const float step = kSliders[i].step;
        // The limits are floats like the steps. Against the double 0.01 a step of 0.01f would lie
        // just below and give 3 decimals, not 2.
        const int want = step >= 1.0f ? 0 : step >= 0.1f ? 1 : step >= 0.01f ? 2 : 3;
        EXPECT_EQ(e.host.param(e.at(id::slider(i))).u.fs_d.precision, want) << kSliders[i].key;
    }
}

TEST(ParamsSetup, HostRefusingAParameterEndsTheSetUp) {
    Host host(PluginDataEntryFunction2, EffectMain);
    // Accepts ten controls and answers the next with error 7, which has to come back unchanged as
    // the command's result.
    host.refuseParams(10, 7);
    PF_OutData out{};
    // A marker value: a set-up that stops early must leave num_params as the host passed it.
    out.num_params = -5;
    EXPECT_EQ(host.send(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, &out), 7);
    EXPECT_EQ(host.paramCount(), 11);  // the layer and the ten accepted
    EXPECT_EQ(out.num_params, -5);
}

TEST(ParamsSetup, RefusedLutDataLeavesNoHandleBehind) {
    Host host(PluginDataEntryFunction2, EffectMain);
    host.refuseParams(6, 9);  // "LUT data" is the seventh control
    EXPECT_EQ(host.paramsSetup(), 9);
    // The default record's handle exists by the time the host refuses the control. As the host has
    // not taken it over, the effect has to dispose of it.
    EXPECT_EQ(host.liveHandles(), 0u);
}

TEST(ParamsSetup, WithoutTheHandleSuiteFailsWithMessage) {
    Host host(PluginDataEntryFunction2, EffectMain);
    host.setSuiteMissing(kPFHandleSuite);
    EXPECT_EQ(host.paramsSetup(), 13);
    EXPECT_TRUE(host.messageShown());
    EXPECT_EQ(host.message(), "Not able to acquire AEFX Suite.");
    // The input layer and the six controls before "LUT data", the first control that needs the
    // suite.
    EXPECT_EQ(host.paramCount(), 7);  // stopped before "LUT data"
}

TEST(ParamsSetup, NoMemoryForTheDefaultRecordGivesOutOfMemory) {
    Host host(PluginDataEntryFunction2, EffectMain);
    host.failAllocations(true);
    EXPECT_EQ(host.paramsSetup(), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host.paramCount(), 7);
    // The early return for the failed allocation still has to give the suite back.
    EXPECT_EQ(host.acquired(kPFHandleSuite), host.released(kPFHandleSuite));
}

}  // namespace
}  // namespace bwk::test
