#include "tools/export_lut.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/colour_transform.h"
#include "engine/cube.h"
#include "engine/json.h"
#include "engine/look.h"
#include "tools/effect_host.h"
#include "tools/media.h"

namespace bwk::cli {

const char* const kLeftOutOfLut =
    "Left out of the LUT: Offset, Scatter, Grain and the vignette, which work across the frame or over time; "
    "local squash has no effect.";

namespace {

std::string readText(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw Failure("can't read " + path + ": " + std::strerror(errno));
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) throw Failure("can't read " + path);
    return text;
}

void writeText(const std::string& temp, const std::string& target, const std::string& text) {
    writeFileChecked(temp, target, text.data(), text.size());
}

// The look's name for the TITLE line: the built-in look as the "Preset"
// popup names it, or the "name" of a look document (the file's name when it
// has none). The document is read again here only for its name; the look
// itself comes from the effect.
std::string lookTitle(const Options& o, const EffectHost& fx) {
    if (!o.lookFile.empty()) {
        const std::string text = readLimited(o.lookFile, kMaxLookFileBytes, "--look-file");
        J root;
        try {
            JP parser{&text, 0, 0};
            if (parser.val(root) && root.kind == J::object) {
                const auto it = root.obj.find("name");
                if (it != root.obj.end() && it->second.kind == J::string && !it->second.str.empty())
                    return it->second.str;
            }
        } catch (...) {
            // the effect has accepted the document; a name it lacks is no fault
        }
        const std::string base = baseName(o.lookFile);
        return base.substr(0, base.size() - extensionOf(base).size());
    }
    for (const std::string& name : fx.lookNames())
        if (sameLookName(name, o.look)) return name;
    return o.look;
}

bool isCubeName(const std::string& path) {
    std::string e = extensionOf(path);
    for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return e == ".cube";
}

std::string figure(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// Renders `image` through the effect, which holds the look without the
// parts left out, in float (so the figure measures the LUT, not the
// rounding of an 8- or 16-bit output), applies `lut` to the same source
// values, and prints the largest and the mean difference.
void check(EffectHost& fx, const std::string& image, const Lut& lut) {
    const Picture in = readStill(image);
    Picture out;
    fx.render(in, out, Layout::prfloat, 0, 1);
    double largest = 0.0, sum = 0.0, largestOutside = 0.0;
    long compared = 0, outside = 0;
    for (std::size_t i = 0; i + 3 < in.px.size(); i += 4) {
        float s[4];
        for (int c = 0; c < 4; ++c) s[c] = std::isfinite(in.px[i + c]) ? in.px[i + c] : 0.0f;  // as the host scrubs
        if (s[3] <= 0.0f) continue;  // the effect leaves transparent pixels as they came
        const V3 l = lutLookup(lut, {s[0], s[1], s[2]});
        const double d = std::max({std::fabs(static_cast<double>(l.r) - out.px[i]),
                                   std::fabs(static_cast<double>(l.g) - out.px[i + 1]),
                                   std::fabs(static_cast<double>(l.b) - out.px[i + 2])});
        const bool inRange = std::all_of(s, s + 3, [](float v) { return v >= 0.0f && v <= 1.0f; });
        if (!inRange) {
            ++outside;
            largestOutside = std::max(largestOutside, d);
            continue;
        }
        ++compared;
        sum += d;
        largest = std::max(largest, d);
    }
    std::string line = "Check on " + image + " (" + std::to_string(in.w) + "x" + std::to_string(in.h) +
                       "): largest difference " + figure(largest) + ", mean " +
                       figure(compared > 0 ? sum / static_cast<double>(compared) : 0.0) + " (display values) between the " +
                       std::to_string(lut.size) + "-point LUT and a render without the parts left out";
    if (outside > 0)
        line += "; " + std::to_string(outside) + " pixels lie outside 0 to 1, where the LUT holds only its edge (largest difference there " +
                figure(largestOutside) + "), and are not counted";
    std::printf("%s.\n", line.c_str());
}

}  // namespace

int runExportLut(const Options& o, const volatile std::sig_atomic_t& stop) {
    const std::string& outPath = o.paths[0];
    if (o.look.empty() && o.lookFile.empty()) throw Failure("export-lut needs --look NAME or --look-file FILE.json");
    if (o.grainOnly) throw Failure("--grain-only shows the grain alone, which a LUT can't hold");
    if (!isCubeName(outPath)) throw Failure("can't write " + outPath + ": a LUT goes into a .cube file");

    EffectHost fx;
    fx.apply(o);

    // The controls lose what a LUT can't hold, so that the check renders the
    // very look the LUT is made from.
    Lut lut;
    const Params full = fx.look(lut);
    const Params colour = colourOnly(full);
    for (int s = 1; s <= kSlotCount; ++s)
        if (colour.on[s] != full.on[s]) fx.setSection(static_cast<Section>(s), colour.on[s]);
    for (int i = 0; i < kSliderCount; ++i)
        if (colour.*kFields[i] != full.*kFields[i]) fx.setSlider(i, colour.*kFields[i]);
    if (colour.grainSolo != full.grainSolo) fx.setGrainOnly(colour.grainSolo);
    const Params look = fx.look(lut);

    const Lut baked = bakeColour(look, lut.size >= 2 ? &lut : nullptr, o.lutSize);
    std::string text, err;
    if (!cubeText(baked, lookTitle(o, fx), {kLeftOutOfLut, "Source display values 0 to 1 in, output display values out."},
                  text, &err))
        throw Failure("can't export the look: " + err);

    Staging staging(o.overwrite);
    for (const std::string& input : {o.lookFile, o.lut, o.check})
        if (!input.empty()) staging.protect(input);
    const std::string temp = staging.add(outPath);
    writeText(temp, outPath, text);

    std::printf("%s\n", kLeftOutOfLut);
    if (!o.check.empty()) {
        // The LUT as written, read back by our own reader.
        Lut written;
        if (!parseCube(readText(temp), written, &err)) throw Failure("the LUT written doesn't read back: " + err);
        check(fx, o.check, written);
    }
    if (stop) throw Failure("interrupted; nothing was written");
    staging.commit();
    return 0;
}

}  // namespace bwk::cli
