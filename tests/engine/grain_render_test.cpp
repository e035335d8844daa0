// Film grain through whole renders: the Grain section's pass, the grain-only
// view, and grain that depends only on the frame time and the look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/ctx.h"
#include "engine/detail.h"
#include "engine/grain.h"
#include "engine/render.h"
#include "perf/test_frame.h"

namespace bwk {
namespace {

// Both sizes divide by 4, so the quarter-size clump field is exactly 16 by 12. The frame has 3072
// pixels, the number the counting thresholds in the tests are built on.
constexpr int kW = 64, kH = 48;

struct Threads {
    explicit Threads(unsigned n) { setHardwareThreadsForTesting(n); }
    // Passes 0 rather than the count that was set before, so these scopes do not nest: leaving an
    // inner one also drops the outer one's setting.
    ~Threads() { setHardwareThreadsForTesting(0); }
};

// A small frame with colour everywhere; fn may override a pixel.
template <class F>
Image frame(F fn) {
    // Red ramps from 0 to 1 across and green from 0 to 1 down, so both ends of the range occur. fn
    // runs after the defaults are written, which lets it override any channel, alpha included.
    return perf::frameOf(kW, kH, [&fn](float* p, int x, int y, float, float) {
        p[0] = x / float(kW - 1);
        p[1] = y / float(kH - 1);
        // The remainder runs from 0 to 10, so blue stays within 0.2 to 0.8; at x = 1, y = 0 it is
        // 0.2 + 0.6 * 0.7 = 0.62.
        p[2] = 0.2f + 0.6f * ((x * 7 + y * 3) % 11) / 10.0f;
        p[3] = 1.0f;
        fn(x, y, p);
    });
}
Image frame() {
    return frame([](int, int, float*) {});
}

// Every section off but Grain.
Params grainOnly() {
    Params p;
    for (bool& on : p.on) on = false;
    p.on[static_cast<int>(Section::grain)] = true;
    return p;
}

Image run(const Image& src, const Params& p, double time = 0.0) {
    Image out;
    render(src, out, p, nullptr, time);
    return out;
}

// The grain fields of a render of src's size with this look and time, built
// on a context of our own.
struct Fields {
    Ctx c;
    Fields(const Params& p, double time) {
        // Only the address is kept, so the Params must outlive this object; a temporary passed in
        // would leave the context with a dangling pointer.
        c.params = &p;
        c.W = kW;
        c.H = kH;
        // Quarter sizes round up, so a width that is not a multiple of 4 still gets a column for
        // its last pixels.
        c.qw = (kW + 3) / 4;
        c.qh = (kH + 3) / 4;
        // The frame number seeds the noise, so it has to be set before renderGrain builds the
        // fields.
        c.frame = detail::grainFrame(p, time);
        c.renderGrain();
    }
};

// Expected output of a section at full strength. The limits are 0 to 1 but widen to include the
// source: a source of 0.5 pushed to 1.3 gives 1.0, while a source of 1.2 pushed to 1.5 stays at
// 1.2. The multiplication by 1 keeps the rounding of a blend.
float lerpKeep(float src, float d) {
    const float o = src + (d - src) * 1.0f;
    return std::clamp(o, std::min(src, 0.0f), std::max(src, 1.0f));
}

TEST(GrainRender, GrainPassAddsTheDeltaInDisplayValues) {
    Params p = grainOnly();
    p.grain = 0.2f;  // strong enough to see at every pixel
    const double t = 0.3;
    const Image src = frame();
    const Image out = run(src, p, t);
    const Fields f(p, t);
    int changed = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const float* s = src.px.data() + (y * kW + x) * 4;
            const float* o = out.px.data() + (y * kW + x) * 4;
            // The expected value takes the trip to linear and back as well, so that its rounding
            // error is part of the comparison and the tolerance can stay tight.
            const V3 d{toSrgb(toLin(s[0])), toSrgb(toLin(s[1])), toSrgb(toLin(s[2]))};
            // The fine field is read at whole pixels x, y and the clump field at the relative
            // pixel centre. The pixel is passed twice: first for its brightness, then as the base
            // the grain rides on.
            const V3 g = f.c.grainDelta((x + 0.5f) / kW, (y + 0.5f) / kH, x, y, d, d);
            const float want[3] = {lerpKeep(s[0], toSrgb(toLin(d.r + g.r))),
                                   lerpKeep(s[1], toSrgb(toLin(d.g + g.g))),
                                   lerpKeep(s[2], toSrgb(toLin(d.b + g.b)))};
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(o[c], want[c], 2e-6f) << x << "," << y << " channel " << c;
                // Counts channel values, not pixels: at most 3 * 3072 = 9216. The final check asks
                // for more than two thirds of them, which leaves room for values held at a limit.
                changed += std::fabs(o[c] - s[c]) > 1e-3f;
            }
            EXPECT_EQ(o[3], 1.0f);
        }
    }
    EXPECT_GT(changed, kW * kH * 2);
}

TEST(GrainRender, AmountZeroLeavesTheImageBitForBit) {
    const Image src = frame();
    Params on;  // the default look
    on.grain = 0.0f;
    Params off = on;
    off.on[static_cast<int>(Section::grain)] = false;
    EXPECT_EQ(run(src, on, 0.5).px, run(src, off, 0.5).px);
    // Grain first in the chain and a later section: still nothing changes.
    std::swap(on.order[0], on.order[5]);
    // Both looks get the same swap, so the grain switch stays their only difference.
    std::swap(off.order[0], off.order[5]);
    EXPECT_EQ(run(src, on, 0.5).px, run(src, off, 0.5).px);
    // Counter-check: with an amount above zero the switch must matter, otherwise the equalities
    // above would prove nothing.
    on.grain = 0.045f;
    EXPECT_NE(run(src, on, 0.5).px, run(src, off, 0.5).px);
}

TEST(GrainRender, GrainTwiceIsAppliedTwiceWithTheSameField) {
    Params p = grainOnly();
    p.grain = 0.1f;
    p.order[0] = Section::grain;  // Grain in the first and last slot
    const Image src = frame();
    const Image out = run(src, p, 0.0);
    const Fields f(p, 0.0);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const float* s = src.px.data() + (y * kW + x) * 4;
            const float* o = out.px.data() + (y * kW + x) * 4;
            V3 d{toSrgb(toLin(s[0])), toSrgb(toLin(s[1])), toSrgb(toLin(s[2]))};
            // The second pass takes its brightness and base from the first pass's result but reads
            // the same fields, since the seed depends on the frame and not on the slot. The limits
            // are applied once, after both passes.
            for (int pass = 0; pass < 2; ++pass) {
                const V3 g = f.c.grainDelta((x + 0.5f) / kW, (y + 0.5f) / kH, x, y, d, d);
                d = {toSrgb(toLin(d.r + g.r)), toSrgb(toLin(d.g + g.g)), toSrgb(toLin(d.b + g.b))};
            }
            // The tolerance is twice that of the single pass because the rounding of two passes
            // adds up.
            ASSERT_NEAR(o[0], lerpKeep(s[0], d.r), 4e-6f) << x << "," << y;
            ASSERT_NEAR(o[1], lerpKeep(s[1], d.g), 4e-6f) << x << "," << y;
            ASSERT_NEAR(o[2], lerpKeep(s[2], d.b), 4e-6f) << x << "," << y;
        }
    }
}

TEST(GrainRender, GrainOnlyViewShowsTheGrainOnMidGrey) {
    Params p = grainOnly();
    p.grain = 0.0f;  // the field is still built, after the slots
    p.grainSolo = true;
    const Image src = frame([](int x, int y, float* px) {
        if (x == 5 && y == 7) px[3] = 0.0f;  // fully transparent
        // Half transparency must not weaken the view: the expected value below has no alpha in it.
        if (x == 9 && y == 2) px[3] = 0.5f;
    });
    const Image out = run(src, p, 1.0);
    const Fields f(p, 1.0);
    float lo = 1.0f, hi = 0.0f;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const float* s = src.px.data() + (y * kW + x) * 4;
            const float* o = out.px.data() + (y * kW + x) * 4;
            EXPECT_EQ(o[3], s[3]);
            // Fully transparent pixels keep their source colour exactly instead of turning grey.
            if (s[3] <= 0.0f) {
                EXPECT_EQ(o[0], s[0]);
                EXPECT_EQ(o[1], s[1]);
                EXPECT_EQ(o[2], s[2]);
                continue;
            }
            const V3 d{toSrgb(toLin(s[0])), toSrgb(toLin(s[1])), toSrgb(toLin(s[2]))};
            // The tone weight still comes from the picture, while the base is mid grey, where
            // riding the image has a factor of 1.
            const V3 g = f.c.grainDelta((x + 0.5f) / kW, (y + 0.5f) / kH, x, y, d, {0.5f, 0.5f, 0.5f});
            ASSERT_NEAR(o[0], std::clamp(0.5f + g.r, 0.0f, 1.0f), 1e-6f) << x << "," << y;
            ASSERT_NEAR(o[1], std::clamp(0.5f + g.g, 0.0f, 1.0f), 1e-6f) << x << "," << y;
            ASSERT_NEAR(o[2], std::clamp(0.5f + g.b, 0.0f, 1.0f), 1e-6f) << x << "," << y;
            lo = std::min(lo, o[1]);
            hi = std::max(hi, o[1]);
        }
    }
    // The floor of the amount makes the grain visible at an amount of 0.
    EXPECT_LT(lo, 0.49f);
    EXPECT_GT(hi, 0.51f);
}

// With the Grain section on, the view shows the grain of the grained
// picture: the section's grain added first, then the view's own on the
// result (the two share their unit grain inside the pass).
TEST(GrainRender, GrainOnlyViewOverTheGrainSectionShowsTheGrainOfTheGrainedPicture) {
    Params p = grainOnly();
    // A strong amount makes the first grain shift the brightness enough to alter the tone weight
    // of the second, so skipping the first step would show up.
    p.grain = 0.6f;
    p.grainRide = 0.5f;
    p.grainSolo = true;
    const Image src = frame([](int x, int y, float* px) {
        if (x == 5 && y == 7) px[3] = 0.0f;  // fully transparent
    });
    const Image out = run(src, p, 1.0);
    const Fields f(p, 1.0);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const float* s = src.px.data() + (y * kW + x) * 4;
            const float* o = out.px.data() + (y * kW + x) * 4;
            if (s[3] <= 0.0f) {
                EXPECT_EQ(o[0], s[0]);
                continue;
            }
            const float u = (x + 0.5f) / kW, v = (y + 0.5f) / kH;
            const V3 d{toSrgb(toLin(s[0])), toSrgb(toLin(s[1])), toSrgb(toLin(s[2]))};
            const V3 g1 = f.c.grainDelta(u, v, x, y, d, d);
            // The grained picture is cut at 0 but not at 1; values above 1 go on to the brightness
            // calculation, which does its own clamping.
            const V3 grained{std::max(d.r + g1.r, 0.0f), std::max(d.g + g1.g, 0.0f), std::max(d.b + g1.b, 0.0f)};
            const V3 g = f.c.grainDelta(u, v, x, y, grained, {0.5f, 0.5f, 0.5f});
            ASSERT_NEAR(o[0], std::clamp(0.5f + g.r, 0.0f, 1.0f), 2e-6f) << x << "," << y;
            ASSERT_NEAR(o[1], std::clamp(0.5f + g.g, 0.0f, 1.0f), 2e-6f) << x << "," << y;
            ASSERT_NEAR(o[2], std::clamp(0.5f + g.b, 0.0f, 1.0f), 2e-6f) << x << "," << y;
        }
    }
}

TEST(GrainRender, GrainOnlyViewWithoutGrainIsMidGrey) {
    Params p;  // default look, grain scaled to nothing
    // The mix is applied after the view's minimum amount, so it can still bring the grain to
    // exactly zero, and the grey can be compared without a tolerance.
    p.grainMix = 0.0f;
    p.grainSolo = true;
    const Image out = run(frame(), p, 0.0);
    for (std::size_t i = 0; i < out.px.size(); i += 4) {
        ASSERT_EQ(out.px[i + 0], 0.5f);
        ASSERT_EQ(out.px[i + 1], 0.5f);
        ASSERT_EQ(out.px[i + 2], 0.5f);
    }
}

TEST(GrainRender, GrainOnlyViewNeedsTheGrainSection) {
    const Image src = frame();
    Params p;
    p.on[static_cast<int>(Section::grain)] = false;
    const Image normal = run(src, p, 0.0);
    p.grainSolo = true;
    // With the section off the view flag has no effect at all: the picture comes out as usual, not
    // as flat grey.
    EXPECT_EQ(run(src, p, 0.0).px, normal.px);
}

TEST(GrainRender, NoColourInGrainGivesGreyGrain) {
    Params p = grainOnly();
    p.grain = 0.15f;
    p.grainChroma = 0.0f;
    // Equal layer gains are needed as well as zero chroma, because the gains weight the shared
    // grain per channel.
    p.grainR = p.grainG = p.grainB = 1.2f;
    // The sum x + y peaks at 63 + 47 = 110, so the ramp ends at exactly 1.
    const Image grey = frame([](int x, int y, float* px) { px[0] = px[1] = px[2] = (x + y) / 110.0f; });
    const Image out = run(grey, p, 0.0);
    int grained = 0;
    for (std::size_t i = 0; i < out.px.size(); i += 4) {
        ASSERT_EQ(out.px[i + 0], out.px[i + 1]) << i / 4;
        ASSERT_EQ(out.px[i + 1], out.px[i + 2]) << i / 4;
        grained += std::fabs(out.px[i] - grey.px[i]) > 1e-3f;
    }
    EXPECT_GT(grained, kW * kH / 2);
    // With colour in the grain the channels part.
    p.grainChroma = 0.3f;
    const Image coloured = run(grey, p, 0.0);
    int parted = 0;
    for (std::size_t i = 0; i < coloured.px.size(); i += 4) parted += coloured.px[i] != coloured.px[i + 2];
    EXPECT_GT(parted, kW * kH / 2);
}

TEST(GrainRender, RidingTheImageLeavesZeroChannelsClean) {
    Params p = grainOnly();
    p.grain = 0.2f;
    p.grainRide = 1.0f;
    // With full ride the grain is multiplied by the channel's own value, so a red of 0 must stay
    // exactly 0 while green still gets grain.
    const Image src = frame([](int, int, float* px) { px[0] = 0.0f; });
    const Image out = run(src, p, 0.0);
    int grained = 0;
    for (std::size_t i = 0; i < out.px.size(); i += 4) {
        ASSERT_EQ(out.px[i], 0.0f) << i / 4;
        grained += std::fabs(out.px[i + 1] - src.px[i + 1]) > 1e-3f;
    }
    EXPECT_GT(grained, kW * kH / 2);
}

TEST(GrainRender, SameTimeAndLookGiveTheSameGrain) {
    const Image src = frame();
    Params p;
    EXPECT_EQ(run(src, p, 0.75).px, run(src, p, 0.75).px);
    // Rate 24: consecutive frames of 24 fps footage differ.
    EXPECT_NE(run(src, p, 0.0).px, run(src, p, 1.0 / 24).px);
    // Rate 12: two frames share one grain frame.
    p.grainRate = 12.0f;
    // Time 1/24 at rate 12 is half a grain frame, which rounds down to the same index as time 0.
    EXPECT_EQ(run(src, p, 0.0).px, run(src, p, 1.0 / 24).px);
    // Rate 0: one grain for every time.
    p.grainRate = 0.0f;
    const Image still = run(src, p, 0.0);
    for (double t : {1.0 / 24, 0.5, 3.7, 1000.0}) EXPECT_EQ(run(src, p, t).px, still.px) << t;
}

TEST(GrainRender, SameWhateverTheThreadCount) {
    const Image src = frame();
    Params view;
    view.grainSolo = true;
    // The grain-only view is rendered too, since it produces its pixels in a different way from
    // the normal picture.
    for (const Params& p : {Params{}, view}) {
        Image one, many;
        {
            Threads t(1);
            one = run(src, p, 0.5);
        }
        {
            Threads t(8);
            many = run(src, p, 0.5);
        }
        EXPECT_EQ(one.px, many.px);
    }
}

TEST(GrainRender, GritChangeBetweenRendersReachesEveryWorker) {
    const Image src = frame();
    Params soft = grainOnly();
    soft.grain = 0.2f;
    soft.grainRough = 0.2f;
    Params hard = soft;
    hard.grainRough = 0.9f;
    // The reference: a thread that has never seen another grit.
    Image want;
    // Joined at once, so want is complete before it is read and the captured references stay
    // valid.
    std::thread([&] { want = run(src, hard, 0.0); }).join();
    EXPECT_NE(run(src, soft, 0.0).px, want.px);
    for (unsigned threads : {1u, 8u}) {
        Threads t(threads);
        // The result is dropped on purpose: this render only leaves the soft grit's gain in the
        // workers' memos, so the next one fails if a stale gain is used.
        run(src, soft, 0.0);
        EXPECT_EQ(run(src, hard, 0.0).px, want.px) << threads;
    }
}

}  // namespace
}  // namespace bwk
