/*
 * Loads the effect's shared module into this process and drives it as a host application would.
 * Construction finds the module, resolves its entry points, registers the effect and sets it up;
 * after that the controls held by the in-process host are the state that the other methods read
 * and change. Options become control values first, and a render then uses whatever the controls
 * hold. Controls that ask the desktop for text or a path are pressed with hooks that supply the
 * answer, and the message the effect shows comes back as the result.
 */
#include "tools/effect_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/looks.h"
#include "host/inproc/host.h"
#include "host/layout.h"
#include "host/read_look.h"
#include "platform/desktop_hooks.h"
#include "tools/bench.h"
#include "tools/media.h"
#include "tools/pixels.h"

namespace bwk::cli {

namespace {

// The clipboard text or chosen path a command asks the desktop for.
struct Answer {
    std::string bytes;
};

// Lends a pointer into the Answer's string and copies nothing, so the Answer must outlive the
// press that uses it; the callers keep it as a local across that call. It returns 1 even when the
// string is empty.
int answer(void* user, const char** bytes, size_t* size) {
    const auto* a = static_cast<const Answer*>(user);
    *bytes = a->bytes.data();
    *size = a->bytes.size();
    return 1;
}

std::string programDir() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // error (-1) or an empty result falls back to the current directory.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// stat follows symbolic links, so a link to a regular file counts, while a directory of the same
// name does not.
bool isFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first candidate that exists wins. For a program in /usr/bin the second one is
// /usr/bin/../lib/brasswick/brasswick_effect.so.
std::string findModule() {
    const std::string dir = programDir();
    const char* const kName = "brasswick_effect.so";
    // Beside the program (installed: both in lib/brasswick/), or in the build
    // tree's host/ beside its tools/. Nothing outside the program's own tree.
    for (const std::string& p : {dir + "/" + kName, dir + "/../lib/brasswick/" + kName, dir + "/../host/" + kName})
        if (isFile(p)) return p;
    throw Failure(std::string("can't find the effect module ") + kName + " beside " + dir);
}

}  // namespace

struct EffectHost::Impl {
    void* module = nullptr;
    // This and readLook stay null when the module doesn't export them; the methods that need them
    // test for that before calling.
    BwkSetDesktopHooksFn setHooks = nullptr;
    BwkReadLookFn readLook = nullptr;
    std::unique_ptr<inproc::Host> host;

    // The hooks are cleared before the host is torn down, so no desktop answer is still installed
    // while that runs.
    ~Impl() {
        if (setHooks) setHooks(nullptr);
        host.reset();
        // The module stays loaded until exit: the effect's process-wide
        // tables and worker threads are released with the process.
    }

    // Host calls take a control's position, while the rest of this code names controls by stable
    // id. An unknown id throws here, so a negative position never reaches the host.
    int index(A_long id) const {
        const int i = host->indexOfId(id);
        if (i < 0) throw Failure("the effect has no control with id " + std::to_string(id));
        return i;
    }

    // Sends the user-changed command for a supervised control and returns
    // the message the effect showed (empty when none).
    std::string press(A_long id, const BwkDesktopHooks* hooks) {
        // Tested before anything is pressed: hooks were asked for, and without the setter the call
        // below would go through a null pointer.
        if (hooks != nullptr && setHooks == nullptr)
            throw Failure("the effect module does not let a host answer for the desktop");
        if (hooks) setHooks(hooks);
        const PF_Err err = host->userChanged(index(id));
        // Cleared before err is tested, because the throw below would otherwise leave the module
        // pointing at hooks that live on the caller's stack.
        if (hooks) setHooks(nullptr);
        const std::string msg = host->messageShown() ? host->message() : std::string();
        if (err != PF_Err_NONE)
            throw Failure("the effect failed (result " + std::to_string(err) + ")" + (msg.empty() ? "" : ": " + msg));
        return msg;
    }
};

EffectHost::EffectHost(const std::string& modulePath) : impl_(std::make_unique<Impl>()) {
    const std::string path = modulePath.empty() ? findModule() : modulePath;
    // RTLD_NOW resolves the module's undefined functions at load, so a missing one fails here with
    // a reason and not in the middle of a render. RTLD_LOCAL keeps the module's symbols out of the
    // lookup for libraries loaded later.
    impl_->module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (impl_->module == nullptr) {
        // dlerror clears its state when read, so it is called once and the pointer kept.
        const char* e = ::dlerror();
        throw Failure("can't load the effect module " + path + ": " + (e ? e : "unknown error"));
    }
    auto entry = reinterpret_cast<PluginDataEntryFunction2Ptr>(::dlsym(impl_->module, "PluginDataEntryFunction2"));
    auto main = reinterpret_cast<PF_EffectMainPtr>(::dlsym(impl_->module, "EffectMain"));
    if (entry == nullptr || main == nullptr)
        throw Failure(path + " is not an effect module: it lacks PluginDataEntryFunction2 or EffectMain");
    // These two exports are optional. Lacking them, a module still loads and renders; only presses
    // that need a desktop answer, and look(), refuse.
    impl_->setHooks = reinterpret_cast<BwkSetDesktopHooksFn>(::dlsym(impl_->module, "bwkSetDesktopHooks"));
    impl_->readLook = reinterpret_cast<BwkReadLookFn>(::dlsym(impl_->module, "bwkReadLook"));
    impl_->host = std::make_unique<inproc::Host>(entry, main);
    inproc::Registration reg;
    // The registered entry point must be the very symbol looked up above, since that is the
    // function the host was given to call.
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
    // The effect's text may break lines with carriage returns, which on a terminal would overwrite
    // the line instead of starting a new one.
    for (char& c : text)
        if (c == '\r') c = '\n';
    return text;
}

// Splits the popup's single string at its bars: "Choose a look...|Warm|Cool" gives Warm and Cool.
// Empty entries are kept, so entry k of the result is always popup choice k + 2, which chooseLook
// relies on. A null string gives an empty list.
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
    // Parameter 0 is the input layer in After Effects' scheme, so controls start at 1.
    for (int i = 1; i < h.paramCount(); ++i) {
        const PF_ParamDef& d = h.param(i);
        const A_long id = h.paramId(i);
        // Slider controls carry the stable id row + 1 of the slider table.
        if (d.param_type != PF_Param_FLOAT_SLIDER || id < 1 || id > kSliderCount) continue;
        SliderInfo s;
        s.index = static_cast<int>(id - 1);
        s.key = kSliders[s.index].key;
        // The name is a fixed-size array; strnlen stops at its end should no terminator be found.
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
        // Popup values count from 1 and choice 1 is the prompt, so the first look (k = 0) is value
        // 2. Setting the value alone tells the effect nothing; the press that follows sends the
        // user-changed command.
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

// Returns the effect's message, which pasteLook takes as a refusal; an empty string means the look
// was accepted.
std::string EffectHost::tryPasteLook(const std::string& text) {
    Answer a{text};
    BwkDesktopHooks hooks{&a, answer, nullptr};
    return impl_->press(id::benchLook, &hooks);
}

void EffectHost::pasteLook(const std::string& text, const std::string& from) {
    if (tryPasteLook(text).empty()) return;
    // The effect words its refusal for a clipboard; a file named on the
    // command line gets the document reader's own reason.
    Params unused;
    std::string why;
    // The text is parsed again only to learn the reason, and the resulting Params are dropped. If
    // the reader accepts what the effect refused, or gives no reason, the missing "params" is
    // named instead.
    if (paramsFromJson(text, unused, &why) || why.empty()) why = "it has no \"params\"";
    throw Failure(from + " is not a look document: " + why);
}

std::string EffectHost::loadCube(const std::string& path) {
    Answer a{path};
    BwkDesktopHooks hooks{&a, nullptr, answer};
    const std::string msg = impl_->press(id::lutFile, &hooks);
    // Success is known only by the message starting with "Loaded ", so that wording is a contract
    // with the effect. Silence counts as failure too.
    if (msg.rfind("Loaded ", 0) != 0) throw Failure(msg.empty() ? "the effect did not load " + path : msg);
    return msg;
}

Params EffectHost::look(Lut& lut) const {
    inproc::Host& h = *impl_->host;
    std::vector<PF_ParamDef*> controls(static_cast<std::size_t>(h.paramCount()));
    // The table points at the host's own definitions in parameter order, entry 0 included, so the
    // module sees current values and not copies.
    for (int i = 0; i < h.paramCount(); ++i) controls[static_cast<std::size_t>(i)] = &h.param(i);
    if (impl_->readLook == nullptr) throw Failure("this effect module can't tell a host the look its controls hold");
    // The module's own reading, as a render reads the controls and the stored LUT.
    const std::vector<unsigned char> record = h.handleBytes(h.arbValue(impl_->index(id::lutData)));
    Params p;
    // Reset first, so a LUT left in the caller's object can't pass for one the controls hold.
    lut = Lut{};
    // The module writes p and lut through plain pointers, so it and this program must be built
    // with the same definitions of Params and Lut.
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
        // With sections B, A given, the slots receive B, A, B, B and so on. Entries beyond the
        // last slot are ignored, and an empty list changes nothing.
        const Section s = slot < static_cast<int>(order.size()) ? order[static_cast<std::size_t>(slot)] : order[0];
        impl_->host->setValue(impl_->index(id::chainSlot(slot)), static_cast<double>(s));
    }
}

void EffectHost::setLutPosition(int popupValue) { impl_->host->setValue(impl_->index(id::lutPosition), popupValue); }
void EffectHost::setLutAmount(double amount) { impl_->host->setValue(impl_->index(id::lutAmount), amount); }
void EffectHost::setGrainOnly(bool on) { impl_->host->setValue(impl_->index(id::grainOnly), on ? 1.0 : 0.0); }

void EffectHost::setGpu(Gpu gpu) {
    // Unset leaves the control as it stands, unlike the other values, which write it.
    if (gpu == Gpu::unset) return;
    if (gpu == Gpu::software) {
        using SelectFn = void (*)();
        // Looked up only on request, so a module without this export still works for other
        // settings. The device is selected before the control below turns the GPU on.
        auto select = reinterpret_cast<SelectFn>(::dlsym(impl_->module, "bwkUseSoftwareGpu"));
        if (select == nullptr) throw Failure("--gpu software: this effect module has no software GPU device");
        select();
    }
    impl_->host->setValue(impl_->index(id::useGpu), gpu == Gpu::software ? 1.0 : 0.0);
}

// Order matters: the look goes in first, so that the sliders, switches and section order given
// explicitly are written after it and win. Without withLook both look options are skipped, and the
// rest still applies.
void EffectHost::apply(const Options& o, bool withLook) {
    if (withLook && !o.look.empty()) chooseLook(o.look);
    if (withLook && !o.lookFile.empty()) {
        const std::string text = readLimited(o.lookFile, kMaxLookFileBytes, "--look-file");
        pasteLook(text, o.lookFile);
        // A document copied from the bench names the .cube it was made with;
        // without it the frame would silently differ from the bench.
        if (o.lut.empty()) {
            std::string cube;
            // The name comes from inside the document and goes to the terminal, so control
            // characters are dropped and its length is capped. Bytes from 0x80 up pass, which
            // keeps UTF-8 names readable.
            for (const unsigned char c : lookLutFile(text))
                if (c >= 0x20 && c != 0x7f && cube.size() < 255) cube += static_cast<char>(c);
            if (!cube.empty())
                std::fprintf(stderr, "brasswick: warning: %s was made with the LUT %s; without --lut it renders with no LUT\n",
                             o.lookFile.c_str(), cube.c_str());
        }
    }
    // The size limit is tested before the effect is asked to read the file.
    if (!o.lut.empty()) checkFileSize(o.lut, kMaxLutFileBytes, "--lut");
    if (!o.lut.empty()) loadCube(o.lut);
    // Position 0 means the option wasn't given, as popup values start at 1. The amount is an
    // optional instead, because 0 is a value someone may ask for.
    if (o.lutPosition != 0) setLutPosition(o.lutPosition);
    if (o.lutAmount) setLutAmount(*o.lutAmount);
    for (const SliderSet& s : o.sets) setSlider(s.index, s.value);
    for (const auto& [section, on] : o.switches) setSection(section, on);
    if (!o.order.empty()) setOrder(o.order);
    if (o.grainOnly) setGrainOnly(true);
    setGpu(o.gpu);
}

PixelLayout EffectHost::layoutFor(Depth d) {
    switch (d) {
        case Depth::u8: return PixelLayout::ae8;
        case Depth::u16: return PixelLayout::ae16;
        // Half floats have no layout of their own here and are rendered as 32-bit float.
        case Depth::half:
        case Depth::f32: return PixelLayout::prFloat;
    }
    return PixelLayout::prFloat;
}

PixelLayout EffectHost::worldLayout(std::optional<PixelLayout> chosen, Depth d) { return chosen ? *chosen : layoutFor(d); }

void EffectHost::render(const inproc::World& in, inproc::World& out, std::int32_t timeValue,
                        std::uint32_t timeScale, PF_LRect part) {
    inproc::Host& h = *impl_->host;
    // The pixel layout decides which application the host poses as. The choice persists between
    // calls, so a run of frames in one layout repeats no setup.
    if (h.app() != inproc::appOf(in.layout)) {
        // Switching between After Effects and Premiere: set up as that application.
        h.setApp(inproc::appOf(in.layout));
        if (h.globalSetup() != PF_Err_NONE) throw Failure("the effect did not set up: " + h.message());
    }
    const PF_Err err = h.render(in, out, inproc::HostTime{timeValue, timeScale}, part);
    if (err == PF_Err_OUT_OF_MEMORY) throw Failure("out of memory rendering a " + std::to_string(in.width) + "x" +
                                                   std::to_string(in.height) + " frame");
    if (err != PF_Err_NONE)
        throw Failure("the effect could not render the frame (result " + std::to_string(err) + ")" +
                      (h.messageShown() ? ": " + h.message() : std::string()));
}

void EffectHost::render(const Picture& in, Picture& out, std::optional<PixelLayout> layout, std::int32_t timeValue,
                        std::uint32_t timeScale) {
    // Input and output share one layout and size, whether chosen by the caller or derived from the
    // picture's depth.
    const inproc::Layout l = worldLayout(layout, in.depth);
    inproc::World src = inproc::makeWorld(l, in.w, in.h);
    pictureToWorld(in, src);
    inproc::World dst = inproc::makeWorld(l, in.w, in.h);
    render(src, dst, timeValue, timeScale);
    src = inproc::World{};  // the input's memory goes back before the output's floats are made
    worldToPicture(dst, out);
    // The output keeps the input's description even when another layout was chosen: an 8-bit
    // picture rendered as float is still marked u8.
    out.channels = in.channels;
    out.depth = in.depth;
    out.bits = in.bits;
    out.meta = in.meta;
}

}  // namespace bwk::cli
