#include "tools/colour/colour.h"
#include "tools/media/media.h"
#include "tools/media/source.h"
#include "tools/cli/text.h"

#include <OpenColorIO/OpenColorIO.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <locale>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace OCIO = OCIO_NAMESPACE;

namespace bwk::cli {

// Our config's text, built into the program from tools/colour/brasswick.ocio.
extern const char* const kBrasswickOcio;

namespace {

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

// A config file is text of a few hundred KiB at most; the largest studio
// configs are under 1 MiB.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
// The files a config's transforms read: OpenColorIO reads them whole and
// tries every format on one it can't read, taking several times the file's
// size in memory (400 MB of zeros took 3 GB and 20 s). The largest a config
// ships (a 65-point 3D table, a 64K-entry curve) are under 10 MB, and a
// 129-point table, the most OpenColorIO takes, is about 60 MB as text.
constexpr std::size_t kMaxTransformFileBytes = std::size_t{64} << 20;
// OpenColorIO takes 3D tables of up to 129 points a side; it would read a
// larger .cube whole (minutes and gigabytes for 257 points) before saying so.
constexpr long kMaxOcioCubePoints = 129;
// The longest line of values a .cube of a given size is allowed per entry,
// besides its header and comments: far more than any writer puts there.
constexpr std::size_t kMaxCubeLineBytes = 96;
constexpr std::size_t kMaxCubeHeaderBytes = std::size_t{1} << 20;

// Empty when the .cube at `path` (a regular file of `bytes` bytes) declares
// a size OpenColorIO takes and holds no more text than that size needs;
// else why not. Reads only the lines before the first line of values.
std::string cubeProblem(const std::string& path, std::size_t bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "it can't be opened";
    // The header is looked for in the first MiB only: a line without end
    // (a sparse file of zeros) is never read whole.
    std::string head(kMaxCubeHeaderBytes, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(f.gcount()));
    std::istringstream lines(head);
    std::string line;
    long points = 0;
    bool oneD = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        words.imbue(std::locale::classic());
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        if (lower(key) == "lut_3d_size" || lower(key) == "lut_1d_size") {
            oneD = lower(key) == "lut_1d_size";
            if (!(words >> points) || points < 2) return "its size line holds no size";
            if (!oneD && points > kMaxOcioCubePoints)
                return "it has " + std::to_string(points) + " points a side; OpenColorIO takes up to " +
                       std::to_string(kMaxOcioCubePoints);
            break;
        }
        if ((key[0] >= '0' && key[0] <= '9') || key[0] == '-' || key[0] == '+' || key[0] == '.') break;
    }
    if (points == 0) return "it has no LUT_3D_SIZE or LUT_1D_SIZE line before its values, in its first MiB";
    const auto n = static_cast<std::size_t>(points);
    const std::size_t entries = oneD ? n : n * n * n;
    if (bytes > kMaxCubeHeaderBytes + entries * kMaxCubeLineBytes)
        return "it is " + std::to_string(bytes >> 20) + " MiB, far more than its " + std::to_string(points) +
               "-point table takes";
    return {};
}

// Every transform the config holds, groups opened, each once.
void collectTransforms(const OCIO::ConstTransformRcPtr& t, std::vector<OCIO::ConstTransformRcPtr>& out) {
    if (!t) return;
    if (auto g = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(t)) {
        for (int i = 0; i < g->getNumTransforms(); ++i) collectTransforms(g->getTransform(i), out);
        return;
    }
    out.push_back(t);
}

std::vector<OCIO::ConstTransformRcPtr> transformsOf(const OCIO::ConstConfigRcPtr& config) {
    std::vector<OCIO::ConstTransformRcPtr> all;
    const int spaces = config->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL);
    for (int i = 0; i < spaces; ++i)
        if (auto cs = config->getColorSpace(
                config->getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL, i))) {
            collectTransforms(cs->getTransform(OCIO::COLORSPACE_DIR_TO_REFERENCE), all);
            collectTransforms(cs->getTransform(OCIO::COLORSPACE_DIR_FROM_REFERENCE), all);
        }
    for (int i = 0; i < config->getNumLooks(); ++i)
        if (auto look = config->getLook(config->getLookNameByIndex(i))) {
            collectTransforms(look->getTransform(), all);
            collectTransforms(look->getInverseTransform(), all);
        }
    for (int i = 0; i < config->getNumViewTransforms(); ++i)
        if (auto vt = config->getViewTransform(config->getViewTransformNameByIndex(i))) {
            collectTransforms(vt->getTransform(OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE), all);
            collectTransforms(vt->getTransform(OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE), all);
        }
    for (int i = 0; i < config->getNumNamedTransforms(OCIO::NAMEDTRANSFORM_ALL); ++i)
        if (auto nt = config->getNamedTransform(config->getNamedTransformNameByIndex(OCIO::NAMEDTRANSFORM_ALL, i))) {
            collectTransforms(nt->getTransform(OCIO::TRANSFORM_DIR_FORWARD), all);
            collectTransforms(nt->getTransform(OCIO::TRANSFORM_DIR_INVERSE), all);
        }
    return all;
}

// The files the config's file transforms read are held to bounds like
// --lut's before any processor reads them: regular files (never a pipe or a
// device, which would be read without end), of at most kMaxTransformFileBytes,
// a .cube of a size OpenColorIO takes and no larger than that size needs. A file that can't be found is left to
// OpenColorIO, which says so when (and only if) a conversion needs it.
// Returns the first problem as "FILE (a file transform's source) ...".
std::string fileTransformProblem(const OCIO::ConstConfigRcPtr& config) {
    const OCIO::ConstContextRcPtr context = config->getCurrentContext();
    std::vector<std::string> seen;
    for (const OCIO::ConstTransformRcPtr& t : transformsOf(config)) {
        auto file = OCIO::DynamicPtrCast<const OCIO::FileTransform>(t);
        if (!file || file->getSrc() == nullptr || *file->getSrc() == '\0') continue;
        std::string path;
        try {
            path = context->resolveFileLocation(file->getSrc());
        } catch (const OCIO::Exception&) {
            continue;
        }
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        // A .cube is held to the size its header declares; --lut's limit is the most.
        const bool cube = lower(extensionOf(path)) == ".cube";
        std::string why = fileProblem(path, cube ? kMaxLutFileBytes : kMaxTransformFileBytes);
        if (why.empty() && cube) {
            struct stat st {};
            why = ::stat(path.c_str(), &st) == 0 ? cubeProblem(path, static_cast<std::size_t>(st.st_size))
                                                 : std::strerror(errno);
        }
        if (!why.empty()) return printable(path) + " (a file transform's source): " + why;
    }
    return {};
}

Config loadConfig(const Options& o) {
    const std::string path = colourConfigFile(o);
    Config c;
    try {
        if (path.empty()) {
            std::istringstream text(kBrasswickOcio);
            c.config = OCIO::Config::CreateFromStream(text);
            c.name = "brasswick's own";
        } else {
            // Read by the library only once it is known to be a file of a
            // config's size: never a pipe or a device.
            if (const std::string why = fileProblem(path, kMaxConfigBytes); !why.empty())
                throw Failure("can't use the OpenColorIO config " + printable(path) + ": " + why);
            c.config = OCIO::Config::CreateFromFile(path.c_str());
            c.name = path;
        }
        c.config->validate();
        if (const std::string why = fileTransformProblem(c.config); !why.empty())
            throw Failure("can't use the OpenColorIO config " + (path.empty() ? std::string("built in") : printable(path)) +
                          ": " + why);
    } catch (const OCIO::Exception& e) {
        throw Failure("can't use the OpenColorIO config " + (path.empty() ? std::string("built in") : printable(path)) +
                      ": " + oneLine(e.what()));
    }
    return c;
}

// The rendering into the effect's display values: the config's default
// display and its default view.
struct Rendering {
    std::string display, view, displaySpace;
};

Rendering renderingOf(const OCIO::ConstConfigRcPtr& config) {
    Rendering r;
    r.display = config->getDefaultDisplay();
    r.view = config->getDefaultView(r.display.c_str());
    if (const char* cs = config->getDisplayViewColorSpaceName(r.display.c_str(), r.view.c_str()); cs != nullptr)
        r.displaySpace = cs;
    if (r.display.empty() || r.view.empty() || r.displaySpace.empty())
        throw Failure("the OpenColorIO config has no default display and view to render scene colours for the effect");
    return r;
}

OCIO::ConstColorSpaceRcPtr findSpace(const OCIO::ConstConfigRcPtr& config, const std::string& name,
                                     const char* option) {
    OCIO::ConstColorSpaceRcPtr cs = config->getColorSpace(name.c_str());
    if (!cs)
        throw Failure(std::string(option) + ": no colour space \"" + printable(name) +
                      "\" in the OpenColorIO config; \"brasswick spaces\" lists them");
    return cs;
}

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
    if (cs->isData() || sameSpace(config, name, r.displaySpace)) return nullptr;
    OCIO::ConstProcessorRcPtr p;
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

// Scene values the view can't take are made ones it can, channel by
// channel: a NaN would black out the whole pixel through the view (so would
// an infinity), and values from about 5e22 up overflow inside it and come
// out near black. NaN becomes 0; infinities and anything beyond the largest
// half float (65504, which the view already renders as its white) become
// +-65504. Alpha is left as it is: the view does not touch it.
void cleanSceneValues(float* rgba, std::size_t pixels) {
    constexpr float kMax = 65504.0f;
    for (std::size_t i = 0; i < pixels * 4; i += 4)
        for (std::size_t c = i; c < i + 3; ++c) {
            const float v = rgba[c];
            rgba[c] = v != v ? 0.0f : std::clamp(v, -kMax, kMax);
        }
}

// `clean`: the picture holds scene values on their way into the view.
void applyTo(const OCIO::ConstCPUProcessorRcPtr& proc, Picture& pic, bool clean = false) {
    if (!proc || pic.w <= 0 || pic.h <= 0) return;
    // Bands of rows on several threads: a processor may be shared for applying.
    const int bands = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::max(1, pic.h / 16));
    std::vector<std::future<void>> jobs;
    for (int b = 0; b < bands; ++b) {
        const int y0 = pic.h * b / bands, y1 = pic.h * (b + 1) / bands;
        if (y1 <= y0) continue;
        jobs.push_back(std::async(std::launch::async, [&pic, &proc, y0, y1, clean] {
            if (clean) cleanSceneValues(pic.row(y0), static_cast<std::size_t>(pic.w) * static_cast<std::size_t>(y1 - y0));
            OCIO::PackedImageDesc desc(pic.row(y0), pic.w, y1 - y0, 4);
            proc->apply(desc);
        }));
    }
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
    static const Known kKnown[] = {
        {{0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f, 0.32168f, 0.33767f}, {"ACES2065-1", "aces", nullptr}},
        {{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}, {"ACEScg", "acescg", nullptr}},
        {{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f}, {"Linear Rec.709 (sRGB)", "lin_rec709", "scene_linear"}},
    };
    for (const Known& k : kKnown) {
        bool match = true;
        for (int i = 0; i < 8; ++i) match = match && std::fabs(c[i] - k.xy[i]) < 0.002f;
        if (!match) continue;
        for (const char* n : k.names)
            if (n != nullptr && config->getColorSpace(n)) return config->getColorSpace(n)->getName();
    }
    return {};
}

}  // namespace

struct ColourPipeline::Impl {
    OCIO::ConstCPUProcessorRcPtr in, out;
    std::string inName = kDisplaySpace, outName = kDisplaySpace, rendering;
};

ColourPipeline::ColourPipeline() : impl_(std::make_shared<Impl>()) {}

ColourPipeline::ColourPipeline(const Options& o, const ColourSource& src) {
    auto impl = std::make_shared<Impl>();
    const bool inDisplay = o.inputSpace == kDisplaySpace;
    // A float OpenEXR made from a float OpenEXR goes back to the input's space
    // unless --output-space says otherwise: a compositor reads it as it wrote it.
    const bool backToInput = o.outputSpace.empty() && src.floatExr && src.floatExrTarget;
    const bool outDisplay = (o.outputSpace.empty() && !backToInput) || o.outputSpace == kDisplaySpace;
    // 8- and 16-bit sources are display values, as the effect takes them.
    const bool needInput = !inDisplay && (!o.inputSpace.empty() || src.floatExr);
    if (needInput || !outDisplay) {
        const Config c = loadConfig(o);
        try {
            const Rendering r = renderingOf(c.config);
            impl->rendering = r.display + " / " + r.view;
            if (needInput) {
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
                        // A space the file names but the config lacks is named, not taken for none.
                        const std::string what =
                            src.fileSpace.empty() || lower(src.fileSpace) == "linear"
                                ? std::string("without a colour space")
                                : "in the colour space \"" + printable(src.fileSpace) + "\", which the OpenColorIO config doesn't have";
                        if (!o.quiet)
                            std::fprintf(stderr,
                                         "%s: float OpenEXR %s; taken as %s "
                                         "(--input-space names another, \"display\" keeps its values)\n",
                                         printable(src.name).c_str(), what.c_str(), name.c_str());
                    }
                }
                if (name != kDisplaySpace) {
                    const auto cs = findSpace(c.config, name, "--input-space");
                    impl->inName = cs->getName();
                    impl->in = processorFor(c.config, r, cs, false);
                }
            }
            if (backToInput && impl->in != nullptr) {
                const auto cs = c.config->getColorSpace(impl->inName.c_str());
                try {
                    impl->out = processorFor(c.config, r, cs, true);
                    impl->outName = impl->inName;
                    if (!o.quiet)
                        std::fprintf(stderr,
                                     "%s: float OpenEXR written in %s, the input's space "
                                     "(--output-space display keeps display values)\n",
                                     src.target.c_str(), impl->outName.c_str());
                } catch (const OCIO::Exception& e) {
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

void ColourPipeline::toEffect(Picture& pic) const { applyTo(impl_->in, pic, true); }
void ColourPipeline::fromEffect(Picture& pic) const {
    applyTo(impl_->out, pic);
    pic.colourSpace = impl_->outName;
}
bool ColourPipeline::transformsInput() const { return impl_->in != nullptr; }
bool ColourPipeline::transformsOutput() const { return impl_->out != nullptr; }

const std::string& ColourPipeline::inputName() const { return impl_->inName; }
const std::string& ColourPipeline::renderingName() const { return impl_->rendering; }

void convertSpace(const Options& o, const std::string& from, const std::string& to, Picture& pic) {
    const Config c = loadConfig(o);
    const auto a = findSpace(c.config, from, "--input-space");
    const auto b = findSpace(c.config, to, "--input-space");
    if (std::string(a->getName()) == b->getName()) return;
    try {
        applyTo(c.config->getProcessor(a->getName(), b->getName())->getDefaultCPUProcessor(), pic);
    } catch (const OCIO::Exception& e) {
        throw Failure("OpenColorIO: " + oneLine(e.what()));
    }
}

ColourSource towardTarget(ColourSource c, const std::string& target) {
    c.target = target;
    c.floatExrTarget = !target.empty() && lower(extensionOf(target)) == ".exr";
    return c;
}

ColourSource colourOfSource(const Source& s, const std::string& target) {
    ColourSource c;
    if (s.kind != FileKind::clip) c = colourSourceOf(s.firstFile());
    else c.name = s.path;
    return towardTarget(c, target);
}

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
    for (const char* key : {"colorSpace", "colorspace", "ColorSpace", "oiio:ColorSpace"}) {
        const std::string v = spec.get_string_attribute(key);
        if (!v.empty() && lower(v) != "linear") {
            s.fileSpace = v;
            break;
        }
    }
    if (const OIIO::ParamValue* p = spec.find_attribute("chromaticities"); p != nullptr &&
        p->type().basetype == OIIO::TypeDesc::FLOAT && p->type().numelements() * p->type().aggregate == 8) {
        const float* v = static_cast<const float*>(p->data());
        s.chromaticities.assign(v, v + 8);
    }
    return s;
}

std::string configName(const Options& o) { return loadConfig(o).name; }

std::vector<std::string> spaceNames(const Options& o) {
    const Config c = loadConfig(o);
    std::vector<std::string> names = {kDisplaySpace};
    const int n = c.config->getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ACTIVE);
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
            for (std::size_t k = 0; k < cs->getNumAliases(); ++k) t += (k ? ", " : "") + std::string(cs->getAlias(k));
            t += ")";
        }
        t += "\n    ";
        std::string kind = cs->getEncoding();
        if (kind.empty()) kind = cs->getReferenceSpaceType() == OCIO::REFERENCE_SPACE_DISPLAY ? "display" : "scene";
        t += kind;
        if (const std::string d = cs->getDescription(); !d.empty()) t += ": " + oneLine(d);
        t += "\n";
    }
    return t;
}

std::string lutDomainSpace(const Options& o, const std::string& space, bool* logDomain) {
    *logDomain = false;
    if (space.empty() || space == kDisplaySpace) return space;
    const Config c = loadConfig(o);
    const auto cs = findSpace(c.config, space, "--input-space");
    if (std::string(cs->getEncoding()) != "scene-linear") return cs->getName();
    *logDomain = true;
    for (const char* n : {"ACEScct", OCIO::ROLE_COMPOSITING_LOG})
        if (auto log = c.config->getColorSpace(n); log) return log->getName();
    throw Failure("--input-space " + space +
                  " is scene-linear and the config has no ACEScct or compositing_log space for the LUT's input");
}

std::string configCopy(const std::string& path) {
    Options o;
    o.ocio = path;
    const Config c = loadConfig(o);  // checked as a render checks it
    try {
        // Relative search paths are relative to the config's own folder
        // (with none, its files are found there): made absolute, they keep
        // meaning the same folders wherever the copy is. A path through an
        // environment variable stays as it is.
        const std::string dir = c.config->getWorkingDir();
        OCIO::ConfigRcPtr copy = c.config->createEditableCopy();
        copy->clearSearchPaths();
        bool any = false;
        for (int k = 0; k < c.config->getNumSearchPaths(); ++k) {
            const std::string p = c.config->getSearchPath(k);
            if (p.empty()) continue;
            copy->addSearchPath(p[0] == '/' || p[0] == '$' ? p.c_str() : (dir + "/" + p).c_str());
            any = true;
        }
        if (!any && !dir.empty()) copy->addSearchPath(dir.c_str());
        std::ostringstream text;
        copy->serialize(text);
        return text.str();
    } catch (const OCIO::Exception& e) {
        throw Failure("can't copy the OpenColorIO config " + printable(path) + ": " + oneLine(e.what()));
    }
}

}  // namespace bwk::cli
