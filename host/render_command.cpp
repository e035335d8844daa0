#include "host/render_command.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/buf.h"
#include "engine/image.h"
#include "engine/render.h"
#include "gpu/metal_render.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "host/read_look.h"
#include "host/suite.h"

namespace bwk {
namespace {

// ------------------------------------------------------------- pixel rules

// Below 0 gives 0, otherwise the smaller of the value and 1; a value that is
// not a number gives 0, so it never reaches an integer conversion.
inline float clamp01(float v) {
    const float lo = v > 0.0f ? v : 0.0f;  // NaN fails the test and becomes 0
    return lo < 1.0f ? lo : 1.0f;
}

// The clamped value scaled to 0..full, to the nearest integer with halves
// away from zero. y - trunc(y) is exact, so the comparison with one half is.
inline std::int32_t roundScaled(float v, float full) {
    const float y = clamp01(v) * full;
    const std::int32_t r = static_cast<std::int32_t>(y);
    return r + static_cast<std::int32_t>(y - static_cast<float>(r) >= 0.5f);
}

constexpr float kInv16 = 1.0f / 32768.0f;

// One host row into one frame row, and back. R, G, B and A sit at the
// compile-time positions of the layout within each host pixel, so each loop
// is a fixed shuffle plus one plain rule per channel, which the compiler
// runs over several pixels per step; no pixel depends on another.
template <int R, int G, int B, int A>
void in8(const std::uint8_t* __restrict src, float* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + 0] = static_cast<float>(src[4 * x + R]) / 255.0f;
        dst[4 * x + 1] = static_cast<float>(src[4 * x + G]) / 255.0f;
        dst[4 * x + 2] = static_cast<float>(src[4 * x + B]) / 255.0f;
        dst[4 * x + 3] = static_cast<float>(src[4 * x + A]) / 255.0f;
    }
}

template <int R, int G, int B, int A>
void in16(const std::uint16_t* __restrict src, float* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + 0] = static_cast<float>(src[4 * x + R]) * kInv16;
        dst[4 * x + 1] = static_cast<float>(src[4 * x + G]) * kInv16;
        dst[4 * x + 2] = static_cast<float>(src[4 * x + B]) * kInv16;
        dst[4 * x + 3] = static_cast<float>(src[4 * x + A]) * kInv16;
    }
}

// Float layouts bring what they hold: a value that is not finite comes in as 0.
template <int R, int G, int B, int A>
void inF(const float* __restrict src, float* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + 0] = finiteOrZero(src[4 * x + R]);
        dst[4 * x + 1] = finiteOrZero(src[4 * x + G]);
        dst[4 * x + 2] = finiteOrZero(src[4 * x + B]);
        dst[4 * x + 3] = finiteOrZero(src[4 * x + A]);
    }
}

template <int R, int G, int B, int A>
void out8(const float* __restrict src, std::uint8_t* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + R] = static_cast<std::uint8_t>(roundScaled(src[4 * x + 0], 255.0f));
        dst[4 * x + G] = static_cast<std::uint8_t>(roundScaled(src[4 * x + 1], 255.0f));
        dst[4 * x + B] = static_cast<std::uint8_t>(roundScaled(src[4 * x + 2], 255.0f));
        dst[4 * x + A] = static_cast<std::uint8_t>(roundScaled(src[4 * x + 3], 255.0f));
    }
}

template <int R, int G, int B, int A>
void out16(const float* __restrict src, std::uint16_t* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + R] = static_cast<std::uint16_t>(roundScaled(src[4 * x + 0], 32768.0f));
        dst[4 * x + G] = static_cast<std::uint16_t>(roundScaled(src[4 * x + 1], 32768.0f));
        dst[4 * x + B] = static_cast<std::uint16_t>(roundScaled(src[4 * x + 2], 32768.0f));
        dst[4 * x + A] = static_cast<std::uint16_t>(roundScaled(src[4 * x + 3], 32768.0f));
    }
}

// Finite values far outside any picture's range (a float frame holding 1e9,
// a LUT entry of 1e23) overflow the looks' powers and sums; the float layout
// would hand the resulting NaN and infinities to the host, which spreads them
// through its composite. They leave as 0, like those that come in.
template <int R, int G, int B, int A>
void outF(const float* __restrict src, float* __restrict dst, int w) {
    for (int x = 0; x < w; ++x) {
        dst[4 * x + R] = finiteOrZero(src[4 * x + 0]);
        dst[4 * x + G] = finiteOrZero(src[4 * x + 1]);
        dst[4 * x + B] = finiteOrZero(src[4 * x + 2]);
        dst[4 * x + A] = finiteOrZero(src[4 * x + 3]);
    }
}

// Positions of R, G, B, A in a host pixel: A, R, G, B in After Effects,
// B, G, R, A in Premiere.
#define BWK_ARGB 1, 2, 3, 0
#define BWK_BGRA 2, 1, 0, 3

// Start of host row y of a world.
inline unsigned char* hostRow(const PF_LayerDef& world, int y) {
    return static_cast<unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(y) * world.rowbytes;
}

// ------------------------------------------------------------- the command

PixelLayout pixelLayout(const PF_InData* in_data, PF_OutData* out_data, PF_LayerDef* output) {
    if (static_cast<A_u_long>(in_data->appl_id) != PF_APPL_ID_PREMIERE)
        return (output->world_flags & PF_WorldFlag_DEEP) ? PixelLayout::ae16 : PixelLayout::ae8;
    PrPixelFormat format = PrPixelFormat_BGRA_4444_8u;  // a call that writes nothing means 8-bit
    {
        const PixelFormatSuite suite(in_data, out_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
        suite->GetPixelFormat(output, &format);
    }
    if (format == PrPixelFormat_BGRA_4444_32f) return PixelLayout::prFloat;
    if (format == PrPixelFormat_BGRA_4444_8u) return PixelLayout::pr8;
    throw Abandon{PF_Err_UNRECOGNIZED_PARAM_TYPE};
}

// The input layer as a frame, row 0 at the bottom, into `img` (its memory
// reused from the last frame when the size is the same); rows on every core.
void inputFrame(const PF_LayerDef& layer, PixelLayout mode, Image& img) {
    img.w = std::max<int>(layer.width, 0);
    img.h = std::max<int>(layer.height, 0);
    if (img.w == 0 || img.h == 0) {
        img.w = img.h = 0;
        img.px.clear();
        return;
    }
    img.px.resize(static_cast<std::size_t>(img.w) * img.h * 4);  // every value written below
    parallelRows(img.h, [&](int y) {
        const unsigned char* src = hostRow(layer, y);
        float* dst = img.px.data() + static_cast<std::size_t>(img.h - 1 - y) * img.w * 4;
        switch (mode) {
            case PixelLayout::ae8: in8<BWK_ARGB>(src, dst, img.w); break;
            case PixelLayout::ae16: in16<BWK_ARGB>(reinterpret_cast<const std::uint16_t*>(src), dst, img.w); break;
            case PixelLayout::pr8: in8<BWK_BGRA>(src, dst, img.w); break;
            case PixelLayout::prFloat: inF<BWK_BGRA>(reinterpret_cast<const float*>(src), dst, img.w); break;
        }
    });
}

// The part of a w x h output the host asked for (all of it when it asked
// for nothing), cut to the world.
PF_LRect wantedPart(const PF_LRect& hint, int w, int h) {
    if (hint.right <= hint.left || hint.bottom <= hint.top) return PF_LRect{0, 0, w, h};
    PF_LRect r;
    r.left = std::clamp<A_long>(hint.left, 0, w);
    r.top = std::clamp<A_long>(hint.top, 0, h);
    r.right = std::clamp<A_long>(hint.right, r.left, w);
    r.bottom = std::clamp<A_long>(hint.bottom, r.top, h);
    return r;
}

// The rectangle `part` of the frame into the world; the rest of it untouched.
void writeOutput(const Image& img, PF_LayerDef& world, PixelLayout mode, const PF_LRect& part) {
    const int x0 = std::max<int>(part.left, 0), y0 = std::max<int>(part.top, 0);
    const int w = std::min({img.w, static_cast<int>(world.width), static_cast<int>(part.right)}) - x0;
    const int h = std::min({img.h, static_cast<int>(world.height), static_cast<int>(part.bottom)}) - y0;
    if (w <= 0 || h <= 0) return;
    parallelRows(h, [&](int i) {
        const int y = y0 + i;
        const float* src = img.px.data() + (static_cast<std::size_t>(img.h - 1 - y) * img.w + x0) * 4;
        unsigned char* dst = hostRow(world, y);
        switch (mode) {
            case PixelLayout::ae8: out8<BWK_ARGB>(src, dst + x0 * 4, w); break;
            case PixelLayout::ae16: out16<BWK_ARGB>(src, reinterpret_cast<std::uint16_t*>(dst) + x0 * 4, w); break;
            case PixelLayout::pr8: out8<BWK_BGRA>(src, dst + x0 * 4, w); break;
            case PixelLayout::prFloat: outF<BWK_BGRA>(src, reinterpret_cast<float*>(dst) + x0 * 4, w); break;
        }
    });
}

// Float frames kept between renders. A host renders frame after frame of
// one size, and a fresh frame (33 MB at 1920 x 1080, past the allocator's
// largest reuse size) is mapped, faulted in and zero-filled anew every time;
// a kept frame of the same size is resized for nothing. A few idle frames
// wait here for the next render on any thread. It is a plain static, not a
// thread_local: it goes when the module is unloaded or the process ends.
class FramePool {
public:
    // An idle frame that holds `values` without growing (the smallest such),
    // else a fresh empty one. Its width and height are 0, its values stale.
    Image take(std::size_t values) {
        const std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->px.capacity() >= values && (best == idle_.end() || it->px.capacity() < best->px.capacity()))
                best = it;
        Image img;
        if (best != idle_.end()) {
            img = std::move(*best);
            idle_.erase(best);
        }
        img.w = img.h = 0;
        return img;
    }
    // Never throws: the list's room is reserved up front.
    void give(Image&& img) noexcept {
        if (img.px.capacity() == 0) return;
        const std::lock_guard lock(mutex_);
        if (idle_.size() < kIdle) idle_.push_back(std::move(img));
    }
    FramePool() { idle_.reserve(kIdle); }

private:
    static constexpr std::size_t kIdle = 4;  // two renders at once keep theirs
    std::mutex mutex_;
    std::vector<Image> idle_;
};

FramePool& framePool() {
    static FramePool pool;
    return pool;
}

// A frame from the pool, handed back when the render is done with it.
struct PooledFrame {
    Image img;
    explicit PooledFrame(std::size_t values) : img(framePool().take(values)) {}
    ~PooledFrame() { framePool().give(std::move(img)); }
    PooledFrame(const PooledFrame&) = delete;
    PooledFrame& operator=(const PooledFrame&) = delete;
};

// The render's own boundary around the pixel work: running out of memory
// there ends the frame with PF_Err_OUT_OF_MEMORY, anything else with
// PF_Err_INTERNAL_STRUCT_DAMAGED.
template <class F>
void pixelWork(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        throw Abandon{PF_Err_OUT_OF_MEMORY};
    } catch (const Abandon&) {
        throw;
    } catch (...) {
        throw Abandon{PF_Err_INTERNAL_STRUCT_DAMAGED};
    }
}

}  // namespace

void chainOrder(const PF_ParamValue choice[kSlotCount], Section order[kSlotCount]) {
    bool taken[kSlotCount + 1] = {};
    int n = 0;
    for (int k = 0; k < kSlotCount; ++k) {
        const int c = std::clamp<PF_ParamValue>(choice[k], 1, kSlotCount);
        if (taken[c]) continue;
        taken[c] = true;
        order[n++] = kMovable[c - 1];
    }
    for (int c = 1; c <= kSlotCount; ++c)
        if (!taken[c]) order[n++] = kMovable[c - 1];
}

Params paramsFromControls(PF_ParamDef* const params[], bool& useGpu) {
    Params p;
    useGpu = true;
    PF_ParamValue chain[kSlotCount];
    for (int k = 0; k < kSlotCount; ++k) chain[k] = slotChoice(p.order[k]);
    const std::vector<Def>& L = layout();
    for (std::size_t k = 0; k < L.size(); ++k) {
        const Def& d = L[k];
        const PF_ParamDef& v = *params[k + 1];
        switch (d.kind) {
            case Kind::slider:
                p.*kFields[d.sliderIndex] = static_cast<float>(v.u.fs_d.value);
                break;
            case Kind::checkbox:
                if (d.id == id::grainOnly)
                    p.grainSolo = v.u.bd.value != 0;
                else if (d.id == id::useGpu)
                    useGpu = v.u.bd.value != 0;
                else if (isMovable(static_cast<Section>(d.section)))
                    p.on[d.section] = v.u.bd.value != 0;
                break;
            case Kind::chainSlot:
                chain[d.slot] = v.u.pd.value;
                break;
            case Kind::lutPosition:
                p.lutPos = lutPosOfPopup(v.u.pd.value);
                break;
            case Kind::lutAmount:
                p.lutAmt = static_cast<float>(v.u.fs_d.value);
                break;
            default:
                break;
        }
    }
    chainOrder(chain, p.order);
    return p;
}

PF_Err renderCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    const PixelLayout mode = pixelLayout(in_data, out_data, output);

    bool useGpu = true;
    const Params look = paramsFromControls(params, useGpu);

    Lut lut;
    bool haveLut = false;
    if (look.lutPos != kLutOff) {
        const HandleSuite hs = handleSuite(in_data, out_data);
        haveLut = readStoredLut(*hs, params[indexOf(id::lutData)]->u.arb_d.value, lut);
    }
    const Lut* lutP = haveLut ? &lut : nullptr;

    const double t =
        in_data->time_scale == 0 ? 0.0 : static_cast<double>(in_data->current_time) / static_cast<double>(in_data->time_scale);

    const PF_LayerDef& layer = params[0]->u.ld;
    const std::size_t values = static_cast<std::size_t>(std::max<int>(layer.width, 0)) *
                               static_cast<std::size_t>(std::max<int>(layer.height, 0)) * 4;
    PooledFrame inFrame(values), outFrame(values);
    const PF_LRect part = wantedPart(in_data->extent_hint, std::max<int>(layer.width, 0), std::max<int>(layer.height, 0));
    Image& in = inFrame.img;
    Image& out = outFrame.img;  // empty (0 x 0) for the renderer to size and fill
    pixelWork([&] {
        inputFrame(layer, mode, in);
        // A GPU failure is not reported: the software renderer takes the frame.
        // Only the part the host wants goes through the last pass (rows of
        // the frame run from the bottom).
        if (!useGpu || !renderMetal(in, out, look, lutP, t, nullptr))
            renderPart(in, out, look, lutP, t, FramePart{in.h - part.bottom, in.h - part.top, part.left, part.right});
    });
    writeOutput(out, *output, mode, part);
    return PF_Err_NONE;
}

}  // namespace bwk

extern "C" PF_Err bwkReadLook(PF_ParamDef* const params[], const void* lutRecord, std::size_t lutBytes,
                              bwk::Params* look, bwk::Lut* lut) {
    using namespace bwk;
    try {
        // The same boundary as a render's: out of memory or anything else, as a result code.
        pixelWork([&] {
            bool useGpu = true;
            const Params p = paramsFromControls(params, useGpu);
            Lut stored;
            if (p.lutPos != kLutOff) readLutRecord(lutRecord, lutBytes, stored);  // an unusable record leaves it empty
            *look = p;
            *lut = std::move(stored);
        });
        return PF_Err_NONE;
    } catch (const Abandon& a) {
        return a.code;
    }
}
