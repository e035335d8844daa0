/*
 * Prints what the effect, the colour code and the encoder table can list, as plain text on
 * standard output. Each command gathers its text afresh, through an EffectHost of its own where
 * the effect must be asked, and returns 0; failures pass to the caller as exceptions. The slider
 * table is built in one place, so the params command and the catalogue show the same text.
 */
#include "tools/cli/listings.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/colour/colour.h"
#include "tools/media/output_settings.h"
#include "tools/render/effect_host.h"

namespace bwk::cli {

namespace {

// "brasswick params": every slider of the effect, a line each.
std::string paramsText(EffectHost& fx) {
    const std::vector<SliderInfo> sliders = fx.sliders();
    // Start at the lengths of the headings "key" and "name", so a column is never narrower than
    // its heading.
    std::size_t keyW = 3, nameW = 4;
    for (const SliderInfo& s : sliders) {
        keyW = std::max(keyW, s.key.size());
        nameW = std::max(nameW, s.name.size());
    }
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-18s  %-9s  %s\n", static_cast<int>(keyW), "key",
                  static_cast<int>(nameW), "name", "range", "default", "section");
    text += line;
    for (const SliderInfo& s : sliders) {
        char range[64], def[32];
        // With precision 2, a slider from 0 to 1 shows as "0.00 to 1.00", padded to 18; a longer
        // range pushes the later columns right.
        std::snprintf(range, sizeof range, "%.*f to %.*f", s.precision, s.min, s.precision, s.max);
        std::snprintf(def, sizeof def, "%.*f", s.precision, s.def);
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-18s  %-9s  %s\n", static_cast<int>(keyW), s.key.c_str(),
                      static_cast<int>(nameW), s.name.c_str(), range, def, sectionName(s.section));
        text += line;
    }
    return text;
}

}  // namespace

int runLooks(const Options&, const volatile std::sig_atomic_t&) {
    EffectHost fx;
    for (const std::string& name : fx.lookNames()) std::printf("%s\n", name.c_str());
    return 0;
}

int runParams(const Options&, const volatile std::sig_atomic_t&) {
    EffectHost fx;
    std::fputs(paramsText(fx).c_str(), stdout);
    return 0;
}

int runSpaces(const Options& o, const volatile std::sig_atomic_t&) {
    std::fputs(spacesText(o).c_str(), stdout);
    return 0;
}

int runGpus(const Options&, const volatile std::sig_atomic_t&) {
    EffectHost fx;
    std::fputs(fx.gpuDevices().c_str(), stdout);
    return 0;
}

int runVersion(const Options&, const volatile std::sig_atomic_t&) {
    EffectHost fx;
    std::printf("brasswick command-line host\n%s\n", fx.about().c_str());
    return 0;
}

// What the manual and the completion list besides the tables: from the
// effect, the built-in colour config and the encoder table.
Catalogue catalogue() {
    EffectHost fx;
    Catalogue c;
    c.looks = fx.lookNames();
    // Default options, so nothing from a command line changes this list.
    c.spaces = spaceNames(Options{});
    c.codecs = encoderNames();
    c.sliders = paramsText(fx);
    const std::string about = fx.about();
    // Without a newline, find gives npos and the whole text is kept.
    c.version = about.substr(0, about.find('\n'));
    return c;
}

}  // namespace bwk::cli
