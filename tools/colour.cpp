/*
 * Takes pictures between OpenColorIO colour spaces and the display values the effect works in, and
 * reports what a config offers. A ColourSource, read from the file's header, and the options
 * decide in the ColourPipeline constructor which conversions are needed; toEffect then runs before
 * the effect and fromEffect after it. Both go through applyTo, where a null processor means the
 * values stay as they are. The config is loaded afresh by the functions that need it, not cached,
 * and library exceptions met while loading or building processors are turned into Failure.
 */
#include "tools/colour.h"
#include "tools/text.h"

#include <OpenColorIO/OpenColorIO.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

namespace OCIO = OCIO_NAMESPACE;

namespace bwk::cli {

// Our config's text, built into the program from tools/colour/brasswick.ocio.
extern const char* const kBrasswickOcio;

namespace {

// Library messages and descriptions can span lines; "a\nb\n" comes back as "a b", so it fits in
// one line of output.
std::string oneLine(std::string m) {
    std::replace(m.begin(), m.end(), '\n', ' ');
    while (!m.empty() && m.back() == ' ') m.pop_back();
    return m;
}

// The config chosen by --ocio, $OCIO or our own, and a name for it.
struct Config {
    OCIO::ConstConfigRcPtr config;
    std::string name;
};

// --ocio wins over $OCIO, and an OCIO variable set to nothing counts as unset, so the built-in
// config is used. The text is parsed on every call, so callers keep the result while they need it.
Config loadConfig(const Options& o) {
    std::string path = o.ocio;
    if (path.empty())
        if (const char* env = std::getenv("OCIO"); env != nullptr) path = env;
    Config c;
    try {
        if (path.empty()) {
            std::istringstream text(kBrasswickOcio);
            c.config = OCIO::Config::CreateFromStream(text);
            c.name = "brasswick's own";
        } else {
            c.config = OCIO::Config::CreateFromFile(path.c_str());
            c.name = path;
        }
        // Inside the try, so a config that parses but contradicts itself is reported with its path
        // here, before a conversion depends on it.
        c.config->validate();
    } catch (const OCIO::Exception& e) {
        throw Failure("can't use the OpenColorIO config " + (path.empty() ? std::string("built in") : path) + ": " +
                      oneLine(e.what()));
    }
    return c;
}

// The rendering into the effect's display values: the config's default
// display and its default view.
struct Rendering {
    // displaySpace is the colour space the view's result is in; a picture already in it needs no
    // rendering.
    std::string display, view, displaySpace;
};

Rendering renderingOf(const OCIO::ConstConfigRcPtr& config) {
    Rendering r;
    r.display = config->getDefaultDisplay();
    r.view = config->getDefaultView(r.display.c_str());
    // A null can't be assigned to a std::string; displaySpace then stays empty and the check below
    // refuses the config.
    if (const char* cs = config->getDisplayViewColorSpaceName(r.display.c_str(), r.view.c_str()); cs != nullptr)
        r.displaySpace = cs;
    if (r.display.empty() || r.view.empty() || r.displaySpace.empty())
        throw Failure("the OpenColorIO config has no default display and view to render scene colours for the effect");
    return r;
}

// The lookup also takes aliases and roles, so callers use the result's getName() from here on, not
// the name they were given. `option` only goes into the message.
OCIO::ConstColorSpaceRcPtr findSpace(const OCIO::ConstConfigRcPtr& config, const std::string& name,
                                     const char* option) {
    OCIO::ConstColorSpaceRcPtr cs = config->getColorSpace(name.c_str());
    if (!cs)
        throw Failure(std::string(option) + ": no colour space \"" + name +
                      "\" in the OpenColorIO config; \"brasswick spaces\" lists them");
    return cs;
}

// Compares the names found by lookup, so an alias or a role equals the space it stands for. A name
// the config lacks equals nothing, not even itself.
bool sameSpace(const OCIO::ConstConfigRcPtr& config, const std::string& a, const std::string& b) {
    auto ca = config->getColorSpace(a.c_str());
    auto cb = config->getColorSpace(b.c_str());
    return ca && cb && std::string(ca->getName()) == cb->getName();
}

// A processor from `space` into the effect's display values (inverse: back).
// Null when the two are the same: then values pass untouched, bit for bit.
OCIO::ConstCPUProcessorRcPtr processorFor(const OCIO::ConstConfigRcPtr& config, const Rendering& r,
                                          const OCIO::ConstColorSpaceRcPtr& cs, bool inverse) {
    const std::string name = cs->getName();
    // Data spaces hold values that aren't colours, so they pass untouched too.
    if (cs->isData() || sameSpace(config, name, r.displaySpace)) return nullptr;
    OCIO::ConstProcessorRcPtr p;
    // A display-referred space is already rendered and is converted straight to displaySpace; a
    // scene-referred one has to go through the view. Some views have no inverse: the library then
    // throws, and the constructor decides whether that is fatal.
    if (cs->getReferenceSpaceType() == OCIO::REFERENCE_SPACE_DISPLAY) {
        p = inverse ? config->getProcessor(r.displaySpace.c_str(), name.c_str())
                    : config->getProcessor(name.c_str(), r.displaySpace.c_str());
    } else {
        auto t = OCIO::DisplayViewTransform::Create();
        t->setSrc(name.c_str());
        t->setDisplay(r.display.c_str());
        t->setView(r.view.c_str());
        t->setDirection(inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
        p = config->getProcessor(t);
    }
    return p->getDefaultCPUProcessor();
}

void applyTo(const OCIO::ConstCPUProcessorRcPtr& proc, Picture& pic) {
    if (!proc || pic.w <= 0 || pic.h <= 0) return;
    // Bands of rows on several threads: a processor may be shared for applying.
    const int bands = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::max(1, pic.h / 16));
    std::vector<std::future<void>> jobs;
    for (int b = 0; b < bands; ++b) {
        // One band's y1 is the next one's y0, so rows are neither missed nor done twice: 100 rows
        // in 6 bands split at 0, 16, 33, 50 and so on up to 100.
        const int y0 = pic.h * b / bands, y1 = pic.h * (b + 1) / bands;
        if (y1 <= y0) continue;
        // The references stay valid because the function doesn't return before its jobs end. The
        // descriptor is given no strides, so the rows of a band must lie one after another as four
        // floats a pixel, without padding.
        jobs.push_back(std::async(std::launch::async, [&pic, &proc, y0, y1] {
            OCIO::PackedImageDesc desc(pic.row(y0), pic.w, y1 - y0, 4);
            proc->apply(desc);
        }));
    }
    // get() rethrows what a band threw; the futures left over come from std::async and still wait
    // for their threads when destroyed.
    for (auto& j : jobs) j.get();
}

// A colour space of the config whose primaries are the file's chromaticities
// (red, green, blue and white x, y), among the usual linear ones.
std::string spaceOfChromaticities(const OCIO::ConstConfigRcPtr& config, const std::vector<float>& c) {
    if (c.size() != 8) return {};
    struct Known {
        float xy[8];
        const char* names[3];
    };
    // The names are those a config may give the same space, tried in order.
    static const Known kKnown[] = {
        {{0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f, 0.32168f, 0.33767f}, {"ACES2065-1", "aces", nullptr}},
        {{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}, {"ACEScg", "acescg", nullptr}},
        {{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f}, {"Linear Rec.709 (sRGB)", "lin_rec709", "scene_linear"}},
    };
    for (const Known& k : kKnown) {
        bool match = true;
        // The tolerance absorbs rounding in the file: 0.3217 matches 0.32168, while a red x of
        // 0.64 is far from 0.713.
        for (int i = 0; i < 8; ++i) match = match && std::fabs(c[i] - k.xy[i]) < 0.002f;
        if (!match) continue;
        for (const char* n : k.names)
            if (n != nullptr && config->getColorSpace(n)) return config->getColorSpace(n)->getName();
    }
    // Also reached when the primaries are known but the config has none of their names; the caller
    // then falls back to the scene_linear role.
    return {};
}

}  // namespace

// The defaults describe a pipeline that changes nothing: null processors, display values in and
// out, and no rendering name.
struct ColourPipeline::Impl {
    OCIO::ConstCPUProcessorRcPtr in, out;
    std::string inName = kDisplaySpace, outName = kDisplaySpace, rendering;
};

ColourPipeline::ColourPipeline() : impl_(std::make_shared<Impl>()) {}

// Settles both directions once, so that frames only need applying. An 8-bit source without colour
// options needs neither, and then no config is loaded at all: a broken $OCIO doesn't stop it.
ColourPipeline::ColourPipeline(const Options& o, const ColourSource& src) {
    auto impl = std::make_shared<Impl>();
    const bool inDisplay = o.inputSpace == kDisplaySpace;
    // A float OpenEXR made from a float OpenEXR goes back to the input's space
    // unless --output-space says otherwise: a compositor reads it as it wrote it.
    const bool backToInput = o.outputSpace.empty() && src.floatExr && src.floatExrTarget;
    // False when going back to the input's space, too, so that the config is loaded below.
    const bool outDisplay = (o.outputSpace.empty() && !backToInput) || o.outputSpace == kDisplaySpace;
    // 8- and 16-bit sources are display values, as the effect takes them.
    const bool needInput = !inDisplay && (!o.inputSpace.empty() || src.floatExr);
    if (needInput || !outDisplay) {
        const Config c = loadConfig(o);
        try {
            const Rendering r = renderingOf(c.config);
            impl->rendering = r.display + " / " + r.view;
            if (needInput) {
                // In falling order: --input-space, the name in the file, its chromaticities, the
                // config's scene_linear role. Only the last is a guess, so only it is announced.
                std::string name = o.inputSpace;
                if (name.empty()) {
                    // OpenImageIO calls every EXR "Linear"; a name the file gives itself counts.
                    if (src.fileSpace == kDisplaySpace) name = kDisplaySpace;
                    else if (!src.fileSpace.empty() && lower(src.fileSpace) != "linear" &&
                        c.config->getColorSpace(src.fileSpace.c_str()))
                        name = c.config->getColorSpace(src.fileSpace.c_str())->getName();
                    if (name.empty()) name = spaceOfChromaticities(c.config, src.chromaticities);
                    if (name.empty()) {
                        auto cs = c.config->getColorSpace(OCIO::ROLE_SCENE_LINEAR);
                        if (!cs) throw Failure("the OpenColorIO config has no scene_linear role for float OpenEXR input");
                        name = cs->getName();
                        if (!o.quiet)
                            std::fprintf(stderr,
                                         "%s: float OpenEXR without a colour space; taken as %s "
                                         "(--input-space names another, \"display\" keeps its values)\n",
                                         src.name.c_str(), name.c_str());
                    }
                }
                if (name != kDisplaySpace) {
                    const auto cs = findSpace(c.config, name, "--input-space");
                    impl->inName = cs->getName();
                    // May be null for a space that needs no conversion; inName still tells which
                    // space it was.
                    impl->in = processorFor(c.config, r, cs, false);
                }
            }
            // With no input conversion there is nothing to undo, and the output stays in display
            // values.
            if (backToInput && impl->in != nullptr) {
                const auto cs = c.config->getColorSpace(impl->inName.c_str());
                try {
                    impl->out = processorFor(c.config, r, cs, true);
                    // Set after processorFor, so when that throws both out and outName still say
                    // display values, as the message below tells the user.
                    impl->outName = impl->inName;
                    if (!o.quiet)
                        std::fprintf(stderr,
                                     "%s: float OpenEXR written in %s, the input's space "
                                     "(--output-space display keeps display values)\n",
                                     src.target.c_str(), impl->outName.c_str());
                } catch (const OCIO::Exception& e) {
                    // Going back to the input's space is a default nobody asked for, so a view
                    // without an inverse costs a message, not the render.
                    if (!o.quiet)
                        std::fprintf(stderr, "%s: written in display values: the view \"%s\" can't be taken back to %s (%s)\n",
                                     src.target.c_str(), r.view.c_str(), impl->inName.c_str(), oneLine(e.what()).c_str());
                }
            } else if (!outDisplay && !backToInput) {
                const auto cs = findSpace(c.config, o.outputSpace, "--output-space");
                impl->outName = cs->getName();
                try {
                    impl->out = processorFor(c.config, r, cs, true);
                } catch (const OCIO::Exception& e) {
                    // Here the space was asked for by name, so writing anything else would be
                    // wrong and the run ends.
                    throw Failure("--output-space " + impl->outName + ": the view \"" + r.view +
                                  "\" can't be taken backwards in this config (" + oneLine(e.what()) + ")");
                }
            }
        } catch (const OCIO::Exception& e) {
            throw Failure("OpenColorIO: " + oneLine(e.what()));
        }
    }
    impl_ = impl;
}

void ColourPipeline::toEffect(Picture& pic) const { applyTo(impl_->in, pic); }
void ColourPipeline::fromEffect(Picture& pic) const {
    applyTo(impl_->out, pic);
    // Tagged even when no conversion ran; the picture then carries kDisplaySpace.
    pic.colourSpace = impl_->outName;
}
// Tells whether values change, not whether a space was named: false as well for an input already
// in the rendering's display space.
bool ColourPipeline::transformsInput() const { return impl_->in != nullptr; }
bool ColourPipeline::transformsOutput() const { return impl_->out != nullptr; }

const std::string& ColourPipeline::inputName() const { return impl_->inName; }
// Empty when the constructor had no need of a config.
const std::string& ColourPipeline::renderingName() const { return impl_->rendering; }

// Goes directly from one space to the other, without the view. kDisplaySpace has no special
// meaning here: it is looked up in the config like other names.
void convertSpace(const Options& o, const std::string& from, const std::string& to, Picture& pic) {
    const Config c = loadConfig(o);
    const auto a = findSpace(c.config, from, "--input-space");
    const auto b = findSpace(c.config, to, "--input-space");
    if (std::string(a->getName()) == b->getName()) return;
    try {
        // The processor is a temporary, which is enough because applyTo waits for its threads
        // before returning.
        applyTo(c.config->getProcessor(a->getName(), b->getName())->getDefaultCPUProcessor(), pic);
    } catch (const OCIO::Exception& e) {
        throw Failure("OpenColorIO: " + oneLine(e.what()));
    }
}

// Reads the header, not the pixels. A file that can't be opened is no error here: the result has
// just its name and counts as not float. The space and chromaticities are filled in for float
// OpenEXR alone, the one kind whose space the pipeline infers.
ColourSource colourSourceOf(const std::string& path) {
    ColourSource s;
    s.name = path;
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        OIIO::geterror();  // the reader says what is wrong with the file
        return s;
    }
    const OIIO::ImageSpec& spec = in->spec();
    s.floatExr = std::string(in->format_name()) == "openexr" &&
                 (spec.format.basetype == OIIO::TypeDesc::HALF || spec.format.basetype == OIIO::TypeDesc::FLOAT);
    if (!s.floatExr) return s;
    // The first spelling with a telling value wins; a "linear" under one key doesn't hide a real
    // name under a later one.
    for (const char* key : {"colorSpace", "colorspace", "ColorSpace", "oiio:ColorSpace"}) {
        const std::string v = spec.get_string_attribute(key);
        if (!v.empty() && lower(v) != "linear") {
            s.fileSpace = v;
            break;
        }
    }
    // Type and count are checked before the cast: eight plain floats (8 x 1) and four pairs (4 x
    // 2) both pass.
    if (const OIIO::ParamValue* p = spec.find_attribute("chromaticities"); p != nullptr &&
        p->type().basetype == OIIO::TypeDesc::FLOAT && p->type().numelements() * p->type().aggregate == 8) {
        const float* v = static_cast<const float*>(p->data());
        // Copied, since `v` points into the spec of `in`, which is gone after the return.
        s.chromaticities.assign(v, v + 8);
    }
    return s;
}

std::string configName(const Options& o) { return loadConfig(o).name; }

// Leaves out the spaces the config marks inactive, which spacesText does list. kDisplaySpace comes
// first and is ours, not the config's.
std::vector<std::string> spaceNames(const Options& o) {
    const Config c = loadConfig(o);
    std::vector<std::string> names = {kDisplaySpace};
    const int n = c.config->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ACTIVE);
    // The index counts within the filtered list, so both filters must be the ones given for `n`.
    for (int i = 0; i < n; ++i)
        names.emplace_back(c.config->getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ACTIVE, i));
    return names;
}

std::string spacesText(const Options& o) {
    const Config c = loadConfig(o);
    const Rendering r = renderingOf(c.config);
    std::string t = "OpenColorIO config: " + c.name + "\n";
    t += "Rendering into the effect's display values: display \"" + r.display + "\", view \"" + r.view +
         "\" (" + r.displaySpace + ")\n";
    // A missing role only drops this line; the constructor refuses it once a float OpenEXR depends
    // on it.
    if (auto cs = c.config->getColorSpace(OCIO::ROLE_SCENE_LINEAR); cs)
        t += "A float OpenEXR without a colour space is taken as: " + std::string(cs->getName()) + "\n";
    t += "\n" + std::string(kDisplaySpace) + "\n    the effect's own display values, as they are (8/16-bit input)\n";
    const int n = c.config->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL);
    for (int i = 0; i < n; ++i) {
        const char* name = c.config->getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL, i);
        auto cs = c.config->getColorSpace(name);
        if (!cs) continue;
        t += name;
        if (cs->getNumAliases() > 0) {
            t += "  (";
            // Gives "  (a, b)" after the name for two aliases.
            for (std::size_t k = 0; k < cs->getNumAliases(); ++k) t += (k ? ", " : "") + std::string(cs->getAlias(k));
            t += ")";
        }
        t += "\n    ";
        std::string kind = cs->getEncoding();
        // Encoding is optional in a config; without one the reference space tells at least scene
        // from display.
        if (kind.empty()) kind = cs->getReferenceSpaceType() == OCIO::REFERENCE_SPACE_DISPLAY ? "display" : "scene";
        t += kind;
        if (const std::string d = cs->getDescription(); !d.empty()) t += ": " + oneLine(d);
        t += "\n";
    }
    return t;
}

// Names the space a LUT's input is to be in: the given one, or a log space when that is
// scene-linear. `logDomain` must not be null, as it is written on every path.
std::string lutDomainSpace(const Options& o, const std::string& space, bool* logDomain) {
    *logDomain = false;
    // Returned before loading, so display values need no usable config.
    if (space.empty() || space == kDisplaySpace) return space;
    const Config c = loadConfig(o);
    const auto cs = findSpace(c.config, space, "--input-space");
    // A space without an encoding counts as not scene-linear and is kept, under its name in the
    // config.
    if (std::string(cs->getEncoding()) != "scene-linear") return cs->getName();
    *logDomain = true;
    // ACEScct is preferred; the role is the fallback, and getName() gives the space behind it.
    for (const char* n : {"ACEScct", OCIO::ROLE_COMPOSITING_LOG})
        if (auto log = c.config->getColorSpace(n); log) return log->getName();
    throw Failure("--input-space " + space +
                  " is scene-linear and the config has no ACEScct or compositing_log space for the LUT's input");
}

}  // namespace bwk::cli
