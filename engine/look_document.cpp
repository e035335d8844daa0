#include "engine/look_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/json.h"

namespace bwk {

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

// Member `name` of `o` when it is text, else "": for what a document says
// beside the look, which is never noted.
std::string textOf(const J& o, const char* name) {
    const auto it = o.obj.find(name);
    return it != o.obj.end() && it->second.kind == J::string ? it->second.str : std::string();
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

// The one reading behind paramsFromJson and readLookDocument; `found`, when
// given, takes what the document says beside the look.
bool read(const std::string& text, Params& p, std::string* error, std::vector<LookNote>* noteList, LookReading* found) {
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
            if (readNumber(*params, kSliders[i].key, kSliders[i].min, kSliders[i].max, notes, "params", p.*kFields[i]) &&
                found != nullptr)
                ++found->slidersSet;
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
        if (found != nullptr) found->lutFile = textOf(*lut, "file");
    }
    if (found != nullptr) found->name = textOf(root, "name");
    return true;
}

// The shortest text that reads back as exactly this float, through a double
// as the document reader takes it.
std::string number(float v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (ec != std::errc() || static_cast<float>(std::strtod(text.c_str(), nullptr)) != v) {
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
        text = buf;
    }
    return text;
}

}  // namespace

bool paramsFromJson(const std::string& text, Params& p, std::string* error, std::vector<LookNote>* notes) {
    return read(text, p, error, notes, nullptr);
}

LookReading readLookDocument(const std::string& text, Params& p) {
    LookReading r;
    r.ok = read(text, p, &r.error, &r.notes, &r);
    return r;
}

std::string lookDocument(const Params& p, const std::string& lutFile) {
    std::string doc = "{\"params\":{";
    for (int i = 0; i < kSliderCount; ++i)
        doc += std::string(i ? "," : "") + "\"" + kSliders[i].key + "\":" + number(p.*kFields[i]);
    doc += "},\"modules\":{";
    for (const Section s : kMovable)
        doc += std::string(s != kMovable[0] ? "," : "") + "\"" + sectionName(s) + "\":" + (p.isOn(s) ? "true" : "false");
    doc += "},\"order\":[";
    for (int slot = 0; slot < kSlotCount; ++slot)
        doc += std::string(slot ? "," : "") + "\"" + sectionName(p.order[slot]) + "\"";
    doc += "]";
    if (p.lutPos == kLutBefore || p.lutPos == kLutAfter)
        doc += std::string(",\"lut\":{\"position\":\"") + (p.lutPos == kLutBefore ? "before" : "after") +
               "\",\"amount\":" + number(p.lutAmt) + (lutFile.empty() ? "" : ",\"file\":" + jsonString(lutFile)) + "}";
    doc += "}";
    return doc;
}

}  // namespace bwk
