// The software renderer's driver: the input pass, the walk over the six
// section slots, the blur chains, and the output pass. The pixel formulas
// themselves live in sections.h.
#include "engine/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/ctx.h"
#include "engine/detail.h"
#include "engine/grain.h"
#include "engine/rowloop.h"
#include "engine/sections.h"

namespace bwk {

namespace {

// One section's pass over one row: (y, v, x0, x1, in, out, aux) reads
// columns [x0, x1) of row y (at height v) of the pass's input from in and
// writes them to out, both RGBA rows of the frame's width; aux is scratch
// for kAux planes of one float a pixel, followed, in passes that read the
// grain, by row y of the grain field (W RGBA pixels, Ctx::grainRow), made
// once for all the kernels of the row.
using RowKernel = std::function<void(int, float, int, int, const float*, float*, float*)>;
inline constexpr int kAux = 8;

// The grain field's pixel x in a row's scratch, from a = aux + x as the
// formulas of rowKernel get it.
[[gnu::always_inline]] inline const float* grainOf(const float* a, int x, int w) {
    return a + static_cast<std::size_t>(kAux) * w + 3 * x;
}

struct NoGather {
    void operator()(int, float, float*) const {}
};

// The row kernel that runs f(x, y, u, v, lin, aux) for the pixels of a
// w-wide row it is asked for, writing the colour it returns as (r, g, b, 1).
// gather(y, v, aux) first fills up to kAux planes (plane c of pixel x at
// aux[c * w + x]) with what the pass samples from other buffers; f gets
// aux + x. The formulas then run over the row without a branch or a gather,
// so the loop vectorises. f and gather are kept by value.
template <class F, class G = NoGather>
RowKernel rowKernel(int w, F f, G gather = {}) {
    return [w, f, gather](int y, float v, int x0, int x1, const float* in, float* out, float* auxRow) {
        if constexpr (!std::is_same_v<G, NoGather>)
            gather(y, v, auxRow);
        else
            (void)gather;  // an empty NoGather: captured only to keep one lambda
        const float fw = static_cast<float>(w);
        const float* __restrict aux = auxRow;
        const float* __restrict s = in;
        float* __restrict o = out;
        rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
            const int x = x0 + i;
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
    };
}

// Bilinear samples of channels first .. first + n - 1 of b under every
// pixel of row v, into the aux planes from plane at; cols: the column taps of
// the row's pixels in b (columnTaps), w of them.
void sampleRow(const Buf& b, const std::vector<Tap>& cols, float v, int first, int n, int at, float* aux) {
    const int w = static_cast<int>(cols.size());
    const Tap row = tapAt(v, b.h);
    const float* ra = b.at(0, row.a);
    const float* rb = b.at(0, row.b);
    const Tap* __restrict t = cols.data();
    for (int c = 0; c < n; ++c) {
        float* __restrict plane = aux + static_cast<std::size_t>(at + c) * w;
        const int ch = first + c;
        rowLoop(w, [&](int x) __attribute__((always_inline)) { plane[x] = bilinearAt(ra, rb, t[x], row.f, ch); });
    }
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
    const ChainJob job{mode, threshold, radius, &out};
    chains(src, &job, 1);
}

void Ctx::chains(const Buf& src, const ChainJob* jobs, int n) {
    // Two passes for all the chains together, each over the quarter-size
    // rows of every chain: the first makes each texel row and blurs it along
    // itself in the same step, the second blurs down the columns. A chain's
    // own row between the two steps lives in the worker's scratch; the rows
    // blurred along themselves wait in blurTmp (first chain) and prep
    // (second).
    Buf* across[2] = {&blurTmp, &prep};
    if (n < 1 || n > 2) return;
    const float dx = 1.0f / static_cast<float>(W);
    const float dy = 1.0f / static_cast<float>(H);
    const float fqh = static_cast<float>(qh);
    // Four samples one full-size pixel diagonally away: for sides that are
    // multiples of 4 they average exactly the 4 x 4 block under the texel.
    // The columns they read are the same on every row.
    const std::vector<Tap> left = columnTaps(qw, src.w, [dx](float u) { return u - dx; });
    const std::vector<Tap> right = columnTaps(qw, src.w, [dx](float u) { return u + dx; });
    BlurTaps taps[2];
    std::vector<Tap> wideCols;
    for (int j = 0; j < n; ++j) {
        taps[j] = blurTaps(chainSigma(jobs[j].radius, W));
        across[j]->shape(qw, qh);
        jobs[j].out->shape(qw, qh);
        if (jobs[j].wide != nullptr) {
            shapeWide(*jobs[j].wide, W, qh, jobs[j].count);
            if (wideCols.empty()) wideCols = columnTaps(W, qw);
        }
    }
    parallelRows(n * qh, [&](int i) {
        const int j = i / qh, y = i % qh;
        const ChainJob& job = jobs[j];
        const float v = (static_cast<float>(y) + 0.5f) / fqh;
        const Tap below = tapAt(v - dy, src.h);
        const Tap above = tapAt(v + dy, src.h);
        const float* b0 = src.at(0, below.a);
        const float* b1 = src.at(0, below.b);
        const float* a0 = src.at(0, above.a);
        const float* a1 = src.at(0, above.b);
        const Tap* __restrict lt = left.data();
        const Tap* __restrict rt = right.data();
        float* pad = rowScratch(taps[j].padTexels(qw) * 4);
        float* __restrict o = taps[j].rowIn(pad);
        // One vector loop per mode, the mode a constant inside it.
        auto row = [&](auto rowMode) {
            rowLoop(qw, [&](int x) __attribute__((always_inline)) {
                float c[3];
                for (int ch = 0; ch < 3; ++ch) {
                    const float s1 = bilinearAt(b0, b1, lt[x], below.f, ch);
                    const float s2 = bilinearAt(b0, b1, rt[x], below.f, ch);
                    const float s3 = bilinearAt(a0, a1, lt[x], above.f, ch);
                    const float s4 = bilinearAt(a0, a1, rt[x], above.f, ch);
                    c[ch] = (s1 + s2 + s3 + s4) * 0.25f;
                }
                prepTexel<FastMath>({c[0], c[1], c[2]}, decltype(rowMode)::value, job.threshold, o + 4 * x);
            });
        };
        if (job.mode == 0) {
            row(std::integral_constant<int, 0>{});
        } else {
            row(std::integral_constant<int, 1>{});
        }
        blurAcross(taps[j], pad, qw, across[j]->at(0, y));
    });
    parallelRows(n * qh, [&](int i) {
        const int j = i / qh, y = i % qh;
        const ChainJob& job = jobs[j];
        blurDown(taps[j], *across[j], y, job.out->at(0, y));
        if (job.wide != nullptr) widenRow(*job.out, wideCols, job.first, job.count, y, *job.wide);
    });
}

namespace {

// f(in, out) with the two flags as compile-time constants, so that each of
// the four combinations is a row loop of its own.
template <class F>
RowKernel withFlags(bool in, bool out, F f) {
    using T = std::true_type;
    using N = std::false_type;
    if (in) return out ? f(T{}, T{}) : f(T{}, N{});
    return out ? f(N{}, T{}) : f(N{}, N{});
}

// A pixel's display values: the row's own when the section before handed
// them on as such (displayIn), else from its linear light.
template <class In>
[[gnu::always_inline]] inline V3 displayOf(V3 c) {
    if constexpr (In::value) {
        return c;
    } else {
        return toSrgb<FastMath>(c);
    }
}
// A section's display result as the next one takes it: as display values
// (displayOut) or back in linear light.
template <class Out>
[[gnu::always_inline]] inline V3 handOn(V3 d) {
    if constexpr (Out::value) {
        return displayHandoff(d);
    } else {
        return toLin<FastMath>(d);
    }
}

// The row kernel of a movable section's pass, with its per-frame constants:
// one for each movable row of the section table, over the section's formula
// in sections.h (its GPU twin is named in the row). With displayIn the row it
// reads holds display values, with displayOut it writes them
// (meetInDisplay); only sections that begin or end in display values are
// ever asked to.
template <Section S>
RowKernel sectionKernel(const Ctx& c, bool displayIn, bool displayOut);

// Offset (offsetPixel, sampled a row at a time); GPU: k_offset.
template <>
RowKernel sectionKernel<Section::offset>(const Ctx& c, bool, bool) {
    const Params& p = *c.params;
    const int W = c.W;
    // offsetPixel, with each channel's columns worked out once.
    const OffsetConsts k = offsetConsts(p, c.jit, W, c.H);
    std::array<std::vector<Tap>, 3> cols;
    for (int ch = 0; ch < 3; ++ch) cols[ch] = columnTaps(W, W, [&](float u) { return tap(u, ch, 0, k); });
    const Buf* cur = &c.cur;
    return rowKernel(
        W,
        [k, W](int, int, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
            return offsetMix(lin, {a[0], a[W], a[2 * W]}, k);
        },
        [k, cur, cols = std::move(cols)](int, float v, float* aux) {
            for (int ch = 0; ch < 3; ++ch) sampleRow(*cur, cols[ch], tap(v, ch, 1, k), ch, 1, ch, aux);
        });
}

// Scatter (scatterPixel); GPU: k_stage, scatterStage.
template <>
RowKernel sectionKernel<Section::scatter>(const Ctx& c, bool, bool) {
    const Params& p = *c.params;
    const int W = c.W;
    const ScatterConsts k = scatterConsts();
    const Buf* hal = &c.halWide;
    const Buf* bloom = &c.bloomWide;
    return rowKernel(
        W,
        [&p, k, W](int, int, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
            return scatterPixel(lin, {a[0], a[W], a[2 * W]}, {a[3 * W], a[4 * W], a[5 * W]}, p, k);
        },
        [hal, bloom, W](int, float v, float* aux) {
            sampleWide(*hal, W, hal->h, 3, v, aux);
            sampleWide(*bloom, W, bloom->h, 3, v, aux + 3 * static_cast<std::size_t>(W));
        });
}

// Squash (squashPixel); GPU: k_stage, squashStage.
template <>
RowKernel sectionKernel<Section::squash>(const Ctx& c, bool, bool) {
    const Params& p = *c.params;
    const int W = c.W;
    const Buf* local = &c.localWide;
    return rowKernel(
        W,
        [&p](int, int, float, float, V3 lin, const float* a) __attribute__((always_inline)) {
            return squashPixel<FastMath>(lin, a[0], p);
        },
        [local, W](int, float v, float* aux) { sampleWide(*local, W, local->h, 1, v, aux); });
}

// Glue (glueDisplay); GPU: k_stage, glueStage.
template <>
RowKernel sectionKernel<Section::glue>(const Ctx& c, bool, bool displayOut) {
    const Params& p = *c.params;
    const int W = c.W;
    const GlueConsts k = glueConsts(p);
    // A kernel of its own for the mix at 1 (the default), which needs
    // no display values of the pixel itself.
    return withFlags(p.glueMix == 1.0f, displayOut, [&](auto full, auto out) {
        using Out = decltype(out);
        constexpr bool kFull = decltype(full)::value;
        return rowKernel(W, [&p, k](int, int, float, float, V3 lin, const float*) __attribute__((always_inline)) {
            return handOn<Out>(glueDisplay<FastMath, kFull>(lin, p, k));
        });
    });
}

// Print (printDisplay); GPU: k_stage, printStage.
template <>
RowKernel sectionKernel<Section::print>(const Ctx& c, bool displayIn, bool displayOut) {
    const Params& p = *c.params;
    const int W = c.W;
    const PrintConsts k = printConsts(W, c.H);
    return withFlags(displayIn, displayOut, [&](auto in, auto out) {
        using In = decltype(in);
        using Out = decltype(out);
        return rowKernel(W, [&p, k](int, int, float u, float v, V3 px, const float*) __attribute__((always_inline)) {
            return handOn<Out>(printDisplay(displayOf<In>(px), u, v, p, k));
        });
    });
}

// Grain (grainAt); GPU: k_stage, grainDelta.
template <>
RowKernel sectionKernel<Section::grain>(const Ctx& c, bool displayIn, bool displayOut) {
    const Params& p = *c.params;
    const int W = c.W;
    // The grain rides on the pixel itself, in display values.
    const float k = detail::kGritGain * p.grainRough;
    const float gritN = k > 0.0f ? detail::gritNorm(k) : 1.0f;
    const Buf* clump = &c.clumpWide;
    return withFlags(displayIn, displayOut, [&](auto in, auto out) {
        using In = decltype(in);
        using Out = decltype(out);
        return rowKernel(
            W,
            [&c, gritN, W](int x, int, float, float, V3 px, const float* a) __attribute__((always_inline)) {
                const V3 d = displayOf<In>(px);
                const V3 g = grainAt<FastMath>(*c.params, c.gNorm, c.clumpNorm, grainOf(a, x, W), a[0], d, d, gritN);
                return handOn<Out>(V3{d.r + g.r, d.g + g.g, d.b + g.b});
            },
            [clump, W](int, float v, float* aux) { sampleWide(*clump, W, clump->h, 1, v, aux); });
    });
}

using SectionKernel = RowKernel (*)(const Ctx&, bool, bool);

// The row kernels by Section: none for the fixed ends, which have passes of
// their own.
constexpr std::array<SectionKernel, kSectionCount> kSectionKernels = perSection([]<Section S>() -> SectionKernel {
    if constexpr (isMovable(S)) {
        return &sectionKernel<S>;
    } else {
        return nullptr;
    }
});

RowKernel kernelOf(const Ctx& c, Section s, bool displayIn, bool displayOut) {
    const SectionKernel kernel = isMovable(s) ? kSectionKernels[static_cast<std::size_t>(s)] : nullptr;
    return kernel != nullptr ? kernel(c, displayIn, displayOut) : RowKernel{};
}

}  // namespace

namespace {

// The kernels of a run of sections in one pass; then says what comes after
// the run's last section in the same pass (the output, or nothing: input).
std::vector<RowKernel> kernelsOf(const Ctx& c, const Section* run, int n, Section then = Section::input) {
    std::vector<RowKernel> kernels;
    for (int i = 0; i < n; ++i) {
        const bool in = i > 0 && meetInDisplay(run[i - 1], run[i]);
        const bool out = meetInDisplay(run[i], i + 1 < n ? run[i + 1] : then);
        if (RowKernel k = kernelOf(c, run[i], in, out)) kernels.push_back(std::move(k));
    }
    return kernels;
}

// The output pass over a row of the look (display values with fromDisplay,
// else linear light): the LUT after the look and the mix against the
// source (dry: the source after the LUT before the look, when there is
// one), alpha passed through; fully transparent pixels leave as they came.
RowKernel outputKernel(const Image& src, const Buf* dry, const OutputConsts& k, bool fromDisplay) {
    const int W = src.w;
    const Image* source = &src;
    return withFlags(fromDisplay, false, [&](auto in, auto) -> RowKernel {
        using In = decltype(in);
        if (k.lutBefore == nullptr && k.lutAfter == nullptr) {
            // Without a LUT the row has no branch or call: one vector loop.
            const float mix = k.mix;
            return [W, mix, source](int y, float, int x0, int x1, const float* row, float* out, float*) {
                const float* __restrict s = source->px.data() + static_cast<std::size_t>(y) * W * 4;
                const float* __restrict c = row;
                float* __restrict o = out;
                rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
                    const int x = x0 + i;
                    const float sr = s[4 * x], sg = s[4 * x + 1], sb = s[4 * x + 2], sa = s[4 * x + 3];
                    const V3 d = displayOf<In>(V3{c[4 * x], c[4 * x + 1], c[4 * x + 2]});
                    const V3 look = finiteOr0(mixOut(V3{sr, sg, sb}, d, mix));
                    o[4 * x] = sa <= 0.0f ? sr : look.r;
                    o[4 * x + 1] = sa <= 0.0f ? sg : look.g;
                    o[4 * x + 2] = sa <= 0.0f ? sb : look.b;
                    o[4 * x + 3] = sa;
                });
            };
        }
        if (k.lutBefore != nullptr) {
            // The dry side as the input pass left it, the LUT already applied.
            const float mix = k.mix;
            return [W, mix, source, dry](int y, float, int x0, int x1, const float* row, float* out, float*) {
                const float* __restrict s = source->px.data() + static_cast<std::size_t>(y) * W * 4;
                const float* __restrict dr = dry->at(0, y);
                const float* __restrict c = row;
                float* __restrict o = out;
                rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
                    const int x = x0 + i;
                    const float sr = s[4 * x], sg = s[4 * x + 1], sb = s[4 * x + 2], sa = s[4 * x + 3];
                    const V3 d = displayOf<In>(V3{c[4 * x], c[4 * x + 1], c[4 * x + 2]});
                    const V3 look = finiteOr0(mixOut(V3{dr[4 * x], dr[4 * x + 1], dr[4 * x + 2]}, d, mix));
                    o[4 * x] = sa <= 0.0f ? sr : look.r;
                    o[4 * x + 1] = sa <= 0.0f ? sg : look.g;
                    o[4 * x + 2] = sa <= 0.0f ? sb : look.b;
                    o[4 * x + 3] = sa;
                });
            };
        }
        // The LUT after the look in the same vector loop, its lookups gathered.
        const LutGrid g = lutGrid(*k.lutAfter);
        return withFlags(lutIntIndex(g), false, [&](auto narrow, auto) -> RowKernel {
            using I = std::conditional_t<decltype(narrow)::value, std::int32_t, std::int64_t>;
            const float mix = k.mix, amt = k.lutAmt;
            return [W, g, mix, amt, source](int y, float, int x0, int x1, const float* row, float* out, float*) {
                const float* __restrict s = source->px.data() + static_cast<std::size_t>(y) * W * 4;
                const float* __restrict c = row;
                float* __restrict o = out;
                rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
                    const int x = x0 + i;
                    const V3 src = {s[4 * x], s[4 * x + 1], s[4 * x + 2]};
                    const float sa = s[4 * x + 3];
                    const V3 d = lutAfterLook<I>(g, displayOf<In>(V3{c[4 * x], c[4 * x + 1], c[4 * x + 2]}), amt);
                    const V3 look = finiteOr0(mixOut(src, d, mix));
                    o[4 * x] = sa <= 0.0f ? src.r : look.r;
                    o[4 * x + 1] = sa <= 0.0f ? src.g : look.g;
                    o[4 * x + 2] = sa <= 0.0f ? src.b : look.b;
                    o[4 * x + 3] = sa;
                });
            };
        });
    });
}

// The grain-only view as the last step of the last pass, over a row of the
// look (display values with fromDisplay, else linear light): the grain
// offset shown on mid-grey, fully transparent pixels as they came. The grain here takes the passes' own
// maths (FastMath), as the grain section does. With withSection the Grain
// section itself, the look's last (display values in with sectionIn), runs
// here first: the grain it adds and the grain the view shows come from the
// same unit grain (grainUnit), worked out once; the values are those of the
// section's kernel followed by the view's.
RowKernel grainViewKernel(const Ctx& c, const Image& src, bool fromDisplay, bool withSection = false,
                          bool sectionIn = false) {
    auto make = [&](auto in, auto section) -> RowKernel {
        using In = decltype(in);
        constexpr bool kSection = decltype(section)::value;
        const int W = src.w;
        const Image* source = &src;
        const float k = 2.5f * c.params->grainRough;
        const float gritN = k > 0.0f ? detail::gritNorm(k) : 1.0f;
        const Buf* clump = &c.clumpWide;
        return [&c, W, source, gritN, clump](int y, float v, int x0, int x1, const float* row, float* out, float* aux) {
            sampleWide(*clump, W, clump->h, 1, v, aux);
            const Params p = *c.params;  // a copy no store of the row can touch: its loads leave the loop
            const float gNorm[3] = {c.gNorm[0], c.gNorm[1], c.gNorm[2]};
            const float clumpNorm = c.clumpNorm;
            const float* __restrict cl = aux;
            const float* __restrict field = aux + static_cast<std::size_t>(kAux) * W;
            auto plane = [aux, W](int i) { return aux + static_cast<std::size_t>(i) * W; };
            // The display values as a vector loop of their own into planes 1 to
            // 3 (with the section, the unit grain into planes 4 to 6), then the
            // grain (one loop for both is too long to vectorise).
            {
                const float* __restrict l = row;
                float* __restrict dr = plane(1);
                float* __restrict dg = plane(2);
                float* __restrict db = plane(3);
                float* __restrict ur = plane(4);
                float* __restrict ug = plane(5);
                float* __restrict ub = plane(6);
                rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
                    const int x = x0 + i;
                    V3 d = displayOf<In>(V3{l[4 * x], l[4 * x + 1], l[4 * x + 2]});
                    if constexpr (kSection) {
                        // The Grain section as its kernel runs it, handing on display values.
                        const V3 u = grainUnitAt<FastMath>(p, gNorm, clumpNorm, field + 4 * x, cl[x], gritN);
                        const V3 g = grainApply<FastMath>(p, u, d, d);
                        d = displayHandoff(V3{d.r + g.r, d.g + g.g, d.b + g.b});
                        ur[x] = u.r;
                        ug[x] = u.g;
                        ub[x] = u.b;
                    }
                    dr[x] = d.r;
                    dg[x] = d.g;
                    db[x] = d.b;
                });
            }
            const float* __restrict dr = plane(1);
            const float* __restrict dg = plane(2);
            const float* __restrict db = plane(3);
            const float* __restrict ur = plane(4);
            const float* __restrict ug = plane(5);
            const float* __restrict ub = plane(6);
            const float* __restrict s = source->px.data() + static_cast<std::size_t>(y) * W * 4;
            float* __restrict o = out;
            rowLoop(x1 - x0, [&](int i) __attribute__((always_inline)) {
                const int x = x0 + i;
                const V3 d = {dr[x], dg[x], db[x]};
                const V3 u = kSection ? V3{ur[x], ug[x], ub[x]}
                                      : grainUnitAt<FastMath>(p, gNorm, clumpNorm, field + 4 * x, cl[x], gritN);
                const V3 g = grainApply<FastMath>(p, u, d, {0.5f, 0.5f, 0.5f});
                const V3 col = finiteOr0(grainView(g));
                const float sr = s[4 * x], sg = s[4 * x + 1], sb = s[4 * x + 2], sa = s[4 * x + 3];
                // Fully transparent: as it came in. Chosen by mask: a branch
                // would move the grain's table lookups under it.
                const bool clear = sa <= 0.0f;
                o[4 * x] = fm::pick(clear, sr, col.r);
                o[4 * x + 1] = fm::pick(clear, sg, col.g);
                o[4 * x + 2] = fm::pick(clear, sb, col.b);
                o[4 * x + 3] = sa;
            });
        };
    };
    if (withSection) return withFlags(sectionIn, false, [&](auto in, auto) { return make(in, std::true_type{}); });
    return withFlags(fromDisplay, false, [&](auto in, auto) { return make(in, std::false_type{}); });
}

// One pass: each row of cur goes through every kernel in turn, the rows
// between them in per-thread scratch, the last writing to outRow(y); the
// frame is read and written once, and every pixel sees the same operations
// in the same order as in a pass per kernel. With grain, the row of the
// grain field goes into the scratch first. Only the part given, when one
// is: its pixels are the same as in a pass over the whole frame.
template <class OutRow>
void runRows(const Ctx& c, const std::vector<RowKernel>& kernels, bool grain, OutRow outRow, FramePart part) {
    const std::size_t m = kernels.size();
    const std::size_t w = static_cast<std::size_t>(c.W);
    const float fh = static_cast<float>(c.H);
    const int first = part.first, x0 = part.left, x1 = part.right;
    parallelRows(part.last - first, [&, first](int i) {
        const int y = first + i;
        const float v = (static_cast<float>(y) + 0.5f) / fh;
        float* aux = rowScratch(w * (kAux + 4) + (m > 1 ? 8 * w : 0));
        if (grain) c.grainRow(y, aux + w * kAux);
        float* between[2] = {aux + w * (kAux + 4), aux + w * (kAux + 8)};
        const float* in = c.cur.at(0, y);
        for (std::size_t i = 0; i < m; ++i) {
            float* out = i + 1 == m ? outRow(y) : between[i % 2];
            kernels[i](y, v, x0, x1, in, out, aux);
            in = out;
        }
    });
}

}  // namespace

void Ctx::stages(const Section* run, int n) {
    const std::vector<RowKernel> kernels = kernelsOf(*this, run, n);
    if (kernels.empty()) return;
    next.shape(W, H);
    runRows(*this, kernels, std::find(run, run + n, Section::grain) != run + n,
            [this](int y) { return next.at(0, y); }, FramePart{0, H, 0, W});
    std::swap(cur, next);
}

namespace {

// Input: display values to linear light; nothing later reads the source
// until the output pass.
void inputPass(Ctx& ctx, const Image& src, const Params& p, const Lut* lut) {
    const std::int32_t W = ctx.W;
    const std::int32_t H = ctx.H;
    const InputConsts k = inputConsts(p, lut);
    ctx.cur.shape(W, H);
    if (k.lut != nullptr) ctx.dry.shape(W, H);
    parallelRows(H, [&](int y) {
        const float* __restrict s = src.px.data() + static_cast<std::size_t>(y) * W * 4;
        float* __restrict o = ctx.cur.at(0, y);
        auto row = [&](auto pixel) {
            rowLoop(W, [&](int x) __attribute__((always_inline)) {
                const V3 c = pixel(V3{s[4 * x], s[4 * x + 1], s[4 * x + 2]});
                o[4 * x] = c.r;
                o[4 * x + 1] = c.g;
                o[4 * x + 2] = c.b;
                o[4 * x + 3] = 1.0f;
            });
        };
        // Without a LUT the row has no branch or call left and
        // vectorises (the row loop is a function of its own, so the
        // LUT pointer could not be folded away inside it).
        const float gain = k.gain;
        if (k.lut == nullptr) {
            row([gain](V3 c) __attribute__((always_inline)) { return inputLinear<FastMath>(c, gain); });
        } else {
            // The LUT in the same vector loop, its lookups gathered; the
            // source after the LUT is kept for the output's dry side.
            const LutGrid g = lutGrid(*k.lut);
            const float amt = k.lutAmt;
            float* __restrict dr = ctx.dry.at(0, y);
            auto lutRow = [&](auto index) {
                using I = decltype(index);
                rowLoop(W, [&](int x) __attribute__((always_inline)) {
                    const V3 c = lutBlend<I>(g, V3{s[4 * x], s[4 * x + 1], s[4 * x + 2]}, amt);
                    dr[4 * x] = c.r;
                    dr[4 * x + 1] = c.g;
                    dr[4 * x + 2] = c.b;
                    dr[4 * x + 3] = 1.0f;
                    const V3 l = inputLinear<FastMath>(c, gain);
                    o[4 * x] = l.r;
                    o[4 * x + 1] = l.g;
                    o[4 * x + 2] = l.b;
                    o[4 * x + 3] = 1.0f;
                });
            };
            if (lutIntIndex(g)) {
                lutRow(std::int32_t{});
            } else {
                lutRow(std::int64_t{});
            }
        }
    });
}

// Whether section s, on, ends the pass before it (it runs, and needs the
// whole frame as it stands).
bool startsPass(const Params& p, Section s) {
    return isMovable(s) && sectionRuns(p, s) && sectionInfo(s).reach == Reach::frame;
}

// The grain field is read by the last pass only: made for the part's rows
// and the rows its blur down the columns reaches.
void grainForPart(Ctx& ctx, FramePart part) {
    ctx.grainFirst = part.first - detail::kGrainReach;
    ctx.grainLast = part.last + detail::kGrainReach;
}

// The movable sections in their order; returns in run[0..runLength) the
// sections of the last pass, still to be run (the output joins it). Only
// the part of that pass is wanted.
void sectionPasses(Ctx& ctx, const Params& p, Section (&run)[kSlotCount], int& runLength, FramePart part) {
    // Sections run in passes: a pass ends where the next section needs the
    // whole frame as it stands (reach frame in the section table: Offset
    // samples around the pixel, Squash and Scatter blur it first); Glue,
    // Print and Grain read the pixel alone and join the pass before them.
    auto flush = [&]() {
        ctx.stages(run, runLength);
        runLength = 0;
    };
    for (const Section& s : p.order) {
        if (!isMovable(s) || !p.isOn(s) || !sectionRuns(p, s)) continue;  // no field, no glow, no pass
        if (startsPass(p, s)) flush();
        switch (sectionInfo(s).needs) {
            case Needs::grainField: {
                // With no pass starting after it, it is read in the last pass.
                const Section* after = &s + 1;
                if (std::none_of(after, p.order + kSlotCount, [&](Section t) { return p.isOn(t) && startsPass(p, t); }))
                    grainForPart(ctx, part);
                ctx.prepareGrain();  // from noise alone: the frame is not read
                break;
            }
            case Needs::localLevel: {
                const ChainJob level{0, 0.0f, p.radius, &ctx.local, &ctx.localWide, 3, 1};
                ctx.chains(ctx.cur, &level, 1);
                break;
            }
            case Needs::glowChains: {
                const ChainJob glows[2] = {
                    {1, scatterThreshold(p.halThresh), p.halRadius, &ctx.hal, &ctx.halWide, 0, 3},
                    {1, scatterThreshold(p.bloomThresh), p.bloomRadius, &ctx.bloom, &ctx.bloomWide, 0, 3}};
                ctx.chains(ctx.cur, glows, 2);
                break;
            }
            case Needs::nothing:
                break;
        }
        if (runLength < kSlotCount) run[runLength++] = s;
    }
}

// The output pass, or the grain-only view, joined to the last run of sections.
void outputPass(Ctx& ctx, const Image& src, Image& out, const Params& p, const Lut* lut, const Section* run,
                int runLength, FramePart part) {
    const std::int32_t W = ctx.W;
    const std::int32_t H = ctx.H;
    const bool grainOnly = p.isOn(Section::grain) && p.grainSolo;
    if (grainOnly && !ctx.grainReady) {  // the view shows grain even at amount 0
        grainForPart(ctx, part);
        ctx.prepareGrain();
    }

    // Output: back to display values, the LUT after the look, the mix against
    // the source; alpha passes through. Written to a fresh frame when the
    // caller hands the source in as the output too.
    Image aliased;
    Image& dst = &out == &src ? aliased : out;
    dst.w = W;
    dst.h = H;
    const std::size_t values = static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 4;
    // A frame without room of its own (a single render's) takes the storage
    // of the pass buffer nothing reads any more, rather than a frame more at
    // the render's peak; the buffer set grows it again when next it is used.
    if (dst.px.capacity() < values && ctx.next.px.capacity() >= values) {
        dst.px = std::move(ctx.next.px);
        ctx.next = Buf{};
    }
    dst.px.resize(values);  // every value written below
    const OutputConsts k = outputConsts(p, lut);
    // The output (or the grain-only view) reads its pixel alone, so it joins
    // the pass of the last run of sections; the output takes display values
    // from it where they meet.
    // The grain-only view starts from display values where the output would.
    // The grain-only view right after the Grain section takes the section in:
    // the two share their grain.
    const bool grainLast = grainOnly && runLength > 0 && run[runLength - 1] == Section::grain &&
                           meetInDisplay(Section::grain, Section::output);
    std::vector<RowKernel> kernels = grainLast ? kernelsOf(ctx, run, runLength - 1, Section::grain)
                                               : kernelsOf(ctx, run, runLength, Section::output);
    const bool fromDisplay = runLength > 0 && meetInDisplay(run[runLength - 1], Section::output);
    if (grainLast) {
        const bool sectionIn = runLength > 1 && meetInDisplay(run[runLength - 2], Section::grain);
        kernels.push_back(grainViewKernel(ctx, src, fromDisplay, true, sectionIn));
    } else if (grainOnly) {
        kernels.push_back(grainViewKernel(ctx, src, fromDisplay));
    } else {
        kernels.push_back(outputKernel(src, &ctx.dry, k, fromDisplay));
    }
    float* const d = dst.px.data();
    const bool grain = grainOnly || std::find(run, run + runLength, Section::grain) != run + runLength;
    runRows(ctx, kernels, grain, [d, W](int y) { return d + static_cast<std::size_t>(y) * W * 4; }, part);
    if (&dst != &out) out = std::move(dst);
}

}  // namespace

void render(const Image& src, Image& out, const Params& params, const Lut* lut, double time) {
    renderPart(src, out, params, lut, time, FramePart{0, src.h, 0, src.w});
}

void renderPart(const Image& src, Image& out, const Params& params, const Lut* lut, double time, FramePart part) {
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
    ctx.qw = detail::quarterSize(W);
    ctx.qh = detail::quarterSize(H);
    ctx.frame = detail::grainFrame(p, time);
    detail::jitter(p, time, ctx.jit);

    inputPass(ctx, src, p, lut);
    part.first = std::clamp(part.first, 0, H);
    part.last = std::clamp(part.last, part.first, H);
    part.left = std::clamp(part.left, 0, W);
    part.right = std::clamp(part.right, part.left, W);
    Section run[kSlotCount];
    int runLength = 0;
    sectionPasses(ctx, p, run, runLength, part);
    outputPass(ctx, src, out, p, lut, run, runLength, part);
}

}  // namespace bwk
