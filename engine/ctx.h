// The context of one software render: buffers and per-frame values.
#pragma once

#include <cstdint>

#include "engine/buf.h"
#include "engine/grain.h"
#include "engine/look.h"

namespace bwk {

// One blur chain: the quarter-size texels of mode 0 (the local level) or 1
// (the light above threshold), blurred with the spread radius, into out.
// With wide, the out rows are also kept widened to the frame's width for
// the passes that sample them (widenRow): channels first .. first + count - 1.
struct ChainJob {
    int mode;
    float threshold;
    float radius;
    Buf* out;
    Buf* wide = nullptr;
    int first = 0, count = 0;
};

struct Ctx {
    const Params* params = nullptr;
    const Lut* lut = nullptr;
    std::int32_t lutPos = kLutOff;  // effective: off unless the LUT is usable
    std::int32_t W = 0, H = 0;
    std::int32_t qw = 1, qh = 1;
    Buf cur, next;
    Buf prep, blurTmp;
    Buf hal, bloom, local;
    // grainTmp: the grain noise blurred along its rows; grainField: those
    // rows blurred down as well (renderGrain only: a render makes each row
    // of it where it is used, grainRow).
    Buf grainField, grainTmp;
    GrainTaps grainDownTaps;
    Buf clumpField;
    // The quarter-size buffers above widened to the frame's width, row by
    // row, in the channels their passes sample (widenRow).
    Buf halWide, bloomWide, localWide, clumpWide;
    // The source after the LUT placed before the look, as the input pass
    // makes it, for the dry side of the output's mix (LUT position 1 only).
    Buf dry;
    float gNorm[3] = {1.0f, 1.0f, 1.0f};
    float clumpNorm = 1.0f;
    bool grainReady = false;
    // The rows of grainTmp prepareGrain makes: all of them unless only the
    // last pass, over fewer rows, reads the grain.
    std::int32_t grainFirst = 0, grainLast = 1 << 30;
    std::uint32_t frame = 1;
    float jit[6] = {0, 0, 0, 0, 0, 0};

    // Runs n sections in one pass over the frame, from cur to cur: the
    // first may sample anywhere in cur, the others read their pixel alone.
    void stages(const Section* run, int n);
    void chain(const Buf& src, int mode, float threshold, float radius, Buf& out);
    // One or two chains from the same source, built side by side.
    void chains(const Buf& src, const ChainJob* jobs, int n);

    // Film grain: prepareGrain builds grainTmp and clumpField for this frame,
    // after which grainRow(y, d) writes row y of the grain field (W RGBA
    // pixels) to d; renderGrain builds the whole grainField as well.
    void prepareGrain();
    void grainRow(int y, float* d) const;
    void renderGrain();
    // Grain offset in display values for pixel (x, y) at (u, v); d is the
    // pixel's display colour, base the value the grain rides on.
    V3 grainDelta(float u, float v, int x, int y, V3 d, V3 base) const;
};

// Every working buffer of a Ctx, the list the renders walk to keep their
// storage from one frame to the next.
inline constexpr Buf Ctx::*kCtxBuffers[] = {&Ctx::cur,        &Ctx::next,      &Ctx::prep,      &Ctx::blurTmp,
                                            &Ctx::hal,        &Ctx::bloom,     &Ctx::local,     &Ctx::grainField,
                                            &Ctx::grainTmp,   &Ctx::clumpField, &Ctx::halWide,  &Ctx::bloomWide,
                                            &Ctx::localWide,  &Ctx::clumpWide, &Ctx::dry};

}  // namespace bwk
