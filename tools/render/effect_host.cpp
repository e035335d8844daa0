#include "tools/render/effect_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/looks.h"
#include "host/inproc/host.h"
#include "host/layout.h"
#include "host/read_look.h"
#include "platform/desktop_hooks.h"
#include "tools/media/media.h"
#include "tools/cli/options.h"
#include "tools/render/pixels.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

// The clipboard text or chosen path a command asks the desktop for.
struct Answer {
    std::string bytes;
};

int answer(void* user, const char** bytes, size_t* size) {
    const auto* a = static_cast<const Answer*>(user);
    *bytes = a->bytes.data();
    *size = a->bytes.size();
    return 1;
}

std::string programDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool isFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string findModule() {
    const std::string dir = programDir();
    const char* const kName = "brasswick_effect.so";
    // Beside the program (installed: both in lib/brasswick/), or in the build
    // tree's host/ beside its tools/. Nothing outside the program's own tree.
    for (const std::string& p : {dir + "/" + kName, dir + "/../lib/brasswick/" + kName, dir + "/../host/" + kName})
        if (isFile(p)) return p;
    throw Failure(std::string("can't find the effect module ") + kName + " beside " + dir);
}

// A name from a document, fit for one line: no control bytes, at most 40 bytes.
std::string shownKey(const std::string& key) {
    std::string k;
    for (const unsigned char c : key)
        if (c >= 0x20 && c != 0x7f) k += static_cast<char>(c);
    if (k.size() > 40) k = k.substr(0, 40) + "...";
    return k;
}

std::string shownNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// What a look document's note says on the command line, and whether the
// document is refused for it. A member the reader does not know is a word
// of warning (documents from newer versions carry members this one does not
// know), as is a value clamped into its range or a LUT position read as
// "after". A known member of the wrong type, a number that is not finite and
// an order the reader can't use are refused: the document asks for something
// clearly, and rendering without it would give another look than the one
// asked for, as --set refuses the same.
std::string noteText(const LookNote& n, bool& refused) {
    const std::string key = shownKey(n.key);
    const std::string name = n.where.empty() ? "\"" + key + "\"" : n.where + "." + key;
    refused = n.kind == LookNote::Kind::wrongType || n.kind == LookNote::Kind::notFinite ||
              n.kind == LookNote::Kind::orderUnused;
    switch (n.kind) {
        case LookNote::Kind::unknown:
            if (n.where == "params")
                return name + " is not a slider: ignored; did you mean \"" + nearestSliderKey(n.key) + "\"?";
            if (n.where == "modules" || n.where == "on") return name + " is not a section that switches: ignored";
            if (n.where == "order") return "order names \"" + key + "\", which is not a section: skipped";
            return name + " is not part of a look document: ignored";
        case LookNote::Kind::wrongType:
            if (n.where == "order") return "order's entry " + key + " is " + n.found + ", not " + n.wanted;
            return name + " is " + n.found + ", not " + n.wanted;
        case LookNote::Kind::notFinite: return name + " is not a finite number";
        case LookNote::Kind::clamped:
            return name + " " + shownNumber(n.value) + " is outside " + shownNumber(n.lo) + " to " + shownNumber(n.hi) +
                   ": clamped to " + shownNumber(n.value < n.lo ? n.lo : n.hi);
        case LookNote::Kind::readAsAfter:
            return name + " \"" + shownKey(n.text) + "\" is read as \"after\" (\"before\" places the LUT before the look)";
        case LookNote::Kind::orderUnused:
            return "order names " + shownNumber(n.value) + (n.value == 1.0 ? " section" : " sections") +
                   "; a look document's order names all " + std::to_string(kSlotCount);
    }
    return name;
}

}  // namespace

void checkLookDocument(const std::vector<LookNote>& notes, const std::string& from) {
    std::vector<std::string> warnings;
    for (const LookNote& n : notes) {
        // The bench's documents name the .cube they were made with: read apart.
        if (n.kind == LookNote::Kind::unknown && n.where == "lut" && n.key == "file") continue;
        bool refused = false;
        const std::string line = noteText(n, refused);
        if (refused) throw Failure(from + ": " + line);
        warnings.push_back(line);
    }
    for (const std::string& w : warnings) std::fprintf(stderr, "brasswick: warning: %s: %s\n", from.c_str(), w.c_str());
}

struct EffectHost::Impl {
    void* module = nullptr;
    BwkSetDesktopHooksFn setHooks = nullptr;
    BwkReadLookFn readLook = nullptr;
    std::unique_ptr<inproc::Host> host;
    // With --gpu vulkan a frame the GPU could not render is an error: the
    // effect's count of failed GPU frames when the device was chosen.
    using GpuFailuresFn = long (*)(char*, std::size_t);
    GpuFailuresFn gpuFailures = nullptr;
    long gpuFailuresBefore = 0;

    ~Impl() {
        if (setHooks) setHooks(nullptr);
        host.reset();
        // The module stays loaded until exit: the effect's process-wide
        // tables and worker threads are released with the process.
    }

    int index(A_long id) const {
        const int i = host->indexOfId(id);
        if (i < 0) throw Failure("the effect has no control with id " + std::to_string(id));
        return i;
    }

    // Sends the user-changed command for a supervised control and returns
    // the message the effect showed (empty when none).
    std::string press(A_long id, const BwkDesktopHooks* hooks) {
        if (hooks != nullptr && setHooks == nullptr)
            throw Failure("the effect module does not let a host answer for the desktop");
        if (hooks) setHooks(hooks);
        const PF_Err err = host->userChanged(index(id));
        if (hooks) setHooks(nullptr);
        const std::string msg = host->messageShown() ? host->message() : std::string();
        if (err != PF_Err_NONE)
            throw Failure("the effect failed (result " + std::to_string(err) + ")" + (msg.empty() ? "" : ": " + msg));
        return msg;
    }
};

EffectHost::EffectHost(const std::string& modulePath) : impl_(std::make_unique<Impl>()) {
    const std::string path = modulePath.empty() ? findModule() : modulePath;
    impl_->module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (impl_->module == nullptr) {
        const char* e = ::dlerror();
        throw Failure("can't load the effect module " + path + ": " + (e ? e : "unknown error"));
    }
    auto entry = reinterpret_cast<PluginDataEntryFunction2Ptr>(::dlsym(impl_->module, "PluginDataEntryFunction2"));
    auto main = reinterpret_cast<PF_EffectMainPtr>(::dlsym(impl_->module, "EffectMain"));
    if (entry == nullptr || main == nullptr)
        throw Failure(path + " is not an effect module: it lacks PluginDataEntryFunction2 or EffectMain");
    impl_->setHooks = reinterpret_cast<BwkSetDesktopHooksFn>(::dlsym(impl_->module, "bwkSetDesktopHooks"));
    impl_->readLook = reinterpret_cast<BwkReadLookFn>(::dlsym(impl_->module, "bwkReadLook"));
    impl_->host = std::make_unique<inproc::Host>(entry, main);
    inproc::Registration reg;
    if (impl_->host->registerEffect(reg) != PF_Err_NONE || reg.entryPoint != "EffectMain")
        throw Failure(path + ": the effect did not register");
    try {
        impl_->host->setUp();
    } catch (const std::exception& e) {
        throw Failure(std::string("the effect did not set up: ") + e.what());
    }
}

EffectHost::~EffectHost() = default;

std::string EffectHost::about() {
    impl_->host->about();
    std::string text = impl_->host->message();
    for (char& c : text)
        if (c == '\r') c = '\n';
    return text;
}

std::vector<std::string> EffectHost::lookNames() const {
    const PF_ParamDef& d = impl_->host->param(impl_->index(id::preset));
    std::vector<std::string> names;
    const std::string all = d.u.pd.u.namesptr ? d.u.pd.u.namesptr : "";
    std::size_t start = 0;
    for (int k = 0;; ++k) {
        const auto bar = all.find('|', start);
        // Choice 1 is "Choose a look..."; the built-in looks follow.
        if (k > 0) names.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return names;
}

std::vector<SliderInfo> EffectHost::sliders() const {
    std::vector<SliderInfo> out;
    const inproc::Host& h = *impl_->host;
    for (int i = 1; i < h.paramCount(); ++i) {
        const PF_ParamDef& d = h.param(i);
        // A slider control carries its row's stable id.
        const int index = d.param_type == PF_Param_FLOAT_SLIDER ? sliderWithId(h.paramId(i)) : -1;
        if (index < 0) continue;
        SliderInfo s;
        s.index = index;
        s.key = kSliders[s.index].key;
        s.name = std::string(d.name, strnlen(d.name, sizeof d.name));
        s.min = d.u.fs_d.valid_min;
        s.max = d.u.fs_d.valid_max;
        s.def = d.u.fs_d.dephault;
        s.precision = d.u.fs_d.precision;
        s.section = kSliders[s.index].section;
        out.push_back(s);
    }
    return out;
}

void EffectHost::chooseLook(const std::string& name) {
    const std::vector<std::string> looks = lookNames();
    for (std::size_t k = 0; k < looks.size(); ++k) {
        if (!sameLookName(looks[k], name)) continue;
        impl_->host->setValue(impl_->index(id::preset), static_cast<double>(k + 2));
        impl_->press(id::preset, nullptr);
        return;
    }
    std::string all;
    for (const std::string& l : looks) all += (all.empty() ? "" : ", ") + l;
    const std::string near = nearestName(name, looks);
    if (!near.empty())
        throw Failure("unknown look \"" + name + "\"; did you mean \"" + near + "\"? (the built-in looks are " + all +
                      ")");
    throw Failure("unknown look \"" + name + "\"; the built-in looks are " + all);
}

std::string EffectHost::tryPasteLook(const std::string& text) {
    Answer a{text};
    BwkDesktopHooks hooks{&a, answer, nullptr};
    return impl_->press(id::benchLook, &hooks);
}

namespace {

// The first value of a .cube's data lines that the reader can't keep
// (a NaN, an infinity, a number beyond a 32-bit float), said with its line:
// the reader passes over such a line when the value is not its first, and
// then only finds the file short. Empty when there is none.
std::string cubeValueProblem(const std::string& text) {
    std::size_t start = 0;
    for (long line = 1; start < text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::istringstream words(text.substr(start, end - start));
        start = end + 1;
        std::string w;
        if (!(words >> w) || w[0] == '#') continue;
        const std::string bare = lower(w[0] == '+' || w[0] == '-' ? w.substr(1) : w);
        const bool data = (w[0] >= '0' && w[0] <= '9') || w[0] == '+' || w[0] == '-' || w[0] == '.' ||
                          bare.rfind("nan", 0) == 0 || bare.rfind("inf", 0) == 0;
        if (!data) continue;
        for (int k = 0; k < 3; ++k) {
            if (k > 0 && !(words >> w)) break;
            const std::string digits = w[0] == '+' ? w.substr(1) : w;
            double v = 0.0;
            const auto [end2, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            (void)end2;
            const std::string at = "\"" + printable(w) + "\" on line " + std::to_string(line);
            if (ec == std::errc::result_out_of_range && lower(digits).find("e-") == std::string::npos)
                return at + " is beyond the range of a 32-bit float";
            if (ec != std::errc()) continue;
            if (std::isnan(v)) return at + " is not a number";
            if (std::isinf(v)) return at + " is an infinity";
            if (std::fabs(v) > std::numeric_limits<float>::max()) return at + " is beyond the range of a 32-bit float";
        }
    }
    return {};
}

}  // namespace

void EffectHost::loadLutFile(const std::string& path) {
    checkFileSize(path, kMaxLutFileBytes, "--lut");
    if (const std::string why = fileProblem(path, kMaxLutFileBytes); !why.empty())
        throw Failure("can't read " + printable(path) + ": " + why);
    try {
        loadCube(path);
    } catch (const Failure& f) {
        // The effect words its refusal for a dialog that just chose the
        // file; here it is one line that names it.
        std::string why = f.what();
        constexpr std::string_view kPrefix = "Couldn't read that LUT: ";
        if (why.rfind(kPrefix, 0) != 0) throw;
        why.erase(0, kPrefix.size());
        if (!why.empty() && why.back() == '.') why.pop_back();
        if (why == "The file is shorter than its size says" || why == "A line in the file isn't a number")
            if (const std::string value = cubeValueProblem(readLimited(path, kMaxLutFileBytes, "--lut")); !value.empty())
                why = "The file holds a value that isn't a number: " + value;
        throw Failure("can't read " + printable(path) + ": " + why);
    }
}

std::string EffectHost::loadCube(const std::string& path) {
    Answer a{path};
    BwkDesktopHooks hooks{&a, nullptr, answer};
    const std::string msg = impl_->press(id::lutFile, &hooks);
    if (msg.rfind("Loaded ", 0) != 0) throw Failure(msg.empty() ? "the effect did not load " + path : msg);
    return msg;
}

Params EffectHost::look(Lut& lut) const {
    inproc::Host& h = *impl_->host;
    std::vector<PF_ParamDef*> controls(static_cast<std::size_t>(h.paramCount()));
    for (int i = 0; i < h.paramCount(); ++i) controls[static_cast<std::size_t>(i)] = &h.param(i);
    if (impl_->readLook == nullptr) throw Failure("this effect module can't tell a host the look its controls hold");
    // The module's own reading, as a render reads the controls and the stored LUT.
    const std::vector<unsigned char> record = h.handleBytes(h.arbValue(impl_->index(id::lutData)));
    Params p;
    lut = Lut{};
    const PF_Err err = impl_->readLook(controls.data(), record.data(), record.size(), &p, &lut);
    if (err == PF_Err_OUT_OF_MEMORY) throw Failure("out of memory reading the effect's controls");
    if (err != PF_Err_NONE) throw Failure("the effect could not read its controls (result " + std::to_string(err) + ")");
    return p;
}

void EffectHost::setSlider(int sliderIndex, double value) {
    impl_->host->setValue(impl_->index(id::slider(sliderIndex)), value);
}

void EffectHost::setSection(Section s, bool on) {
    impl_->host->setValue(impl_->index(id::sectionOn(s)), on ? 1.0 : 0.0);
}

void EffectHost::setOrder(const std::vector<Section>& order) {
    // Slots the list leaves out repeat its first section; the effect's chain
    // rule then places the sections nobody named in their natural order.
    for (int slot = 0; slot < kSlotCount && !order.empty(); ++slot) {
        const Section s = slot < static_cast<int>(order.size()) ? order[static_cast<std::size_t>(slot)] : order[0];
        impl_->host->setValue(impl_->index(id::chainSlot(slot)), static_cast<double>(slotChoice(s)));
    }
}

void EffectHost::setLutPosition(int popupValue) { impl_->host->setValue(impl_->index(id::lutPosition), popupValue); }
void EffectHost::setLutAmount(double amount) { impl_->host->setValue(impl_->index(id::lutAmount), amount); }
void EffectHost::setGrainOnly(bool on) { impl_->host->setValue(impl_->index(id::grainOnly), on ? 1.0 : 0.0); }

void EffectHost::setGpu(Gpu gpu) {
    if (gpu == Gpu::unset) return;
    if (gpu != Gpu::off) {
        const char* name = gpu == Gpu::automatic ? "auto" : gpu == Gpu::vulkan ? "vulkan" : "software";
        using ChooseFn = int (*)(const char*, char*, std::size_t);
        auto choose = reinterpret_cast<ChooseFn>(::dlsym(impl_->module, "bwkChooseGpu"));
        if (choose == nullptr) throw Failure(std::string("--gpu ") + name + ": this effect module can't choose its GPU device");
        char message[1024] = "";
        if (!choose(name, message, sizeof message)) throw Failure(std::string("--gpu ") + name + ": " + message);
        if (gpu == Gpu::vulkan) {
            impl_->gpuFailures = reinterpret_cast<Impl::GpuFailuresFn>(::dlsym(impl_->module, "bwkGpuFailures"));
            if (impl_->gpuFailures == nullptr) throw Failure("--gpu vulkan: this effect module can't report GPU failures");
            impl_->gpuFailuresBefore = impl_->gpuFailures(nullptr, 0);
        }
    }
    impl_->host->setValue(impl_->index(id::useGpu), gpu == Gpu::off ? 0.0 : 1.0);
}

std::string EffectHost::gpuDevices() {
    using ListFn = int (*)(char*, std::size_t);
    auto list = reinterpret_cast<ListFn>(::dlsym(impl_->module, "bwkListGpus"));
    if (list == nullptr) throw Failure("this effect module can't list GPU devices");
    std::string text(8192, '\0');
    const int ok = list(text.data(), text.size());
    text.resize(std::strlen(text.c_str()));
    if (!ok) throw Failure(text);
    return text;
}

LookReading EffectHost::apply(const Options& o, bool withLook) {
    LookReading doc;
    if (withLook && !o.look.empty()) chooseLook(o.look);
    if (withLook && !o.lookFile.empty()) {
        const std::string text = readLimited(o.lookFile, kMaxLookFileBytes, "--look-file");
        // The document is read once here, for what the command line says of
        // it; the effect takes the look from the text pasted, as a user's
        // "Paste from bench" does.
        Params read;
        doc = readLookDocument(text, read);
        if (!tryPasteLook(text).empty())
            // The effect words its refusal for a clipboard; a file named on
            // the command line gets the document reader's own reason.
            throw Failure(o.lookFile + " is not a look document: " +
                          (doc.ok || doc.error.empty() ? std::string("it has no \"params\"") : doc.error));
        checkLookDocument(doc.notes, o.lookFile);
        // A document copied from the bench names the .cube it was made with;
        // without it the frame would silently differ from the bench.
        if (o.lut.empty()) {
            std::string cube;
            for (const unsigned char c : doc.lutFile)
                if (c >= 0x20 && c != 0x7f && cube.size() < 255) cube += static_cast<char>(c);
            if (!cube.empty())
                std::fprintf(stderr, "brasswick: warning: %s was made with the LUT %s; without --lut it renders with no LUT\n",
                             o.lookFile.c_str(), cube.c_str());
        }
    }
    if (!o.lut.empty()) loadLutFile(o.lut);
    if (o.lutPosition != 0) setLutPosition(o.lutPosition);
    if (o.lutAmount) setLutAmount(*o.lutAmount);
    for (const SliderSet& s : o.sets) setSlider(s.index, s.value);
    for (const auto& [section, on] : o.switches) setSection(section, on);
    if (!o.order.empty()) setOrder(o.order);
    if (o.grainOnly) setGrainOnly(true);
    setGpu(o.gpu);
    return doc;
}

PixelLayout EffectHost::layoutFor(Depth d) {
    switch (d) {
        case Depth::u8: return PixelLayout::ae8;
        case Depth::u16: return PixelLayout::ae16;
        case Depth::half:
        case Depth::f32: return PixelLayout::prFloat;
    }
    return PixelLayout::prFloat;
}

PixelLayout EffectHost::worldLayout(std::optional<PixelLayout> chosen, Depth d) { return chosen ? *chosen : layoutFor(d); }

void EffectHost::render(const inproc::World& in, inproc::World& out, std::int32_t timeValue,
                        std::uint32_t timeScale, PF_LRect part) {
    inproc::Host& h = *impl_->host;
    if (h.app() != inproc::appOf(in.layout)) {
        // Switching between After Effects and Premiere: set up as that application.
        h.setApp(inproc::appOf(in.layout));
        if (h.globalSetup() != PF_Err_NONE) throw Failure("the effect did not set up: " + h.message());
    }
    const PF_Err err = h.render(in, out, inproc::HostTime{timeValue, timeScale}, part);
    if (impl_->gpuFailures != nullptr && err == PF_Err_NONE) {
        char message[1024] = "";
        if (impl_->gpuFailures(message, sizeof message) != impl_->gpuFailuresBefore)
            throw Failure(std::string("--gpu vulkan: the GPU could not render the frame: ") + message);
    }
    if (err == PF_Err_OUT_OF_MEMORY) throw Failure("out of memory rendering a " + std::to_string(in.width) + "x" +
                                                   std::to_string(in.height) + " frame");
    if (err != PF_Err_NONE)
        throw Failure("the effect could not render the frame (result " + std::to_string(err) + ")" +
                      (h.messageShown() ? ": " + h.message() : std::string()));
}

void EffectHost::render(const Picture& in, Picture& out, std::optional<PixelLayout> layout, std::int32_t timeValue,
                        std::uint32_t timeScale) {
    const inproc::Layout l = worldLayout(layout, in.depth);
    inproc::World src = inproc::makeWorld(l, in.w, in.h);
    pictureToWorld(in, src);
    inproc::World dst = inproc::makeWorld(l, in.w, in.h);
    render(src, dst, timeValue, timeScale);
    src = inproc::World{};  // the input's memory goes back before the output's floats are made
    worldToPicture(dst, out);
    out.channels = in.channels;
    out.depth = in.depth;
    out.bits = in.bits;
    out.meta = in.meta;
}

}  // namespace bwk::cli
