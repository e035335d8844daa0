// The software renderer's driver: the input pass, the walk over the six
// section slots, the blur chains, and the output pass. The pixel formulas
// themselves live in sections.h.
#include "engine/render.h"

#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/ctx.h"
#include "engine/detail.h"
#include "engine/grain.h"
#include "engine/sections.h"

namespace bwk {

namespace {

// Runs f(x, y, u, v, lin, aux) for every pixel of in, writing the colour it
// returns to out as (r, g, b, 1). Row by row, gather(y, v, aux) first fills
// up to kAux planes of one float per pixel (plane c of pixel x at
// aux[c * width + x]) with what the pass samples from other buffers; f gets
// aux + x. The formulas then run over the row without a branch or a gather,
// so the loop vectorises.
inline constexpr int kAux = 8;

// Runs body(x) for x in [0, n) as one vector loop. On x86-64 ELF builds it
// is built twice, for AVX2 and for the baseline, and chosen when the program
// loads; vector lanes round as scalars do, so both give the same values.
// clang cannot clone templates, so its builds (the fuzz targets) keep one;
// so do ThreadSanitizer builds, whose runtime is not up yet when the loader
// runs the clone chooser.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define BWK_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BWK_ROW_CLONES
#endif
template <class Body>
BWK_ROW_CLONES void rowLoop(int n, Body body) {
#pragma omp simd
    for (int x = 0; x < n; ++x) body(x);
}

struct NoGather {
    void operator()(int, float, float*) const {}
};

template <class F, class G = NoGather>
void pixelPass(const Buf& in, Buf& out, F f, G gather = {}) {
    out.shape(in.w, in.h);
    const int w = in.w;
    const float fw = static_cast<float>(in.w);
    const float fh = static_cast<float>(in.h);
    parallelRows(in.h, [&](int y) {
        const float v = (static_cast<float>(y) + 0.5f) / fh;
        float* auxRow = nullptr;
        if constexpr (!std::is_same_v<G, NoGather>) {
            auxRow = rowScratch(static_cast<std::size_t>(w) * kAux);
            gather(y, v, auxRow);
        }
        const float* __restrict aux = auxRow;
        const float* __restrict s = in.at(0, y);
        float* __restrict o = out.at(0, y);
        rowLoop(w, [&](int x) __attribute__((always_inline)) {
            const float u = (static_cast<float>(x) + 0.5f) / fw;
            // Without a gather there are no planes: no offset from the null pointer.
            const float* a = nullptr;
            if constexpr (!std::is_same_v<G, NoGather>) a = aux + x;
            const V3 c = f(x, y, u, v, V3{s[4 * x], s[4 * x + 1], s[4 * x + 2]}, a);
            o[4 * x] = c.r;
            o[4 * x + 1] = c.g;
            o[4 * x + 2] = c.b;
            o[4 * x + 3] = 1.0f;
        });
    });
}

// Bilinear samples of channels first .. first + n - 1 of b under every
// pixel of row v of a w-wide frame, into the aux planes from plane at.
void sampleRow(const Buf& b, int w, float v, int first, int n, int at, float* aux) {
    const float fw = static_cast<float>(w);
    for (int x = 0; x < w; ++x) {
        float t[4];
        b.sample((static_cast<float>(x) + 0.5f) / fw, v, t);
        for (int c = 0; c < n; ++c) aux[static_cast<std::size_t>(at + c) * w + x] = t[first + c];
    }
}

std::int32_t quarter(std::int32_t n) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, (static_cast<std::int64_t>(n) + 3) / 4));
}

// Storage of the working buffers, kept between renders: a render borrows a
// whole set from a small process-wide pool and gives it back when it ends, so
// playback does not map and first-touch fresh pages every frame. The pool
// keeps at most kIdleSets sets, whatever the number of threads a host renders
// on, so memory held between frames stays bounded; a render that finds the
// pool empty starts with empty buffers, and one that fails lets its buffers go.
inline constexpr std::size_t kIdleSets = 1;
using BufferSet = std::array<Buf, std::size(kCtxBuffers)>;

class BorrowedBuffers {
public:
    explicit BorrowedBuffers(Ctx& ctx) : ctx_(ctx), failures_(std::uncaught_exceptions()) {
        BufferSet set;
        {
            const std::lock_guard lock(pool().mutex);
            if (!pool().idle.empty()) {
                set = std::move(pool().idle.back());
                pool().idle.pop_back();
            }
        }
        std::size_t i = 0;
        for (Buf Ctx::*m : kCtxBuffers) ctx_.*m = std::move(set[i++]);
    }
    ~BorrowedBuffers() {
        if (std::uncaught_exceptions() > failures_) return;
        BufferSet set;
        std::size_t i = 0;
        for (Buf Ctx::*m : kCtxBuffers) set[i++] = std::exchange(ctx_.*m, Buf{});
        const std::lock_guard lock(pool().mutex);
        // reserve() up front keeps push_back from throwing inside a destructor.
        if (pool().idle.size() < kIdleSets) pool().idle.push_back(std::move(set));
    }
    BorrowedBuffers(const BorrowedBuffers&) = delete;
    BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;

private:
    struct Pool {
        std::mutex mutex;
        std::vector<BufferSet> idle;
        Pool() { idle.reserve(kIdleSets); }
    };
    static Pool& pool() {
        static Pool p;
        return p;
    }
    Ctx& ctx_;
    int failures_;
};

}  // namespace

void Ctx::chain(const Buf& src, int mode, float threshold, float radius, Buf& out) {
    prep.shape(qw, qh);
    const float dx = 1.0f / static_cast<float>(W);
    const float dy = 1.0f / static_cast<float>(H);
    const float fqw = static_cast<float>(qw);
    const float fqh = static_cast<float>(qh);
    // Four samples one full-size pixel diagonally away: for sides that are
    // multiples of 4 they average exactly the 4 x 4 block under the texel.
    parallelRows(qh, [&](int y) {
        const float v = (static_cast<float>(y) + 0.5f) / fqh;
        for (int x = 0; x < qw; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / fqw;
            float s1[4], s2[4], s3[4], s4[4];
            src.sample(u - dx, v - dy, s1);
            src.sample(u + dx, v - dy, s2);
            src.sample(u - dx, v + dy, s3);
            src.sample(u + dx, v + dy, s4);
            const V3 c = {(s1[0] + s2[0] + s3[0] + s4[0]) * 0.25f, (s1[1] + s2[1] + s3[1] + s4[1]) * 0.25f,
                          (s1[2] + s2[2] + s3[2] + s4[2]) * 0.25f};
            prepTexel<FastMath>(c, mode, threshold, prep.at(x, y));
        }
    });
    const float sigma = chainSigma(radius, W);
    blur(prep, blurTmp, true, sigma);
    blur(blurTmp, out, false, sigma);
}

void Ctx::stage(Section s) {
    const Params& p = *params;
    switch (s) {
        case Section::offset: {
            const OffsetConsts k = offsetConsts(p, jit, W, H);
            pixelPass(cur, next,
                      [&](int, int, float u, float v, V3 lin, const float*) __attribute__((always_inline)) { return offsetPixel(cur, u, v, lin, k); });
            break;
        }
        case Section::scatter: {
            const ScatterConsts k = scatterConsts();
            pixelPass(
                cur, next,
                [&](int, int, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
                    return scatterPixel(lin, {a[0], a[W], a[2 * W]}, {a[3 * W], a[4 * W], a[5 * W]}, p, k);
                },
                [&](int, float v, float* aux) {
                    sampleRow(hal, W, v, 0, 3, 0, aux);
                    sampleRow(bloom, W, v, 0, 3, 3, aux);
                });
            break;
        }
        case Section::squash: {
            pixelPass(
                cur, next,
                [&](int, int, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
                    return squashPixel<FastMath>(lin, a[0], p);
                },
                [&](int, float v, float* aux) { sampleRow(local, W, v, 3, 1, 0, aux); });
            break;
        }
        case Section::glue: {
            const GlueConsts k = glueConsts(p);
            pixelPass(cur, next,
                      [&](int, int, float, float, V3 lin, const float*) __attribute__((always_inline)) { return gluePixel<FastMath>(lin, p, k); });
            break;
        }
        case Section::print: {
            const PrintConsts k = printConsts(W, H);
            pixelPass(cur, next, [&](int, int, float u, float v, V3 lin, const float*) __attribute__((always_inline)) {
                return printPixel<FastMath>(lin, u, v, p, k);
            });
            break;
        }
        case Section::grain: {
            // The grain rides on the pixel itself, in display values.
            const float k = 2.5f * p.grainRough;
            const float gritN = k > 0.0f ? detail::gritNorm(k) : 1.0f;
            pixelPass(
                cur, next,
                [&](int x, int y, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
                    const V3 d = toSrgb<FastMath>(lin);
                    const V3 g = grainAt<FastMath>(*this, grainField.at(x, y), a[0], d, d, gritN);
                    return toLin<FastMath>(V3{d.r + g.r, d.g + g.g, d.b + g.b});
                },
                [&](int, float v, float* aux) { sampleRow(clumpField, W, v, 0, 1, 0, aux); });
            break;
        }
        case Section::input:
        case Section::output:
            return;  // fixed ends of the chain, never in a slot
    }
    std::swap(cur, next);
}

void render(const Image& src, Image& out, const Params& params, const Lut* lut, double time) {
    const std::int32_t W = src.w;
    const std::int32_t H = src.h;
    if (W <= 0 || H <= 0) {  // nothing to read and nothing to write
        out.w = std::max(W, 0);
        out.h = std::max(H, 0);
        out.px.clear();
        return;
    }
    const Params& p = params;

    Ctx ctx;
    const BorrowedBuffers borrowed(ctx);
    ctx.params = &params;
    ctx.lut = lut;
    ctx.lutPos = effectiveLutPos(p, lut);
    ctx.W = W;
    ctx.H = H;
    ctx.qw = quarter(W);
    ctx.qh = quarter(H);
    ctx.frame = detail::grainFrame(p, time);
    detail::jitter(p, time, ctx.jit);

    // Input: display values to linear light; nothing later reads the source
    // until the output pass.
    {
        const InputConsts k = inputConsts(p, lut);
        ctx.cur.shape(W, H);
        parallelRows(H, [&](int y) {
            const float* __restrict s = src.px.data() + static_cast<std::size_t>(y) * W * 4;
            float* __restrict o = ctx.cur.at(0, y);
            auto row = [&](const InputConsts& kk) {
                rowLoop(W, [&](int x) __attribute__((always_inline)) {
                    const V3 c = inputPixel<FastMath>({s[4 * x], s[4 * x + 1], s[4 * x + 2]}, kk);
                    o[4 * x] = c.r;
                    o[4 * x + 1] = c.g;
                    o[4 * x + 2] = c.b;
                    o[4 * x + 3] = 1.0f;
                });
            };
            // Without a LUT the row has no branch left and vectorises.
            if (k.lut == nullptr) {
                row(InputConsts{nullptr, k.lutAmt, k.gain});
            } else {
                row(k);
            }
        });
    }

    for (const Section s : p.order) {
        if (!p.isOn(s)) continue;
        switch (s) {
            case Section::grain:
                if (p.grain <= 0.0f) continue;  // no field, no pass
                ctx.renderGrain();
                break;
            case Section::squash:
                ctx.chain(ctx.cur, 0, 0.0f, p.radius, ctx.local);
                break;
            case Section::scatter:
                if (p.halAmt <= 0.0f && p.bloomAmt <= 0.0f) continue;
                ctx.chain(ctx.cur, 1, scatterThreshold(p.halThresh), p.halRadius, ctx.hal);
                ctx.chain(ctx.cur, 1, scatterThreshold(p.bloomThresh), p.bloomRadius, ctx.bloom);
                break;
            default:
                break;
        }
        ctx.stage(s);
    }

    const bool grainOnly = p.isOn(Section::grain) && p.grainSolo;
    if (grainOnly && !ctx.grainReady) ctx.renderGrain();  // the view shows grain even at amount 0

    // Output: back to display values, the LUT after the look, the mix against
    // the source; alpha passes through. Written to a fresh frame when the
    // caller hands the source in as the output too.
    Image aliased;
    Image& dst = &out == &src ? aliased : out;
    dst.w = W;
    dst.h = H;
    dst.px.resize(static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 4);  // every value written below
    const OutputConsts k = outputConsts(p, lut);
    const float fw = static_cast<float>(W);
    const float fh = static_cast<float>(H);
    if (!grainOnly && k.lutBefore == nullptr && k.lutAfter == nullptr) {
        // No LUT and no grain view: rows without branches.
        const float mix = k.mix;
        parallelRows(H, [&](int y) {
            const float* __restrict s = src.px.data() + static_cast<std::size_t>(y) * W * 4;
            const float* __restrict c = ctx.cur.at(0, y);
            float* __restrict o = dst.px.data() + static_cast<std::size_t>(y) * W * 4;
            rowLoop(W, [&](int x) __attribute__((always_inline)) {
                const float sr = s[4 * x], sg = s[4 * x + 1], sb = s[4 * x + 2], sa = s[4 * x + 3];
                const V3 d = toSrgb<FastMath>(V3{c[4 * x], c[4 * x + 1], c[4 * x + 2]});
                const V3 look = outputMix(d, V3{sr, sg, sb}, mix);
                // Fully transparent: as it came in.
                o[4 * x] = sa <= 0.0f ? sr : look.r;
                o[4 * x + 1] = sa <= 0.0f ? sg : look.g;
                o[4 * x + 2] = sa <= 0.0f ? sb : look.b;
                o[4 * x + 3] = sa;
            });
        });
        if (&dst != &out) out = std::move(dst);
        return;
    }
    parallelRows(H, [&](int y) {
        const float v = (static_cast<float>(y) + 0.5f) / fh;
        const float* s = src.px.data() + static_cast<std::size_t>(y) * W * 4;
        const float* c = ctx.cur.at(0, y);
        float* o = dst.px.data() + static_cast<std::size_t>(y) * W * 4;
        for (int x = 0; x < W; ++x, s += 4, c += 4, o += 4) {
            const V3 source = {s[0], s[1], s[2]};
            const V3 d = toSrgb<FastMath>(V3{c[0], c[1], c[2]});
            V3 col;
            if (grainOnly) {
                const float u = (static_cast<float>(x) + 0.5f) / fw;
                col = grainView(ctx.grainDelta(u, v, x, y, d, {0.5f, 0.5f, 0.5f}));
            } else {
                col = outputPixel(d, outputDry(source, k), k);
            }
            if (s[3] <= 0.0f) col = source;  // fully transparent: as it came in
            o[0] = col.r;
            o[1] = col.g;
            o[2] = col.b;
            o[3] = s[3];
        }
    });
    if (&dst != &out) out = std::move(dst);
}

}  // namespace bwk
