#include "host/render_command.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/image.h"
#include "engine/render.h"
#include "gpu/metal_render.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "host/suite.h"

namespace bwk {
namespace {

// ------------------------------------------------------------- pixel rules

// Below 0 gives 0, otherwise the smaller of the value and 1; a value that is
// not a number gives 0, so it never reaches an integer conversion.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// v is from 0 to full; nearest integer, halves away from zero. The sum is
// exact in double precision, so truncation is the rounding.
inline std::uint32_t roundScaled(float v, float full) {
    return static_cast<std::uint32_t>(static_cast<double>(clamp01(v) * full) + 0.5);
}

constexpr float kInv16 = 1.0f / 32768.0f;

// Where R, G, B, A sit within a host pixel.
struct Order {
    int r, g, b, a;
};
constexpr Order kArgb{1, 2, 3, 0};
constexpr Order kBgra{2, 1, 0, 3};

// One host row into one frame row, and back. Each channel is converted by
// its own plain rule; the loops carry no dependency between pixels, so the
// compiler handles several pixels per step.
void in8(const std::uint8_t* src, float* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = static_cast<float>(src[o.r]) / 255.0f;
        dst[1] = static_cast<float>(src[o.g]) / 255.0f;
        dst[2] = static_cast<float>(src[o.b]) / 255.0f;
        dst[3] = static_cast<float>(src[o.a]) / 255.0f;
    }
}

void in16(const std::uint16_t* src, float* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = static_cast<float>(src[o.r]) * kInv16;
        dst[1] = static_cast<float>(src[o.g]) * kInv16;
        dst[2] = static_cast<float>(src[o.b]) * kInv16;
        dst[3] = static_cast<float>(src[o.a]) * kInv16;
    }
}

void inF(const float* src, float* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = src[o.r];
        dst[1] = src[o.g];
        dst[2] = src[o.b];
        dst[3] = src[o.a];
    }
}

void out8(const float* src, std::uint8_t* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[o.r] = static_cast<std::uint8_t>(roundScaled(src[0], 255.0f));
        dst[o.g] = static_cast<std::uint8_t>(roundScaled(src[1], 255.0f));
        dst[o.b] = static_cast<std::uint8_t>(roundScaled(src[2], 255.0f));
        dst[o.a] = static_cast<std::uint8_t>(roundScaled(src[3], 255.0f));
    }
}

void out16(const float* src, std::uint16_t* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[o.r] = static_cast<std::uint16_t>(roundScaled(src[0], 32768.0f));
        dst[o.g] = static_cast<std::uint16_t>(roundScaled(src[1], 32768.0f));
        dst[o.b] = static_cast<std::uint16_t>(roundScaled(src[2], 32768.0f));
        dst[o.a] = static_cast<std::uint16_t>(roundScaled(src[3], 32768.0f));
    }
}

void outF(const float* src, float* dst, int w, Order o) {
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[o.r] = src[0];
        dst[o.g] = src[1];
        dst[o.b] = src[2];
        dst[o.a] = src[3];
    }
}

// Start of host row y of a world.
inline unsigned char* hostRow(const PF_LayerDef& world, int y) {
    return static_cast<unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(y) * world.rowbytes;
}

// ------------------------------------------------------------- the command

PixelMode pixelMode(const PF_InData* in_data, PF_OutData* out_data, PF_LayerDef* output) {
    if (static_cast<A_u_long>(in_data->appl_id) != PF_APPL_ID_PREMIERE)
        return (output->world_flags & PF_WorldFlag_DEEP) ? PixelMode::ae16 : PixelMode::ae8;
    PrPixelFormat format = PrPixelFormat_BGRA_4444_8u;  // a call that writes nothing means 8-bit
    {
        const PixelFormatSuite suite(in_data, out_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
        suite->GetPixelFormat(output, &format);
    }
    if (format == PrPixelFormat_BGRA_4444_32f) return PixelMode::prFloat;
    if (format == PrPixelFormat_BGRA_4444_8u) return PixelMode::pr8;
    throw Abandon{PF_Err_UNRECOGNIZED_PARAM_TYPE};
}

// The input layer as a frame, row 0 at the bottom.
Image inputFrame(const PF_LayerDef& layer, PixelMode mode) {
    Image img;
    if (layer.width <= 0 || layer.height <= 0) return img;
    img.w = layer.width;
    img.h = layer.height;
    img.px.assign(static_cast<std::size_t>(img.w) * img.h * 4, 0.0f);
    for (int y = 0; y < img.h; ++y) {
        const unsigned char* src = hostRow(layer, y);
        float* dst = img.px.data() + static_cast<std::size_t>(img.h - 1 - y) * img.w * 4;
        switch (mode) {
            case PixelMode::ae8: in8(src, dst, img.w, kArgb); break;
            case PixelMode::ae16: in16(reinterpret_cast<const std::uint16_t*>(src), dst, img.w, kArgb); break;
            case PixelMode::pr8: in8(src, dst, img.w, kBgra); break;
            case PixelMode::prFloat: inF(reinterpret_cast<const float*>(src), dst, img.w, kBgra); break;
        }
    }
    if (mode == PixelMode::prFloat) scrub(img);
    return img;
}

void writeOutput(const Image& img, PF_LayerDef& world, PixelMode mode) {
    const int w = std::min(img.w, world.width);
    const int h = std::min(img.h, world.height);
    if (w <= 0 || h <= 0) return;
    for (int y = 0; y < h; ++y) {
        const float* src = img.px.data() + static_cast<std::size_t>(img.h - 1 - y) * img.w * 4;
        unsigned char* dst = hostRow(world, y);
        switch (mode) {
            case PixelMode::ae8: out8(src, dst, w, kArgb); break;
            case PixelMode::ae16: out16(src, reinterpret_cast<std::uint16_t*>(dst), w, kArgb); break;
            case PixelMode::pr8: out8(src, dst, w, kBgra); break;
            case PixelMode::prFloat: outF(src, reinterpret_cast<float*>(dst), w, kBgra); break;
        }
    }
}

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
        const int s = std::clamp<PF_ParamValue>(choice[k], 1, kSlotCount);
        if (taken[s]) continue;
        taken[s] = true;
        order[n++] = static_cast<Section>(s);
    }
    for (int s = 1; s <= kSlotCount; ++s)
        if (!taken[s]) order[n++] = static_cast<Section>(s);
}

Params paramsFromControls(PF_ParamDef* const params[], bool& useGpu) {
    Params p;
    useGpu = true;
    PF_ParamValue chain[kSlotCount];
    for (int k = 0; k < kSlotCount; ++k) chain[k] = static_cast<PF_ParamValue>(p.order[k]);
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
                else if (d.section >= 1 && d.section <= kSlotCount)
                    p.on[d.section] = v.u.bd.value != 0;
                break;
            case Kind::chainSlot:
                chain[d.slot] = v.u.pd.value;
                break;
            case Kind::lutPosition:
                p.lutPos = std::clamp<PF_ParamValue>(v.u.pd.value, 1, 3) - 1;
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
    const PixelMode mode = pixelMode(in_data, out_data, output);

    bool useGpu = true;
    const Params look = paramsFromControls(params, useGpu);

    Lut lut;
    bool haveLut = false;
    if (look.lutPos != 0) {
        const HandleSuite hs = handleSuite(in_data, out_data);
        haveLut = readStoredLut(*hs, params[indexOf(id::lutData)]->u.arb_d.value, lut);
    }
    const Lut* lutP = haveLut ? &lut : nullptr;

    const double t =
        in_data->time_scale == 0 ? 0.0 : static_cast<double>(in_data->current_time) / static_cast<double>(in_data->time_scale);

    Image out;
    pixelWork([&] {
        const Image in = inputFrame(params[0]->u.ld, mode);
        // A GPU failure is not reported: the software renderer takes the frame.
        if (!useGpu || !renderMetal(in, out, look, lutP, t, nullptr)) render(in, out, look, lutP, t);
    });
    writeOutput(out, *output, mode);
    return PF_Err_NONE;
}

}  // namespace bwk
