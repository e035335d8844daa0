// Writes the Kdenlive effect description of brasswick.so from the plug-in's
// parameter table: the looks as a list, file pickers for the look document
// and the LUT, the numbers as sliders in their real ranges. Kdenlive sends a
// slider's value / factor - offset / factor, which is the plug-in's 0-to-1
// form of it.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "frei0r/params.h"

using namespace bwk::frei0r;

namespace {

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string escaped(const std::string& s) {
    std::string r;
    for (const char c : s) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            default: r += c;
        }
    }
    return r;
}

// Kdenlive's list values may not hold spaces; the plug-in reads '_' as one.
std::string listValue(std::string s) {
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

int decimalsOf(double step) {
    int d = 0;
    while (d < 4 && std::fabs(step * std::pow(10.0, d) - std::round(step * std::pow(10.0, d))) > 1e-4) ++d;
    return d;
}

std::string parameter(const ParamRow& row) {
    std::string x;
    switch (row.kind) {
        case ParamKind::look: {
            std::string values, shown;
            for (const std::string& n : lookNames()) {
                values += (values.empty() ? "" : ";") + listValue(n);
                shown += (shown.empty() ? "" : ",") + n;
            }
            // Glue is the effect's own defaults: the look of an untouched effect.
            x += "  <parameter type=\"list\" name=\"" + std::string(row.name) + "\" default=\"Glue\" paramlist=\"" +
                 escaped(values) + "\">\n";
            x += "    <paramlistdisplay>" + escaped(shown) + "</paramlistdisplay>\n";
            x += "    <name>Look</name>\n";
            x += "    <comment>A built-in look. A look document, when one is chosen, is used instead.</comment>\n";
            break;
        }
        case ParamKind::lookFile:
            x += "  <parameter type=\"url\" name=\"" + std::string(row.name) +
                 "\" default=\"\" filter=\"*.json|Look documents (*.json)\">\n";
            x += "    <name>Look document</name>\n";
            x += "    <comment>A look saved from the bench; it replaces the built-in look.</comment>\n";
            break;
        case ParamKind::lutFile:
            x += "  <parameter type=\"url\" name=\"" + std::string(row.name) +
                 "\" default=\"\" filter=\"*.cube|Cube LUTs (*.cube)\">\n";
            x += "    <name>LUT file</name>\n";
            break;
        case ParamKind::lutPosition:
            x += "  <parameter type=\"list\" name=\"" + std::string(row.name) + "\" default=\"" + kLutPositions[0] +
                 "\" paramlist=\"auto;off;before;after\">\n";
            x += "    <paramlistdisplay>As the look and LUT say,Off,Before the look,After the look</paramlistdisplay>\n";
            x += "    <name>LUT position</name>\n";
            break;
        case ParamKind::lutAmount:
        case ParamKind::slider: {
            const Range r = rangeOf(row);
            x += "  <parameter type=\"animated\" name=\"" + std::string(row.name) + "\" default=\"" +
                 num(r.toUnit(r.def)) + "\" min=\"" + num(r.min) + "\" max=\"" + num(r.max) + "\" factor=\"" +
                 num(r.max - r.min) + "\" offset=\"" + num(r.min) + "\" decimals=\"" +
                 std::to_string(decimalsOf(r.step)) + "\">\n";
            x += "    <name>" + escaped(r.label) + "</name>\n";
            x += "    <comment>" + escaped(std::string(row.group)) +
                 ". At its default the look's own value stands.</comment>\n";
            break;
        }
    }
    x += "  </parameter>\n";
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.xml\n", argv[0]);
        return 2;
    }
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n";
    xml += "<!-- Written by the build from the plug-in's parameter table: do not edit. -->\n";
    xml += "<effect LC_NUMERIC=\"C\" tag=\"frei0r.brasswick\" id=\"frei0r.brasswick\">\n";
    xml += "  <name>BRASSWICK film emulation</name>\n";
    xml += "  <description>" + escaped(pluginExplanation()) + "</description>\n";
    xml += "  <author>BRASSWICK</author>\n";
    // Groups in order: every row of a heading together, headings as they first appear.
    std::string groups[kParamCount];
    int ng = 0;
    for (const ParamRow& row : kParams) {
        bool seen = false;
        for (int g = 0; g < ng; ++g) seen = seen || groups[g] == row.group;
        if (!seen) groups[ng++] = row.group;
    }
    for (int g = 0; g < ng; ++g)
        for (const ParamRow& row : kParams)
            if (groups[g] == row.group) xml += parameter(row);
    xml += "</effect>\n";
    const std::string path = argv[1];
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << xml;
        if (!out.flush()) {
            std::fprintf(stderr, "can't write %s\n", tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "can't write %s\n", path.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
