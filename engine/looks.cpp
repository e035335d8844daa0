#include "engine/looks.h"

#include <algorithm>
#include <cmath>

#include "engine/json.h"

namespace bwk {

const LookPreset kBwkPresets[kBwkPresetCount] = {
    {"Clean",
     R"({"params":{"exposure":0.0,"hiRatio":1.0,"loRatio":1.0,"punch":1.0,"makeup":0.0,"link":1.0,"detail":0.0,"bleed":0.0,"satRatio":1.0,"sat":1.0,"gravity":0.0,"shAmt":0.0,"hiAmt":0.0,"fade":0.0,"cap":1.0,"halAmt":0.0,"bloomAmt":0.0,"grain":0.0,"vignette":0.0,"mix":1.0}})"},
    {"Glue", R"({"params":{}})"},
    {"Squashed print",
     R"({"params":{"hiThresh":0.6,"hiRatio":6.0,"knee":3.0,"loThresh":-2.6,"loRatio":3.0,"punch":1.1,"makeup":0.5,"detail":0.5,"radius":60.0,"link":0.4,"bleed":0.55,"satThresh":0.08,"satRatio":4.0,"sat":1.1,"gravity":0.45,"fade":0.06,"cap":0.93,"grain":0.07,"grainSize":1.8}})"},
    {"Night halation",
     R"({"params":{"exposure":0.2,"hiThresh":2.2,"hiRatio":4.0,"punch":1.15,"detail":0.1,"halAmt":1.1,"halThresh":0.55,"halRadius":22.0,"bloomAmt":0.22,"bloomThresh":0.5,"shHue":185.0,"shAmt":0.055,"hiHue":30.0,"hiAmt":0.03,"grain":0.085,"grainSize":2.1,"grainChroma":0.45,"grainRough":0.6,"grainClump":0.3,"vignette":0.3}})"},
    {"Pushed tungsten",
     R"({"params":{"exposure":0.35,"punch":1.2,"loThresh":-2.8,"loRatio":1.4,"makeup":0.1,"shHue":200.0,"shAmt":0.04,"hiHue":32.0,"hiAmt":0.035,"fade":0.045,"grain":0.11,"grainSize":2.4,"grainRough":0.7,"grainClump":0.35,"grainSpread":0.75,"grainChroma":0.5,"grainSh":1.3,"grainMid":1.1,"grainHi":0.4,"grainB":1.3,"grainRide":0.15}})"},
};

namespace {

const J* member(const J& o, const char* name, std::int32_t kind) {
    const auto it = o.obj.find(name);
    return (it != o.obj.end() && it->second.kind == kind) ? &it->second : nullptr;
}

// A finite document number as a float inside [lo, hi]. Clamping before the
// narrowing gives the same float as narrowing first (a double beyond the float
// range would become an infinity and clamp to the same bound) without an
// out-of-range conversion.
float clampedFloat(double v, float lo, float hi) {
    return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

void readSwitches(const J& switches, Params& p) {
    for (int s = static_cast<int>(Section::offset); s <= static_cast<int>(Section::grain); ++s)
        if (const J* b = member(switches, sectionName(static_cast<Section>(s)), J::boolean)) p.on[s] = b->flag;
}

// The movable section with this name, or input when the text names none.
Section movableSection(const std::string& name) {
    for (int s = static_cast<int>(Section::offset); s <= static_cast<int>(Section::grain); ++s)
        if (name == sectionName(static_cast<Section>(s))) return static_cast<Section>(s);
    return Section::input;
}

}  // namespace

bool paramsFromJson(const std::string& text, Params& p, std::string* error) {
    J root;
    bool ok = false;
    try {
        JP parser{&text, 0, 0};
        ok = parser.val(root);
    } catch (...) {
        if (error) *error = "Couldn't parse the JSON";
        return false;
    }
    if (!ok || root.kind != J::object) {
        if (error) *error = "Not a JSON object";
        return false;
    }

    if (const J* params = member(root, "params", J::object)) {
        for (int i = 0; i < kSliderCount; ++i) {
            const J* v = member(*params, kSliders[i].key, J::number);
            if (v && std::isfinite(v->num)) p.*kFields[i] = clampedFloat(v->num, kSliders[i].min, kSliders[i].max);
        }
    }

    if (const J* modules = member(root, "modules", J::object)) readSwitches(*modules, p);
    if (const J* on = member(root, "on", J::object)) readSwitches(*on, p);

    if (const J* order = member(root, "order", J::array)) {
        Section got[kSlotCount];
        std::size_t n = 0;
        for (const J& e : order->arr) {
            if (e.kind != J::string) continue;
            const Section s = movableSection(e.str);
            if (s == Section::input) continue;
            if (n == kSlotCount) {  // a seventh name: the order is not used
                n = kSlotCount + 1;
                break;
            }
            got[n++] = s;
        }
        if (n == kSlotCount) std::copy(got, got + kSlotCount, p.order);
    }

    if (const J* lut = member(root, "lut", J::object)) {
        for (const char* name : {"position", "pos"})
            if (const J* s = member(*lut, name, J::string)) p.lutPos = s->str == "before" ? kLutBefore : kLutAfter;
        for (const char* name : {"amount", "amt"})
            if (const J* a = member(*lut, name, J::number); a && std::isfinite(a->num))
                p.lutAmt = clampedFloat(a->num, 0.0f, 1.0f);
    }
    return true;
}

}  // namespace bwk
