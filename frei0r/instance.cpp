#include "frei0r/instance.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "engine/look_document.h"
#include "engine/looks.h"
#include "host/effect.h"
#include "host/layout.h"
#include "platform/desktop.h"
#include "platform/desktop_hooks.h"

namespace bwk::frei0r {
namespace {

// The largest look document and .cube file read, as brasswick reads them.
constexpr std::size_t kMaxLookBytes = std::size_t{1} << 20;
constexpr off_t kMaxLutBytes = off_t{512} << 20;

// The effect's clock counts in 32-bit units of a millisecond at most.
constexpr double kClockSeconds = 2147483.0;

// The grain's default rate: a frame with no usable time is one such frame on.
constexpr double kFallbackRate = 24.0;

int rowOf(ParamKind k) {
    for (int i = 0; i < kParamCount; ++i)
        if (kParams[i].kind == k) return i;
    throw std::logic_error("no parameter row of that kind");
}

bool isNumber(ParamKind k) { return k == ParamKind::slider || k == ParamKind::lutAmount; }

// A text for one line: control characters would break the line.
std::string oneLine(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return r;
}

// The look and LUT commands ask the desktop for a text; the answer hooks are
// process-wide, so one command at a time installs its answer.
std::mutex& hooksLock() {
    static std::mutex m;
    return m;
}

struct Answer {
    std::string bytes;
};

int answer(void* user, const char** bytes, size_t* size) {
    const auto* a = static_cast<const Answer*>(user);
    *bytes = a->bytes.data();
    *size = a->bytes.size();
    return 1;
}

// Sends the user-changed command for control `id` with the desktop answering
// `text`; returns the message the effect showed (empty when none).
std::string press(inproc::Host& host, int id, const std::string& text, bool clipboard) {
    Answer a{text};
    const BwkDesktopHooks hooks{&a, clipboard ? answer : nullptr, clipboard ? nullptr : answer};
    PF_Err err = PF_Err_NONE;
    {
        const std::lock_guard lock(hooksLock());
        bwkSetDesktopHooks(&hooks);
        err = host.userChanged(indexOf(id));
        bwkSetDesktopHooks(nullptr);
    }
    const std::string msg = host.messageShown() ? host.message() : std::string();
    if (err != PF_Err_NONE)
        throw std::runtime_error("the effect failed (result " + std::to_string(err) + ")" + (msg.empty() ? "" : ": " + msg));
    return msg;
}

// Why a file can't be read: empty when it is a regular file of at most max bytes.
std::string unreadable(const std::string& path, off_t max) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size > max) return "larger than " + std::to_string(max >> 20) + " MiB";
    return std::string();
}

}  // namespace

TimeUnit processTimeUnit() {
    static const TimeUnit unit = [] {
        auto has = [](const char* symbol) { return ::dlsym(RTLD_DEFAULT, symbol) != nullptr; };
        // MLT (melt, Kdenlive, Shotcut) and GStreamer give seconds, even when
        // libavfilter is loaded beside them; libavfilter's frei0r filter
        // (ffmpeg, ffplay) gives milliseconds.
        if (has("mlt_factory_init") || has("gst_init")) return TimeUnit::seconds;
        if (has("avfilter_graph_alloc")) return TimeUnit::milliseconds;
        return TimeUnit::seconds;
    }();
    return unit;
}

double Clock::seconds(double hostTime, TimeUnit unit) {
    const double t = unit == TimeUnit::milliseconds ? hostTime / 1000.0 : hostTime;
    if (std::isfinite(t) && std::fabs(t) <= kClockSeconds) {
        last_ = t;
        since_ = 0;
        return t;
    }
    ++since_;
    return std::fmod(last_ + static_cast<double>(since_) / kFallbackRate, kClockSeconds);
}

inproc::HostTime hostTimeOf(double t) {
    if (!std::isfinite(t)) t = 0.0;
    t = std::clamp(t, -kClockSeconds, kClockSeconds);
    // Microseconds while they fit the clock, milliseconds beyond.
    const A_u_long scale = std::fabs(t) * 1e6 < 2.0e9 ? 1000000u : 1000u;
    return inproc::HostTime{static_cast<A_long>(std::llround(t * scale)), scale};
}

Instance::Instance(unsigned width, unsigned height) : w_(static_cast<int>(width)), h_(static_cast<int>(height)) {
    for (int i = 0; i < kParamCount; ++i) {
        if (isNumber(kParams[i].kind)) {
            const Range r = rangeOf(kParams[i]);
            numbers_[i] = r.toUnit(r.def);
        }
    }
    strings_[rowOf(ParamKind::lutPosition)] = kLutPositions[0];
}

Instance::~Instance() = default;

void Instance::set(int index, const void* value) {
    if (index < 0 || index >= kParamCount || value == nullptr) return;
    const std::lock_guard lock(m_);
    if (isString(kParams[index].kind)) {
        const char* text = *static_cast<char* const*>(value);
        const std::string s = text ? text : "";
        if (s != strings_[index]) {
            strings_[index] = s;
            dirty_ = true;
        }
        return;
    }
    const double x = *static_cast<const double*>(value);
    if (std::isfinite(x)) numbers_[index] = std::clamp(x, 0.0, 1.0);
}

void Instance::get(int index, void* value) {
    if (index < 0 || index >= kParamCount || value == nullptr) return;
    const std::lock_guard lock(m_);
    if (isString(kParams[index].kind)) {
        // The text stays ours; it lives until the parameter is set again.
        *static_cast<const char**>(value) = strings_[index].c_str();
        return;
    }
    *static_cast<double*>(value) = numbers_[index];
}

void Instance::tell(const std::string& line) {
    // Once per process: MLT makes an instance per thread, each meeting the same fault.
    static std::mutex m;
    static std::set<std::string> told;
    const std::lock_guard lock(m);
    if (told.insert(line).second) std::fprintf(stderr, "brasswick.so: %s\n", oneLine(line).c_str());
}

void Instance::rebuild() {
    host_.reset();
    passThrough_ = true;
    auto host = std::make_unique<inproc::Host>(PluginDataEntryFunction2, EffectMain);
    inproc::Registration reg;
    if (host->registerEffect(reg) != PF_Err_NONE) throw std::runtime_error("the effect did not register");
    host->setUp();
    host_ = std::move(host);
    dirty_ = false;

    const std::string& lookFile = strings_[rowOf(ParamKind::lookFile)];
    if (!applyLook(lookFile.empty() ? strings_[rowOf(ParamKind::look)] : lookFile)) return;
    if (!loadLut(strings_[rowOf(ParamKind::lutFile)])) return;
    if (!placeLut(strings_[rowOf(ParamKind::lutPosition)])) return;
    // The value each number control holds now is the look's own.
    for (int i = 0; i < kParamCount; ++i) {
        if (!isNumber(kParams[i].kind)) continue;
        const Range r = rangeOf(kParams[i]);
        index_[i] = indexOf(r.slider >= 0 ? id::slider(r.slider) : id::lutAmount);
        base_[i] = host_->value(index_[i]);
    }
    passThrough_ = false;
}

bool Instance::applyLook(const std::string& look) {
    if (look.empty()) return true;
    const std::vector<std::string> names = lookNames();
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (!sameLookName(names[k], look)) continue;
        host_->setValue(indexOf(id::preset), static_cast<double>(k + 2));
        press(*host_, id::preset, std::string(), true);
        return true;
    }
    const std::string why = unreadable(look, static_cast<off_t>(kMaxLookBytes));
    if (!why.empty()) {
        const bool looksLikePath = look.find('/') != std::string::npos ||
                                   (look.size() > 5 && look.compare(look.size() - 5, 5, ".json") == 0);
        std::string all;
        for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
        if (looksLikePath)
            tell("look document " + look + ": " + why + "; the frames pass through unchanged");
        else
            tell("unknown look \"" + look + "\" (the built-in looks are " + all +
                 ", or give a look document's path); the frames pass through unchanged");
        return false;
    }
    std::string text;
    if (!bwkReadFile(look, text)) {
        tell("look document " + look + ": can't read it; the frames pass through unchanged");
        return false;
    }
    // Read once here for what to tell; the effect takes the look from the
    // text pasted, as a user's "Paste from bench" does.
    Params read;
    const LookReading doc = readLookDocument(text, read);
    if (press(*host_, id::benchLook, text, true).empty()) {
        // A document from the bench names the .cube it was made with; without
        // it the frames would silently differ from the bench.
        const std::string& cube = doc.lutFile;
        if (!cube.empty() && strings_[rowOf(ParamKind::lutFile)].empty())
            tell("look document " + look + " was made with the LUT " + cube.substr(0, 255) +
                 "; without lut_file it renders with no LUT");
        return true;
    }
    // The effect words its refusal for a clipboard: name the document's own fault.
    const std::string reason = doc.ok || doc.error.empty() ? std::string("it has no \"params\"") : doc.error;
    tell("look document " + look + " is not a look document: " + reason + "; the frames pass through unchanged");
    return false;
}

bool Instance::loadLut(const std::string& path) {
    if (path.empty()) return true;
    const std::string why = unreadable(path, kMaxLutBytes);
    if (!why.empty()) {
        tell("LUT " + path + ": " + why + "; the frames pass through unchanged");
        return false;
    }
    const std::string msg = press(*host_, id::lutFile, path, false);
    if (msg.rfind("Loaded ", 0) == 0) return true;
    tell("LUT " + path + ": " + (msg.empty() ? std::string("the effect did not load it") : msg) +
         " The frames pass through unchanged.");
    return false;
}

bool Instance::placeLut(const std::string& position) {
    if (position.empty() || position == kLutPositions[0]) return true;
    for (int k = 1; k < 4; ++k) {
        if (position != kLutPositions[k]) continue;
        host_->setValue(indexOf(id::lutPosition), k);  // the popup: 1 off, 2 before, 3 after
        return true;
    }
    tell("lut_position \"" + position + "\" is not auto, off, before or after; the frames pass through unchanged");
    return false;
}

void Instance::applyNumbers() {
    for (int i = 0; i < kParamCount; ++i) {
        if (!isNumber(kParams[i].kind)) continue;
        const Range r = rangeOf(kParams[i]);
        const bool atDefault = std::fabs(numbers_[i] - r.toUnit(r.def)) < 1e-6;
        host_->setValue(index_[i], atDefault ? base_[i] : r.toValue(numbers_[i]));
    }
}

void Instance::render(double t, const std::uint32_t* in, std::uint32_t* out) {
    if (in_.width != w_ || in_.height != h_) {
        in_ = inproc::makeWorld(inproc::Layout::ae8, w_, h_);
        out_ = inproc::makeWorld(inproc::Layout::ae8, w_, h_);
    }
    // frei0r's bytes are R, G, B, A; the 8-bit world's A, R, G, B, as brasswick
    // hands an 8-bit picture to the effect.
    const std::size_t n = static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_);
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    unsigned char* world = in_.bytes.data();
    for (std::size_t i = 0; i < n; ++i) {
        world[4 * i + 0] = src[4 * i + 3];
        world[4 * i + 1] = src[4 * i + 0];
        world[4 * i + 2] = src[4 * i + 1];
        world[4 * i + 3] = src[4 * i + 2];
    }
    const PF_Err err = host_->render(in_, out_, hostTimeOf(t));
    if (err != PF_Err_NONE) {
        tell(err == PF_Err_OUT_OF_MEMORY
                 ? "out of memory rendering a " + std::to_string(w_) + "x" + std::to_string(h_) +
                       " frame; it passes through unchanged"
                 : "the effect could not render a frame (result " + std::to_string(err) +
                       "); it passes through unchanged");
        std::memmove(out, in, n * 4);
        return;
    }
    const unsigned char* res = out_.bytes.data();
    auto* dst = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) {
        dst[4 * i + 0] = res[4 * i + 1];
        dst[4 * i + 1] = res[4 * i + 2];
        dst[4 * i + 2] = res[4 * i + 3];
        dst[4 * i + 3] = res[4 * i + 0];
    }
}

void Instance::update(double time, TimeUnit unit, const std::uint32_t* in, std::uint32_t* out) {
    const std::lock_guard lock(m_);
    const double t = clock_.seconds(time, unit);
    const std::size_t bytes = static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 4;
    if (in == nullptr || out == nullptr || bytes == 0) return;
    try {
        if (dirty_) rebuild();
        if (!passThrough_) {
            applyNumbers();
            render(t, in, out);
            return;
        }
    } catch (const std::bad_alloc&) {
        tell("out of memory rendering a " + std::to_string(w_) + "x" + std::to_string(h_) +
             " frame; it passes through unchanged");
    } catch (const std::exception& e) {
        tell(std::string(e.what()) + "; the frame passes through unchanged");
    }
    std::memmove(out, in, bytes);
}

}  // namespace bwk::frei0r
