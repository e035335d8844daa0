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

// The reader's notes, when the caller wants them.
struct Notes {
    std::vector<LookNote>* list;
    void add(LookNote::Kind kind, const std::string& where, const std::string& key, double value = 0.0, double lo = 0.0,
             double hi = 0.0) const {
        if (list == nullptr) return;
        LookNote n;
        n.kind = kind;
        n.where = where;
        n.key = key;
        n.value = value;
        n.lo = lo;
        n.hi = hi;
        list->push_back(n);
    }
    void wrongType(const std::string& where, const std::string& key, std::int32_t found, std::int32_t wanted) const {
        if (list == nullptr) return;
        add(LookNote::Kind::wrongType, where, key);
        list->back().found = jsonKindName(found);
        list->back().wanted = jsonKindName(wanted);
    }
};

// Member `name` of `o` when it is of `kind`; one of another kind is noted.
const J* member(const J& o, const char* name, std::int32_t kind, const Notes& notes = Notes{nullptr},
                const char* where = "") {
    const auto it = o.obj.find(name);
    if (it == o.obj.end()) return nullptr;
    if (it->second.kind == kind) return &it->second;
    notes.wrongType(where, name, it->second.kind, kind);
    return nullptr;
}

// A finite document number as a float inside [lo, hi]. Clamping before the
// narrowing gives the same float as narrowing first (a double beyond the float
// range would become an infinity and clamp to the same bound) without an
// out-of-range conversion.
float clampedFloat(double v, float lo, float hi) {
    return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// A number member read into [lo, hi]; false when there is none to use. One
// that is not finite, or is clamped, is noted.
bool readNumber(const J& o, const char* name, float lo, float hi, const Notes& notes, const char* where, float& out) {
    const J* v = member(o, name, J::number, notes, where);
    if (v == nullptr) return false;
    if (!std::isfinite(v->num)) {
        notes.add(LookNote::Kind::notFinite, where, name);
        return false;
    }
    if (v->num < lo || v->num > hi) notes.add(LookNote::Kind::clamped, where, name, v->num, lo, hi);
    out = clampedFloat(v->num, lo, hi);
    return true;
}

void readSwitches(const J& switches, Params& p, const Notes& notes, const char* where) {
    for (const Section s : kMovable)
        if (const J* b = member(switches, sectionName(s), J::boolean, notes, where)) p.on[static_cast<int>(s)] = b->flag;
    for (const auto& [key, v] : switches.obj)
        if (!movableSection(key)) notes.add(LookNote::Kind::unknown, where, key);
}

}  // namespace

bool paramsFromJson(const std::string& text, Params& p, std::string* error, std::vector<LookNote>* noteList) {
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
    const Notes notes{noteList};
    for (const auto& [key, v] : root.obj)
        if (key != "params" && key != "modules" && key != "on" && key != "order" && key != "lut")
            notes.add(LookNote::Kind::unknown, "", key);

    if (const J* params = member(root, "params", J::object, notes)) {
        for (int i = 0; i < kSliderCount; ++i)
            readNumber(*params, kSliders[i].key, kSliders[i].min, kSliders[i].max, notes, "params", p.*kFields[i]);
        for (const auto& [key, v] : params->obj)
            if (sliderIndex(key.c_str()) < 0) notes.add(LookNote::Kind::unknown, "params", key);
    }

    if (const J* modules = member(root, "modules", J::object, notes)) readSwitches(*modules, p, notes, "modules");
    if (const J* on = member(root, "on", J::object, notes)) readSwitches(*on, p, notes, "on");

    if (const J* order = member(root, "order", J::array, notes)) {
        Section got[kSlotCount];
        std::size_t n = 0, named = 0;
        for (std::size_t k = 0; k < order->arr.size(); ++k) {
            const J& e = order->arr[k];
            if (e.kind != J::string) {
                notes.wrongType("order", std::to_string(k + 1), e.kind, J::string);
                continue;
            }
            const std::optional<Section> s = movableSection(e.str);
            if (!s) {
                notes.add(LookNote::Kind::unknown, "order", e.str);
                continue;
            }
            ++named;
            if (n == kSlotCount) {  // a name too many: the order is not used
                n = kSlotCount + 1;
                continue;
            }
            if (n < kSlotCount) got[n++] = *s;
        }
        if (n == kSlotCount) std::copy(got, got + kSlotCount, p.order);
        else notes.add(LookNote::Kind::orderUnused, "order", "", static_cast<double>(named));
    }

    if (const J* lut = member(root, "lut", J::object, notes)) {
        for (const char* name : {"position", "pos"})
            if (const J* s = member(*lut, name, J::string, notes, "lut")) {
                p.lutPos = s->str == "before" ? kLutBefore : kLutAfter;
                if (s->str != "before" && s->str != "after" && noteList != nullptr) {
                    notes.add(LookNote::Kind::readAsAfter, "lut", name);
                    noteList->back().text = s->str;
                }
            }
        for (const char* name : {"amount", "amt"}) {
            float amount = 0.0f;
            if (readNumber(*lut, name, 0.0f, 1.0f, notes, "lut", amount)) p.lutAmt = amount;
        }
        for (const auto& [key, v] : lut->obj)
            if (key != "position" && key != "pos" && key != "amount" && key != "amt")
                notes.add(LookNote::Kind::unknown, "lut", key);
    }
    return true;
}

}  // namespace bwk
