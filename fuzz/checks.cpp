#include "fuzz/checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/cube.h"
#include "engine/detail.h"
#include "engine/json.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "gpu/metal_render.h"
#include "host/effect.h"
#include "host/inproc/host.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "platform/desktop_hooks.h"
#include "tools/media/probe.h"

namespace bwk::fuzz {
namespace {

void abortOnFailure(const char* target, const std::string& what) {
    std::fprintf(stderr, "fuzz check %s: %s\n", target, what.c_str());
    std::abort();
}

FailureHandler failureHandler = abortOnFailure;

// Reports a broken rule; returns false so a check can stop where going on
// would only repeat the report.
bool expect(bool holds, const char* target, const std::string& what) {
    if (!holds) failureHandler(target, what);
    return holds;
}

std::string textOf(const std::uint8_t* data, std::size_t n) {
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), n);
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameLook(const Params& a, const Params& b) {
    for (float Params::*f : kFields)
        if (!sameBits(a.*f, b.*f)) return false;
    return std::memcmp(a.on, b.on, sizeof a.on) == 0 && std::memcmp(a.order, b.order, sizeof a.order) == 0 &&
           a.lutPos == b.lutPos && sameBits(a.lutAmt, b.lutAmt) && a.grainSolo == b.grainSolo;
}

bool sameLut(const Lut& a, const Lut& b) {
    return a.size == b.size && a.data == b.data && std::memcmp(a.domainMin, b.domainMin, sizeof a.domainMin) == 0 &&
           std::memcmp(a.domainMax, b.domainMax, sizeof a.domainMax) == 0;
}

// A record that meets the invariant both renderers rely on.
std::string lutFault(const Lut& lut) {
    if (lut.size < 2) return "size below 2";
    const auto s = static_cast<std::uint64_t>(lut.size);
    if (lut.data.size() != 3 * s * s * s) return "data is not 3 * size^3 floats";
    for (float v : lut.data)
        if (!std::isfinite(v)) return "a value that is not finite";
    for (int c = 0; c < 3; ++c)
        if (!(lut.domainMax[c] > lut.domainMin[c]) || !std::isfinite(lut.domainMin[c]) ||
            !std::isfinite(lut.domainMax[c]))
            return "improper domain";
    return {};
}

// A look the controls or a document may produce: sliders in range, a
// known LUT position and amount, sections 1 to 6 in the order.
std::string lookFault(const Params& p) {
    for (int i = 0; i < kSliderCount; ++i) {
        const float v = p.*kFields[i];
        if (!(v >= kSliders[i].min && v <= kSliders[i].max)) return std::string("slider out of range: ") + kSliders[i].key;
    }
    for (Section s : p.order)
        if (static_cast<int>(s) < 1 || static_cast<int>(s) > 6) return "order holds no reorderable section";
    if (p.lutPos < 0 || p.lutPos > 2) return "LUT position out of range";
    if (!(p.lutAmt >= 0.0f && p.lutAmt <= 1.0f)) return "LUT amount out of range";
    if (!p.on[0] || !p.on[7]) return "input or output switched off";
    return {};
}

// A look far from the default, so that "untouched" is visible.
Params unusualLook() {
    Params p;
    for (int i = 0; i < kSliderCount; ++i) p.*kFields[i] = kSliders[i].def == kSliders[i].max ? kSliders[i].min : kSliders[i].max;
    for (bool& on : p.on) on = false;
    p.on[0] = p.on[7] = true;
    for (int k = 0; k < kSlotCount; ++k) p.order[k] = static_cast<Section>(6 - k);
    p.lutPos = 2;
    p.lutAmt = 0.25f;
    p.grainSolo = true;
    return p;
}

// Reads the fuzz input as a stream of small decisions; past its end every
// read gives 0.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t n) : data_(data), n_(n) {}
    unsigned u8() { return pos_ < n_ ? data_[pos_++] : 0u; }
    unsigned u16() { return u8() | (u8() << 8); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    float unit16() { return static_cast<float>(u16()) / 65535.0f; }  // 0..1, both ends reachable

private:
    const std::uint8_t* data_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// A frame value: mostly -0.25..1.33, sometimes not finite or very large.
float pixelValue(unsigned b) {
    switch (b) {
    case 255: return std::nanf("");
    case 254: return INFINITY;
    case 253: return -INFINITY;
    case 252: return 3.0e38f;
    case 251: return -3.0e38f;
    case 250: return 1.0e6f;
    case 249: return 65504.0f;
    default: return (static_cast<float>(b) - 40.0f) / 160.0f;
    }
}

// ------------------------------------------------------------------ in-process host

struct Pasted {
    std::string text;
};
Pasted pasted;

int clipboardHook(void*, const char** bytes, std::size_t* size) {
    *bytes = pasted.text.data();
    *size = pasted.text.size();
    return 1;
}

// One effect instance for the host-side checks, set up once per process.
inproc::Host& effectHost() {
    static inproc::Host* host = [] {
        auto* h = new inproc::Host(PluginDataEntryFunction2, EffectMain, inproc::App::premiere);
        h->setUp();
        return h;
    }();
    return *host;
}

// A 4 x 3 float frame with varied colours and alphas.
inproc::Frame smallFrame() {
    inproc::Frame f = inproc::makeFrame(4, 3);
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            float* p = f.at(x, y);
            p[0] = 0.1f + 0.25f * x;
            p[1] = 0.2f + 0.3f * y;
            p[2] = 0.9f - 0.2f * x;
            p[3] = 0.25f * (x + 1);
        }
    return f;
}

// Whether every value lies within the range of display values a host frame
// or a LUT normally holds (a little below black, a third above white).
bool displayRange(std::span<const float> values) {
    for (float v : values)
        if (!(v >= -0.25f && v <= 1.5f)) return false;
    return true;
}

// Whether every value lies within kTameSourceLimit.
bool tame(std::span<const float> values) {
    for (float v : values)
        if (!(std::fabs(v) <= kTameSourceLimit)) return false;
    return true;
}

// Renders the small frame through EffectMain on the software renderer;
// colours must come out finite when `finite` says so.
bool hostRender(const char* target, inproc::Host& host, inproc::Frame& out, bool finite = true) {
    host.setValue(host.indexOfId(id::useGpu), 0);
    const inproc::Frame in = smallFrame();
    const PF_Err err = host.render(in, out, inproc::HostTime{}, inproc::Layout::prFloat);
    if (!expect(err == PF_Err_NONE, target, "render command failed with " + std::to_string(err))) return false;
    if (!expect(out.w == in.w && out.h == in.h, target, "render changed the frame size")) return false;
    for (std::size_t i = 0; i < out.rgba.size(); ++i) {
        const bool alpha = i % 4 == 3;
        if (!expect(!finite || std::isfinite(out.rgba[i]), target, "render wrote a value that is not finite"))
            return false;
        if (alpha && !expect(sameBits(out.rgba[i], in.rgba[i]), target, "render changed alpha")) return false;
    }
    return true;
}

}  // namespace

void setFailureHandler(FailureHandler handler) { failureHandler = handler ? handler : abortOnFailure; }

// ------------------------------------------------------------------ JSON

void checkJson(const std::uint8_t* data, std::size_t n) {
    constexpr const char* t = "json";
    const std::string text = textOf(data, n);

    {
        J root;
        JP p;
        p.text = &text;
        try {
            const bool ok = p.val(root);
            expect(p.pos <= text.size(), t, "reader moved past the end of the text");
            if (ok) expect(p.depth == 0, t, "arrays or objects left open after a value");
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }

    const Params before = unusualLook();
    for (const Params& start : {Params{}, before}) {
        Params p = start;
        std::string error = "kept";
        const bool ok = paramsFromJson(text, p, &error);
        if (!ok) {
            expect(error == "Couldn't parse the JSON" || error == "Not a JSON object", t, "failure message: " + error);
            expect(sameLook(p, start), t, "a failed read changed the look");
            continue;
        }
        expect(error == "kept", t, "a successful read wrote the error text");
        // Starting inside every range, a read stays inside them.
        if (const std::string f = lookFault(p); !f.empty()) expect(false, t, f);
        expect(p.grainSolo == start.grainSolo, t, "a document changed \"Show grain only\"");
        Params quiet = start;
        expect(paramsFromJson(text, quiet), t, "the result depends on whether an error text is given");
        expect(sameLook(p, quiet), t, "the look depends on whether an error text is given");
        Params noted = start;
        std::vector<LookNote> notes;
        expect(paramsFromJson(text, noted, nullptr, &notes), t, "the result depends on whether notes are wanted");
        expect(sameLook(p, noted), t, "the look depends on whether notes are wanted");
        Params once = start;
        const LookReading reading = readLookDocument(text, once);
        expect(reading.ok && reading.notes.size() == notes.size(), t, "one reading differs from paramsFromJson");
        expect(sameLook(p, once), t, "the look of one reading differs from paramsFromJson's");
        // The writer: the look written and read back onto a default look is
        // the same look (the LUT amount only where a LUT is placed, "Show
        // grain only" and the fixed ends never travel), and writes the same text.
        const std::string doc = lookDocument(p);
        Params back, want = p;
        expect(paramsFromJson(doc, back), t, "the reader refuses the writer's document");
        want.grainSolo = back.grainSolo;
        want.on[0] = back.on[0];
        want.on[7] = back.on[7];
        if (p.lutPos == kLutOff) want.lutAmt = back.lutAmt;
        expect(sameLook(back, want), t, "the look written does not read back the same");
        expect(lookDocument(back) == doc, t, "the look read back is written differently");
    }
}

// ------------------------------------------------------------------ ffprobe

void checkProbe(const std::uint8_t* data, std::size_t n) {
    constexpr const char* t = "probe";
    const std::string text = textOf(data, n);
    cli::ClipInfo info;
    std::string why;
    if (!cli::parseProbe(text, info, why)) {
        expect(!why.empty(), t, "a refusal without a reason");
        return;
    }
    expect(info.w > 0 && info.h > 0, t, "a frame without a size");
    expect(cli::pictureTooLarge(info.w, info.h, 4, 4).empty() || cli::pictureTooLarge(info.w, info.h, 4, 2).empty(), t,
           "a frame beyond the memory limit");
    expect(info.rotation == 0 || info.rotation == 90 || info.rotation == 180 || info.rotation == 270, t,
           "rotation " + std::to_string(info.rotation));
    expect(info.rate.num > 0 && info.rate.den > 0, t, "a frame rate that is not positive");
    expect(info.frames == -1 || info.frames > 0, t, "frame estimate " + std::to_string(info.frames));
    expect(info.promised == -1 || info.promised > 0, t, "promised count " + std::to_string(info.promised));
}

// ------------------------------------------------------------------ .cube

void checkCube(const std::uint8_t* data, std::size_t n) {
    constexpr const char* t = "cube";
    static const char* const kMessages[] = {
        "A line in the file isn't a number", "The file holds a value that isn't a number",
        "DOMAIN_MAX has to be above DOMAIN_MIN", "No LUT_3D_SIZE or LUT_1D_SIZE line",
        "The file is shorter than its size says"};
    const std::string text = textOf(data, n);

    Lut before;
    before.size = 2;
    before.data.assign(24, 0.5f);
    before.domainMin[0] = -1.0f;
    before.domainMax[2] = 7.0f;
    Lut out = before;
    std::string err = "kept";
    const bool ok = parseCube(text, out, &err);
    if (ok) {
        expect(err == "kept", t, "success wrote the error text");
        if (const std::string f = lutFault(out); !f.empty()) expect(false, t, "parsed LUT: " + f);
        return;
    }
    bool known = false;
    for (const char* m : kMessages) known = known || err == m;
    expect(known, t, "failure message: " + err);
    if (err == "The file is shorter than its size says") {
        expect(out.size == 0 && out.data.empty(), t, "a short file left a table");
        for (int c = 0; c < 3; ++c) expect(out.domainMax[c] > out.domainMin[c], t, "a short file left an improper domain");
    } else {
        expect(sameLut(out, before), t, "a failure before the size check changed the record");
    }
}

// ------------------------------------------------------------------ stored LUT record

void checkLutRecord(const std::uint8_t* data, std::size_t n) {
    constexpr const char* t = "lut_record";

    Lut before;
    before.size = 2;
    before.data.assign(24, 0.25f);
    Lut lut = before;
    const bool usableRecord = readLutRecord(data, n, lut);
    if (usableRecord) {
        if (const std::string f = lutFault(lut); !f.empty()) expect(false, t, "read LUT: " + f);
        const auto s = static_cast<std::uint64_t>(lut.size);
        expect(lut.size <= kLutMaxSize, t, "size above 256");
        expect(n >= kLutHeaderBytes + 12 * s * s * s, t, "table read beyond the record");
    } else {
        expect(sameLut(lut, before), t, "an unusable record changed the LUT");
    }

    // The same bytes as a project's flat data, through EffectMain.
    inproc::Host& host = effectHost();
    host.resetToDefaults();
    const int index = host.indexOfId(id::lutData);
    const PF_Err err = host.unflatten(index, data, n);
    if (!expect(err == PF_Err_NONE, t, "unflatten failed with " + std::to_string(err))) return;

    std::uint32_t magic = 0;
    if (n >= 4) std::memcpy(&magic, data, 4);
    const bool copied = n >= kLutHeaderBytes && magic == kLutMagic;
    const std::vector<unsigned char> flat = host.flatten(index);
    if (copied) {
        expect(flat.size() == n && std::memcmp(flat.data(), data, n) == 0, t, "unflatten did not keep the bytes");
    } else {
        std::vector<unsigned char> empty(kLutHeaderBytes);
        writeEmptyLutRecord(empty.data());
        expect(flat == empty, t, "foreign flat data did not become the empty record");
    }

    const std::string printed = host.print(index);
    if (usableRecord) {
        const char* name = reinterpret_cast<const char*>(data) + 36;
        const std::string_view field(name, strnlen(name, kLutNameBytes));
        expect(field.substr(0, printed.size()) == printed, t, "print shows other text than the name");
    } else {
        expect(printed == "No LUT", t, "an unusable record printed \"" + printed + "\"");
    }

    // Rendered before the look: an unusable record renders as no LUT.
    const int position = host.indexOfId(id::lutPosition);
    static const inproc::Frame withoutLut = [&] {
        host.setValue(position, 1);  // "Off"
        inproc::Frame f;
        hostRender(t, host, f);
        return f;
    }();
    host.setValue(position, 2);  // "Before the look"
    inproc::Frame got;
    if (!hostRender(t, host, got, !usableRecord || tame(lut.data))) return;
    if (!usableRecord) expect(got.rgba == withoutLut.rgba, t, "an unusable record changed the picture");
}

// ------------------------------------------------------------------ pasted look

void checkLook(const std::uint8_t* data, std::size_t n) {
    constexpr const char* t = "look";
    inproc::Host& host = effectHost();
    host.resetToDefaults();
    pasted.text = textOf(data, n);
    BwkDesktopHooks hooks{};
    hooks.clipboardText = clipboardHook;
    bwkSetDesktopHooks(&hooks);

    std::vector<double> before;
    for (int i = 1; i < host.paramCount(); ++i) {
        const PF_ParamType k = host.param(i).param_type;
        before.push_back(k == PF_Param_FLOAT_SLIDER || k == PF_Param_CHECKBOX || k == PF_Param_POPUP ? host.value(i) : 0.0);
    }
    const PF_Err err = host.userChanged(host.indexOfId(id::benchLook));
    bwkSetDesktopHooks(nullptr);
    if (!expect(err == PF_Err_NONE, t, "paste failed with " + std::to_string(err))) return;
    expect(host.overlongMessages() == 0, t, "a message did not fit the host's slot");

    // The look the document describes on top of the default look. The
    // clipboard's text ends at its first NUL byte, as the desktop gives it.
    const std::string seen = pasted.text.substr(0, pasted.text.find('\0'));
    Params want;
    const bool look = seen.size() >= 8 && seen.find("\"params\"") != std::string::npos && paramsFromJson(seen, want);
    if (!look) {
        expect(host.messageShown(), t, "text that is no look showed no message");
        for (int i = 1; i < host.paramCount(); ++i) {
            const PF_ParamType k = host.param(i).param_type;
            if (k == PF_Param_FLOAT_SLIDER || k == PF_Param_CHECKBOX || k == PF_Param_POPUP)
                expect(sameBits(static_cast<float>(host.value(i)), static_cast<float>(before[i - 1])), t,
                       "text that is no look changed a control");
        }
        return;
    }
    expect(!host.messageShown(), t, "a look showed a message: " + host.message());
    const std::vector<Def>& defs = layout();
    for (std::size_t k = 0; k < defs.size(); ++k) {
        const Def& d = defs[k];
        const int i = static_cast<int>(k) + 1;
        if (d.kind == Kind::slider) {
            const Slider& s = kSliders[d.sliderIndex];
            const double v = host.value(i);
            expect(v >= s.min && v <= s.max, t, std::string("control out of range: ") + s.key);
            expect(static_cast<float>(v) == want.*kFields[d.sliderIndex], t, std::string("control differs: ") + s.key);
        }
        if (d.kind == Kind::chainSlot) {
            const double v = host.value(i);
            expect(v >= 1 && v <= 6, t, "chain slot out of range");
        }
        if (d.kind == Kind::lutPosition) expect(host.value(i) >= 1 && host.value(i) <= 3, t, "LUT position out of range");
        if (d.kind == Kind::lutAmount) expect(host.value(i) >= 0 && host.value(i) <= 1, t, "LUT amount out of range");
    }
    inproc::Frame out;
    hostRender(t, host, out);
}

// ------------------------------------------------------------------ render

void checkRenderCase(const Image& src, const Params& params, const Lut* lut, double time) {
    const bool finite = tame(src.px) && (!usable(lut) || tame(lut->data));
    const auto verify = [&](const char* t, const Image& out) {
        if (!expect(out.w == src.w && out.h == src.h, t, "output size differs from the source")) return;
        if (!expect(out.px.size() == src.px.size(), t, "output holds other than w * h pixels")) return;
        for (std::size_t i = 0; i < out.px.size(); ++i) {
            const std::size_t px = i / 4 * 4;
            if (!expect(!finite || i % 4 == 3 || std::isfinite(out.px[i]), t,
                        "value not finite at pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) +
                            ", source " + std::to_string(src.px[px]) + " " + std::to_string(src.px[px + 1]) + " " +
                            std::to_string(src.px[px + 2])))
                return;
            if (i % 4 == 3 && !expect(sameBits(out.px[i], src.px[i]), t, "alpha differs from the source"))
                return;
        }
    };
    Image out;
    out.w = 3;
    out.h = 3;
    out.px.assign(36, std::nanf(""));  // a stale frame must be replaced whole
    render(src, out, params, lut, time);
    verify("render (software)", out);

    Image gpu;
    gpu.w = 1;
    gpu.h = 1;
    gpu.px.assign(4, std::nanf(""));
    std::string err;
    if (!renderMetal(src, gpu, params, lut, time, &err)) return;
    verify("render (GPU)", gpu);

    // The two renderers agree up to the half precision of the GPU's
    // intermediate textures: a step of 2^-11 relative to the values a pass
    // holds, which a look's gains and blurs can spread and scale. Compared
    // where the source and the LUT hold display values, as the parity tests do,
    // and where the grain frame index (Rate × time, plus one) is a
    // whole number a float holds: the GPU takes the index, and the index +
    // 7919 that seeds the clumping, as floats. A time before zero gives an
    // index that wraps round to near 2^32, which a float does not hold.
    const std::uint32_t frame = detail::grainFrame(params, time);
    const bool exactFrame = frame < 16777216u - detail::kClumpSeedOffset;
    if (!exactFrame || !displayRange(src.px) || (usable(lut) && !displayRange(lut->data)) ||
        gpu.px.size() != out.px.size())
        return;
    for (std::size_t i = 0; i < out.px.size(); ++i) {
        const float a = out.px[i], b = gpu.px[i];
        const float bound = kParityAbsolute + kParityRelative * std::fmax(std::fabs(a), std::fabs(b));
        if (!expect(std::fabs(a - b) <= bound, "render (GPU against software)",
                    "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": software " +
                        std::to_string(a) + ", GPU " + std::to_string(b)))
            return;
    }
}

void checkRender(const std::uint8_t* data, std::size_t n) {
    static const bool device = (gpuUseSoftwareDevice(), true);
    (void)device;
    Bytes in(data, n);

    // Sides 0 to 64, three in four of them at most 16: small frames render
    // on the calling thread and let the fuzzer try more looks per second.
    const auto side = [&in] {
        const unsigned b = in.u8();
        return static_cast<std::int32_t>(b < 192 ? b % 17 : b % 65);
    };
    Image src;
    src.w = side();
    src.h = side();

    Params p;
    for (int i = 0; i < kSliderCount; ++i) {
        const Slider& s = kSliders[i];
        const unsigned b = in.u8();
        // Mostly the default; otherwise anywhere in the range, ends included.
        if (b < 64) continue;
        const float f = b >= 250 ? (b & 1 ? 1.0f : 0.0f) : in.unit16();
        p.*kFields[i] = std::fmin(s.max, std::fmax(s.min, s.min + (s.max - s.min) * f));
    }
    const unsigned on = in.u8();
    for (int k = 0; k < kSlotCount; ++k) p.on[static_cast<int>(kMovable[k])] = ((on >> k) & 1) == 0;
    const unsigned shuffle = in.u8();
    for (int k = 0; k < kSlotCount; ++k) {
        // Bit 0 of the byte keeps the default order; otherwise each slot any section, repeats allowed.
        if (shuffle & 1) p.order[k] = kMovable[in.u8() % kSlotCount];
    }
    p.grainSolo = (on & 0x80) != 0;
    p.lutPos = static_cast<std::int32_t>(in.u8() % 3);
    p.lutAmt = static_cast<float>(in.u8()) / 255.0f;
    const double time = static_cast<double>(static_cast<std::int32_t>(in.u32())) / (1.0 + in.u8());

    Lut lut;
    lut.size = static_cast<std::int32_t>(in.u8() % 7);
    if (lut.size >= 1) {
        for (int c = 0; c < 3; ++c) {
            lut.domainMin[c] = (static_cast<float>(in.u8()) - 128.0f) / 64.0f;
            lut.domainMax[c] = lut.domainMin[c] + (1.0f + static_cast<float>(in.u8())) / 64.0f;
        }
        const std::size_t values = 3u * static_cast<std::size_t>(lut.size * lut.size * lut.size);
        lut.data.resize(values);
        for (float& v : lut.data) v = (static_cast<float>(in.u8()) - 64.0f) / 128.0f;
    }

    // Pixels: as a float host frame delivers them, cleaned as the host cleans them.
    src.px.resize(static_cast<std::size_t>(src.w) * src.h * 4);
    for (std::size_t i = 0; i < src.px.size(); ++i) src.px[i] = pixelValue(in.u8());
    scrub(src);
    checkRenderCase(src, p, &lut, time);
}

}  // namespace bwk::fuzz
