// The parts of the bench that need no server: which Host headers it answers
// and the look document it hands out.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <cmath>
#include <set>

#include "engine/json.h"
#include "engine/looks.h"
#include "tools/bench/bench.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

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


// A number as the page shows it: up to 4 significant decimals.
std::string shown(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// A key from the document, quoted and cut for a one-line note.
std::string quoted(const std::string& key) {
    std::string k;
    for (const unsigned char c : key)
        if (c >= 0x20 && c != 0x7f) k += static_cast<char>(c);
    if (k.size() > 40) k = k.substr(0, 40) + "...";
    return "\"" + k + "\"";
}

// The document's root object, or false when the reader would refuse it.
bool readRoot(const std::string& text, J& root) {
    try {
        JP parser{&text, 0, 0};
        return parser.val(root) && root.kind == J::object;
    } catch (...) {
        return false;
    }
}

const J* memberOf(const J& obj, const char* name) {
    const auto it = obj.obj.find(name);
    return it == obj.obj.end() ? nullptr : &it->second;
}

void switchNotes(const J& root, const char* member, std::vector<std::string>& notes) {
    const J* sw = memberOf(root, member);
    if (sw == nullptr) return;
    if (sw->kind != J::object) {
        notes.push_back(std::string("\"") + member + "\" is " + jsonKindName(sw->kind) + ", not an object: ignored");
        return;
    }
    for (const auto& [key, v] : sw->obj) {
        if (!movableSection(key))
            notes.push_back(std::string(member) + ": " + quoted(key) + " is not a section: ignored");
        else if (v.kind != J::boolean)
            notes.push_back(std::string(member) + ": " + key + " is " + jsonKindName(v.kind) + ", not true or false: ignored");
    }
}

}  // namespace

std::vector<std::string> lookNotes(const std::string& text) {
    std::vector<std::string> notes;
    J root;
    if (!readRoot(text, root)) return notes;
    for (const auto& [key, v] : root.obj) {
        (void)v;
        if (key != "params" && key != "modules" && key != "on" && key != "order" && key != "lut")
            notes.push_back(quoted(key) + " is not part of a look document: ignored");
    }
    int named = 0;
    if (const J* params = memberOf(root, "params"); params && params->kind == J::object) {
        for (const auto& [key, v] : params->obj) {
            int i = 0;
            while (i < kSliderCount && key != kSliders[i].key) ++i;
            if (i == kSliderCount) {
                notes.push_back(quoted(key) + " is not a slider: ignored");
                continue;
            }
            const Slider& s = kSliders[i];
            if (v.kind != J::number) {
                notes.push_back(key + " is " + jsonKindName(v.kind) + ", not a number: ignored");
            } else if (!std::isfinite(v.num)) {
                notes.push_back(key + " is not a finite number: ignored");
            } else {
                ++named;
                const double lo = s.min, hi = s.max;
                if (v.num < lo || v.num > hi)
                    notes.push_back(key + " " + shown(v.num) + " is outside " + shown(lo) + " to " + shown(hi) +
                                    ": clamped to " + shown(v.num < lo ? lo : hi));
            }
        }
    } else if (const J* params = memberOf(root, "params")) {
        notes.push_back(std::string("\"params\" is ") + jsonKindName(params->kind) + ", not an object: ignored");
    }
    if (named < kSliderCount)
        notes.push_back(std::to_string(kSliderCount - named) + (kSliderCount - named == 1 ? " slider" : " sliders") +
                        " not named: " + (kSliderCount - named == 1 ? "it takes its default" : "they take their defaults"));
    switchNotes(root, "modules", notes);
    switchNotes(root, "on", notes);
    if (const J* order = memberOf(root, "order")) {
        std::vector<Section> got;
        bool other = false;
        if (order->kind == J::array) {
            for (const J& e : order->arr) {
                const std::optional<Section> s = e.kind == J::string ? movableSection(e.str) : std::nullopt;
                if (s) got.push_back(*s);
                else other = true;
            }
        }
        if (order->kind != J::array) {
            notes.push_back(std::string("\"order\" is ") + jsonKindName(order->kind) + ", not a list: the natural order is used");
        } else if (got.size() != static_cast<std::size_t>(kSlotCount)) {
            notes.push_back("\"order\" names " + std::to_string(got.size()) + " sections, not " +
                            std::to_string(kSlotCount) + ": the natural order is used");
        } else {
            if (other) notes.push_back("\"order\" holds entries that are not sections: ignored");
            std::set<Section> seen;
            std::string repeats;
            for (const Section s : got)
                if (!seen.insert(s).second && repeats.find(sectionName(s)) == std::string::npos)
                    repeats += std::string(repeats.empty() ? "" : ", ") + sectionName(s);
            if (!repeats.empty())
                notes.push_back("\"order\" repeats " + repeats +
                                ": each section runs once, the ones left out in their natural places");
        }
    }
    if (const J* lut = memberOf(root, "lut"); lut && lut->kind == J::object) {
        for (const char* name : {"position", "pos"})
            if (const J* p = memberOf(*lut, name); p && p->kind == J::string && p->str != "before" && p->str != "after")
                notes.push_back(std::string("lut ") + name + " " + quoted(p->str) + " is read as \"after\"");
        for (const char* name : {"amount", "amt"})
            if (const J* a = memberOf(*lut, name); a && a->kind == J::number && std::isfinite(a->num) &&
                                                     (a->num < 0.0 || a->num > 1.0))
                notes.push_back(std::string("lut ") + name + " " + shown(a->num) + " is outside 0 to 1: clamped to " +
                                shown(a->num < 0.0 ? 0.0 : 1.0));
    }
    return notes;
}

std::string lookRefusal(const std::string& text) {
    Params probe;
    std::string reader;
    if (!paramsFromJson(text, probe, &reader)) return reader;
    if (text.find("\"params\"") == std::string::npos)
        return "This is not a look document: it has no \"params\" member. Copy settings makes one";
    return "The effect did not take this look";
}

std::string lookLutFile(const std::string& text) {
    J root;
    if (!readRoot(text, root)) return std::string();
    const J* lut = memberOf(root, "lut");
    const J* file = lut && lut->kind == J::object ? memberOf(*lut, "file") : nullptr;
    return file && file->kind == J::string ? file->str : std::string();
}

bool benchHostAllowed(const std::string& host, int port) {
    const std::string h = lower(host);
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (h == name + p) return true;
    return false;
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

// A JSON string literal.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace bwk::cli
