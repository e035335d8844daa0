#include "tools/pictures/export_lut.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/colour_transform.h"
#include "engine/cube.h"
#include "engine/look.h"
#include "tools/colour/colour.h"
#include "tools/render/effect_host.h"
#include "tools/media/media.h"
#include "tools/cli/text.h"

namespace bwk::cli {

const std::string& leftOutOfLut() {
    static const std::string text = "Left out of the LUT: " + lutLeftOutTitles() +
                                    " and the vignette, which work across the frame or over time; "
                                    "local squash has no effect.";
    return text;
}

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
// popup names it, or the "name" of the look document (`doc`, its reading when
// the effect took it; the file's name when it has none).
std::string lookTitle(const Options& o, const EffectHost& fx, const LookReading& doc) {
    if (!o.lookFile.empty()) {
        if (!doc.name.empty()) return doc.name;
        const std::string base = baseName(o.lookFile);
        return base.substr(0, base.size() - extensionOf(base).size());
    }
    for (const std::string& name : fx.lookNames())
        if (sameLookName(name, o.look)) return name;
    return o.look;
}

bool isCubeName(const std::string& path) {
    std::string e = extensionOf(path);
    e = lower(e);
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
// With an input space, the image is in that space: the render takes it
// through the colour pipeline, the LUT takes it in its domain's space.
void check(EffectHost& fx, const std::string& image, const Lut& lut, const Options& o, const ColourPipeline& colour,
           const std::string& domain) {
    Picture in = readStill(image);
    Picture work = in;
    colour.toEffect(work);
    if (colour.transformsInput() && domain != colour.inputName()) convertSpace(o, colour.inputName(), domain, in);
    Picture out;
    fx.render(work, out, PixelLayout::prFloat, 0, 1);
    double largest = 0.0, sum = 0.0, largestOutside = 0.0;
    long compared = 0, outside = 0;
    for (std::size_t i = 0; i + 3 < in.px.size(); i += 4) {
        float s[4];
        for (int c = 0; c < 4; ++c) s[c] = finiteOrZero(in.px[i + c]);  // as the host does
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

// The look's colour after the input transform, sampled at size^3 points spaced
// evenly over the input space's values 0 to 1 (red fastest).
Lut bakeInputAndColour(const Params& look, const Lut* lut, int size, const ColourPipeline& colour) {
    const int n = size;
    Picture grid;
    grid.resize(n, n * n);  // one row per (blue, green) pair
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                float* p = grid.row(b * n + g) + 4 * r;
                p[0] = static_cast<float>(r) / static_cast<float>(n - 1);
                p[1] = static_cast<float>(g) / static_cast<float>(n - 1);
                p[2] = static_cast<float>(b) / static_cast<float>(n - 1);
                p[3] = 1.0f;
            }
    colour.toEffect(grid);
    const ColourTransform t = colourTransform(look, lut);
    Lut out;
    out.size = size;
    out.data.resize(3 * static_cast<std::size_t>(n) * n * n);
    for (std::size_t i = 0, count = static_cast<std::size_t>(n) * n * n; i < count; ++i) {
        const float* p = grid.px.data() + 4 * i;
        const V3 c = colourPixel({p[0], p[1], p[2]}, t);
        out.data[3 * i] = c.r;
        out.data[3 * i + 1] = c.g;
        out.data[3 * i + 2] = c.b;
    }
    return out;
}

}  // namespace

int runExportLut(const Options& o, const volatile std::sig_atomic_t& stop) {
    const std::string& outPath = o.paths[0];
    if (o.look.empty() && o.lookFile.empty()) throw Failure("export-lut needs --look NAME or --look-file FILE.json");
    if (o.grainOnly) throw Failure("--grain-only shows the grain alone, which a LUT can't hold");
    if (!isCubeName(outPath)) throw Failure("can't write " + outPath + ": a LUT goes into a .cube file");

    EffectHost fx;
    const LookReading doc = fx.apply(o);

    // The controls lose what a LUT can't hold, so that the check renders the
    // very look the LUT is made from.
    Lut lut;
    const Params full = fx.look(lut);
    const Params colour = colourOnly(full);
    for (const Section s : kMovable)
        if (colour.isOn(s) != full.isOn(s)) fx.setSection(s, colour.isOn(s));
    for (int i = 0; i < kSliderCount; ++i)
        if (colour.*kFields[i] != full.*kFields[i]) fx.setSlider(i, colour.*kFields[i]);
    if (colour.grainSolo != full.grainSolo) fx.setGrainOnly(colour.grainSolo);
    const Params look = fx.look(lut);

    // With --input-space the grid is in that space (a scene-linear one in its
    // log encoding) and each point goes through the colour pipeline first.
    Options domainOptions = o;
    bool logDomain = false;
    const std::string domain = lutDomainSpace(o, o.inputSpace, &logDomain);
    domainOptions.inputSpace = domain;
    const ColourPipeline inputColour(domainOptions, ColourSource());
    std::vector<std::string> comments = {leftOutOfLut()};
    std::string note;
    Lut baked;
    if (!inputColour.transformsInput()) {
        baked = bakeColour(look, lut.size >= 2 ? &lut : nullptr, o.lutSize);
        comments.push_back("Source display values 0 to 1 in, output display values out.");
    } else {
        baked = bakeInputAndColour(look, lut.size >= 2 ? &lut : nullptr, o.lutSize, inputColour);
        if (logDomain)
            note = "Input: " + domain + " code values 0 to 1, a log-encoded domain so that the grid covers the " +
                   "scene's range of light: convert " + o.inputSpace + " to " + domain + " before this LUT.";
        else
            note = "Input: " + domain + " values 0 to 1.";
        comments.push_back(note);
        comments.push_back("Taken to display values through " + inputColour.renderingName() + " of the OpenColorIO config " +
                           configName(o) + ", then the look; output display values (sRGB) out.");
    }
    std::string text, err;
    if (!cubeText(baked, lookTitle(o, fx, doc), comments, text, &err)) throw Failure("can't export the look: " + err);

    Staging staging(o.overwrite);
    protectInputs(staging, o);
    const std::string temp = staging.add(outPath);
    writeText(temp, outPath, text);

    std::printf("%s\n", leftOutOfLut().c_str());
    if (!note.empty()) std::printf("%s\n", note.c_str());
    if (!o.check.empty()) {
        // The LUT as written, read back by our own reader.
        Lut written;
        if (!parseCube(readText(temp), written, &err)) throw Failure("the LUT written doesn't read back: " + err);
        check(fx, o.check, written, o, inputColour, domain);
    }
    if (stop) throw Failure("interrupted; nothing was written");
    staging.commit();
    return 0;
}

}  // namespace bwk::cli
