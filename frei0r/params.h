// The plug-in's parameters, one row each. The frei0r parameter list, the
// explanations hosts show, the Kdenlive description and what an update
// writes into the effect's controls all walk this table; a slider row takes
// its label, range and default from the effect's own slider table.
#pragma once

#include <string>
#include <vector>

namespace bwk::frei0r {

enum class ParamKind {
    look,         // a built-in look's name or a look document's path
    lutFile,      // a .cube file
    lutPosition,  // auto, off, before, after
    lutAmount,    // the effect's "LUT amount"
    slider,       // a row of kSliders, named by its key
    lookFile,     // a look document's path, for an editor's file picker
};

struct ParamRow {
    ParamKind kind;
    const char* name;  // the frei0r name: MLT and Kdenlive set it as it stands
    const char* group;  // the Kdenlive description's heading
};

// In the order hosts number them: ffmpeg gives values by position.
inline constexpr ParamRow kParams[] = {
    {ParamKind::look, "look", "Look & LUT"},
    {ParamKind::lutFile, "lut_file", "Look & LUT"},
    {ParamKind::lutPosition, "lut_position", "Look & LUT"},
    {ParamKind::lutAmount, "lut_amount", "Look & LUT"},
    {ParamKind::slider, "mix", "Per shot"},
    {ParamKind::slider, "exposure", "Per shot"},
    {ParamKind::slider, "grain", "Per shot"},
    {ParamKind::slider, "grainSize", "Per shot"},
    {ParamKind::slider, "halAmt", "Per shot"},
    {ParamKind::slider, "sat", "Per shot"},
    {ParamKind::slider, "vignette", "Per shot"},
    {ParamKind::lookFile, "look_file", "Look & LUT"},
};
inline constexpr int kParamCount = static_cast<int>(sizeof kParams / sizeof kParams[0]);

constexpr bool isString(ParamKind k) {
    return k == ParamKind::look || k == ParamKind::lutFile || k == ParamKind::lutPosition || k == ParamKind::lookFile;
}

// A number parameter's real range: frei0r numbers run from 0 to 1, and
// value = min + x * (max - min).
struct Range {
    double min = 0.0, max = 1.0, def = 0.0, step = 0.01;
    std::string label;  // the effect's name for the control
    int slider = -1;    // row of kSliders, or -1 (LUT amount)

    double toValue(double x) const { return min + x * (max - min); }
    double toUnit(double v) const { return (v - min) / (max - min); }
};
// The range of a number row (a slider or the LUT amount).
Range rangeOf(const ParamRow& row);

// "auto" (as the look and the LUT place it), "off", "before", "after".
inline constexpr const char* kLutPositions[] = {"auto", "off", "before", "after"};

// What f0r_get_param_info and f0r_get_plugin_info show, built once.
const char* explanationOf(int index);
const char* pluginExplanation();

// The built-in looks' names, in the effect's order.
std::vector<std::string> lookNames();

// A look named in any case, with '-' or '_' for spaces, is that look.
bool sameLookName(const std::string& a, const std::string& b);

}  // namespace bwk::frei0r
