/*
 * Turns the parameter table into the texts and number ranges a frei0r host sees. One walk over
 * kParams builds the explanations, and number rows take their limits from rangeOf, so a changed
 * slider range reaches the text by itself. The texts are built on the first request and then kept,
 * because callers receive bare pointers into them.
 */
#include "frei0r/params.h"

#include <cctype>
#include <cstdio>

#include "engine/look.h"
#include "engine/looks.h"

namespace bwk::frei0r {
namespace {

// %g keeps six significant digits and drops trailing zeros, so 1.0 prints as 1 and 0.25 as 0.25.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string lowered(const std::string& s) {
    std::string r = s;
    for (char& c : r) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // unsigned cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '-' || c == '_') c = ' ';
    }
    return r;
}

// Each row must push exactly one text, since explanationOf looks texts up by the row's index in
// kParams.
std::vector<std::string> buildExplanations() {
    std::vector<std::string> out;
    std::string looks;
    for (const std::string& n : lookNames()) looks += (looks.empty() ? "" : ", ") + n;
    for (const ParamRow& row : kParams) {
        switch (row.kind) {
            case ParamKind::look:
                out.push_back("Built-in look (" + looks + ") or the path of a look document saved from the bench");
                break;
            case ParamKind::lookFile:
                out.push_back("Path of a look document saved from the bench; when given, it is used instead of look");
                break;
            case ParamKind::lutFile:
                out.push_back("Path of a .cube LUT (1D or 3D)");
                break;
            case ParamKind::lutPosition:
                out.push_back("Where the LUT goes: auto (where the look document places it; a LUT file with no "
                              "place given goes after the look), off, before, after");
                break;
            case ParamKind::lutAmount:
            case ParamKind::slider: {
                const Range r = rangeOf(row);
                // A range of -2 to 2 with default 0 reads "value = -2 + x * 4" and gives the
                // default as 0.5 (0).
                out.push_back(r.label + ", " + number(r.min) + " to " + number(r.max) + " given as 0 to 1 (value = " +
                              number(r.min) + " + x * " + number(r.max - r.min) + "); at its default " +
                              number(r.toUnit(r.def)) + " (" + number(r.def) + ") the look's own value stands");
                break;
            }
        }
    }
    return out;
}

}  // namespace

Range rangeOf(const ParamRow& row) {
    Range r;
    if (row.kind == ParamKind::lutAmount) {
        r.min = 0.0;
        r.max = 1.0;
        r.def = Params{}.lutAmt;
        r.label = "LUT amount";
        return r;
    }
    r.slider = sliderIndex(row.name);
    if (r.slider < 0) return r;  // the table test catches a row naming no slider
    const Slider& s = kSliders[r.slider];
    r.min = s.min;
    r.max = s.max;
    r.def = s.def;
    r.step = s.step;
    r.label = s.hostName;
    return r;
}

const char* explanationOf(int index) {
    // If building throws, the static stays unset and the next call tries again.
    static const std::vector<std::string> texts = buildExplanations();
    return index >= 0 && index < static_cast<int>(texts.size()) ? texts[static_cast<std::size_t>(index)].c_str()
                                                                 : nullptr;
}

const char* pluginExplanation() {
    return "BRASSWICK film emulation: a built-in look or a look document from the bench, an optional .cube LUT, "
           "and per-shot exposure, grain and mix";
}

std::vector<std::string> lookNames() {
    std::vector<std::string> names;
    for (const LookPreset& p : kBwkPresets) names.emplace_back(p.name);
    return names;
}

// Separators are swapped one for one, so "a-b" matches "A_B" but "a--b" does not match "a b".
bool sameLookName(const std::string& a, const std::string& b) { return lowered(a) == lowered(b); }

}  // namespace bwk::frei0r
