// Whole-frame properties of the software renderer.
#include "engine/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/buf.h"
#include "engine/looks.h"
#include "engine/sections.h"
#include "perf/test_frame.h"
#include "tests/engine/test_luts.h"

namespace bwk {
namespace {

// A small test picture: gradients, a bright patch above 1, a few negative
// values, and alpha varying with a transparent corner.
Image picture(int w, int h) {
    return perf::frameOf(w, h, [w, h](float* p, int x, int y, float fx, float fy) {
        p[0] = fx;
        p[1] = fy * 0.8f + 0.1f;
        p[2] = 0.5f + 0.4f * std::sin(7.0f * fx + 3.0f * fy);
        // Only red and green are raised to 1.6 here; blue keeps its wave, so a highlight is not
        // neutral. With w and h of 1 or 2 the condition is never met, and such a picture has no
        // highlight.
        if (x > w / 2 && y > h / 2) p[0] = p[1] = 1.6f;  // highlights
        // Coordinate sums 0, 11, 22 and so on get a negative blue. Pixel (0, 0) is one of them, so
        // the transparent corner holds a value that a stray clamp at 0 would change.
        if ((x + y) % 11 == 0) p[2] = -0.3f;
        // The transparent corner is the 2 by 2 block at the origin. A 1 by 1 picture is therefore
        // entirely transparent, and in a 1 by 9 picture the first two rows are.
        p[3] = (x < 2 && y < 2) ? 0.0f : 0.25f + 0.75f * fx;
    });
}

Params allOff() {
    // The flags are indexed by section number, 1 to 6. The order stays at its default, so a test
    // that needs sections in a given sequence has to fill the slots itself.
    Params p;
    for (int s = 1; s <= 6; ++s) p.on[s] = false;
    return p;
}

Params everySectionOn() {
    Params p;  // the default look has every section on
    p.jitter = 1.5f;
    p.rX = 3.0f;
    p.bY = -2.0f;
    p.fringe = 4.0f;
    p.exposure = 0.3f;
    return p;
}

using fixtures::warmCube;

// Each call renders into a new Image, so two results can be compared without one overwriting the
// other.
Image run(const Image& src, const Params& p, const Lut* lut = nullptr, double time = 0.0) {
    Image out;
    render(src, out, p, lut, time);
    return out;
}

// Every opaque pixel of out within tol of want(lin, u, v), lin the source
// pixel in linear light and (u, v) its centre.
template <class Want>
void expectEveryPixel(const Image& src, const Image& out, float tol, Want want) {
    // The output is indexed with the source's width, so both frames must have the same size.
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float* s = src.px.data() + (y * src.w + x) * 4;
            // Transparent pixels keep their source colour instead of going through the sections,
            // so the formula in want does not hold for them.
            if (s[3] <= 0.0f) continue;
            // The half pixel moves the position to the pixel's centre: with w = 23, column 0 has u
            // = 0.5 / 23, about 0.022, and column 11 has exactly 0.5.
            const float u = (x + 0.5f) / src.w, v = (y + 0.5f) / src.h;
            // want receives linear light but must return display values, since that is what the
            // output holds; the callers therefore end their formulas with toSrgb.
            const V3 w = want(toLin(V3{s[0], s[1], s[2]}), u, v);
            const float* o = out.px.data() + (y * src.w + x) * 4;
            EXPECT_NEAR(o[0], w.r, tol) << x << "," << y;
            EXPECT_NEAR(o[1], w.g, tol) << x << "," << y;
            EXPECT_NEAR(o[2], w.b, tol) << x << "," << y;
        }
}

bool bitEqual(const Image& a, const Image& b) {
    // The sizes are compared first, so memcmp stays inside both buffers. Comparing bytes is
    // stricter than comparing floats: 0.0 and -0.0 count as different.
    return a.w == b.w && a.h == b.h && a.px.size() == b.px.size() &&
           std::memcmp(a.px.data(), b.px.data(), a.px.size() * sizeof(float)) == 0;
}

float maxDiff(const Image& a, const Image& b) {
    float m = 0.0f;
    // The loop runs over a's length, so b must hold at least as many values. Alpha is included in
    // the maximum.
    for (std::size_t i = 0; i < a.px.size(); ++i) m = std::max(m, std::fabs(a.px[i] - b.px[i]));
    return m;
}

TEST(Render, AllSectionsOffReturnsTheSourceWithNegativesAtZero) {
    const Image src = picture(23, 17);
    const Image out = run(src, allOff());
    ASSERT_EQ(out.w, src.w);
    ASSERT_EQ(out.h, src.h);
    ASSERT_EQ(out.px.size(), src.px.size());
    for (std::size_t i = 0; i < src.px.size(); ++i) {
        if (i % 4 == 3) {
            EXPECT_EQ(out.px[i], src.px[i]);  // alpha untouched
        } else if (src.px[i + 3 - i % 4] <= 0.0f) {
            // The alpha of the same pixel sits at i + 3 - i % 4: for i = 9, a green value, that is
            // 9 + 3 - 1 = 11.
            EXPECT_EQ(out.px[i], src.px[i]);  // transparent: as it came in
        } else {
            // The tolerance grows with values above 1: a highlight of 1.6 may be off by 3.2e-6,
            // while values up to 1 get 2e-6. A blue of -0.3 is expected to come out as 0.
            EXPECT_NEAR(out.px[i], std::max(src.px[i], 0.0f), 2e-6f * std::max(1.0f, src.px[i])) << i;
        }
    }
}

TEST(Render, MixZeroReturnsTheSourceAfterTheLutBeforeTheLook) {
    const Image src = picture(19, 13);
    Params p = everySectionOn();
    p.mix = 0.0f;
    // Bit equality asks for the -0.3 blues back as well, which the run with the sections off
    // raises to 0. A mix of zero thus has to hand back the source itself, not a value that went to
    // linear light and back.
    EXPECT_TRUE(bitEqual(run(src, p), src));

    const Lut lut = warmCube();
    p.lutPos = 1;
    p.lutAmt = 0.7f;
    const Image out = run(src, p, &lut);
    for (std::size_t i = 0; i < src.px.size(); i += 4) {
        const V3 s = {src.px[i], src.px[i + 1], src.px[i + 2]};
        // The expected colour comes from the same applyLut with the same amount, so exact equality
        // is fair. Any further arithmetic on the pixel after the LUT would show, and so would a
        // LUT applied to a transparent pixel.
        const V3 e = src.px[i + 3] > 0.0f ? applyLut(lut, s, 0.7f) : s;
        EXPECT_EQ(out.px[i], e.r);
        EXPECT_EQ(out.px[i + 1], e.g);
        EXPECT_EQ(out.px[i + 2], e.b);
        EXPECT_EQ(out.px[i + 3], src.px[i + 3]);
    }
}

TEST(Render, TransparentPixelsKeepTheirSourceColour) {
    const Image src = picture(16, 12);
    const Lut lut = warmCube();
    for (const int pos : {1, 2}) {
        Params p = everySectionOn();
        p.lutPos = pos;
        const Image out = run(src, p, &lut, 0.5);
        // The first four floats are pixel (0, 0), which is transparent and has a blue of -0.3, so
        // both a LUT and a clamp would be noticed here.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out.px[i], src.px[i]) << "lutPos " << pos;
        // Float 20 is the red of pixel 5 in the top row, outside the transparent corner. Without
        // this check a render that merely copied its source would pass.
        EXPECT_NE(out.px[4 * 5], src.px[4 * 5]);  // an opaque pixel does change
    }
}

TEST(Render, SectionOrderMatters) {
    const Image src = picture(40, 36);
    Params p = allOff();
    p.on[static_cast<int>(Section::squash)] = true;
    p.on[static_cast<int>(Section::scatter)] = true;
    p.halThresh = 0.3f;
    p.bloomAmt = 0.4f;
    p.order[0] = Section::squash;
    p.order[1] = Section::scatter;
    // Slots 2 to 5 are the same in both runs, so the swap of the first two slots is the only thing
    // that can make the frames differ.
    const Image a = run(src, p);
    p.order[0] = Section::scatter;
    p.order[1] = Section::squash;
    const Image b = run(src, p);
    EXPECT_GT(maxDiff(a, b), 1e-3f);
}

TEST(Render, ARepeatedSectionRunsOncePerOccurrence) {
    const Image src = picture(21, 9);
    Params p = allOff();
    p.on[static_cast<int>(Section::print)] = true;
    p.vignette = 0.6f;
    p.order[0] = Section::print;
    p.order[1] = Section::print;
    // All six slots are written, so no default entry can add a third Print; the four Offset
    // entries are skipped because allOff cleared that flag.
    p.order[2] = Section::offset;  // off: skipped
    p.order[3] = Section::offset;
    p.order[4] = Section::offset;
    p.order[5] = Section::offset;
    const PrintConsts k = printConsts(src.w, src.h);
    expectEveryPixel(src, run(src, p), 1e-6f, [&](V3 lin, float u, float v) {
        // The inner call is the first occurrence and the outer one the second, both at the same u
        // and v. A render that dropped the repeat would give only the inner result.
        return toSrgb(printPixel(printPixel(lin, u, v, p, k), u, v, p, k));
    });
}

// Glue hands Print display values, and Print hands them to the output,
// without the round trip through linear light between them; each order
// still matches the plain formulas with their round trips.
TEST(Render, SectionsMeetingInDisplayValuesMatchTheRoundTrips) {
    const Image src = picture(23, 11);
    for (const bool glueFirst : {true, false}) {
        Params p = allOff();
        p.on[static_cast<int>(Section::glue)] = true;
        p.on[static_cast<int>(Section::print)] = true;
        p.gravity = 0.7f;
        p.shAmt = 0.3f;
        p.vignette = 0.5f;
        p.printMix = 0.8f;
        p.order[0] = glueFirst ? Section::glue : Section::print;
        p.order[1] = glueFirst ? Section::print : Section::glue;
        for (int i = 2; i < kSlotCount; ++i) p.order[i] = Section::offset;  // off: skipped
        const PrintConsts pk = printConsts(src.w, src.h);
        const GlueConsts gk = glueConsts(p);
        SCOPED_TRACE(glueFirst ? "Glue, then Print" : "Print, then Glue");
        expectEveryPixel(src, run(src, p), 2e-6f, [&](V3 lin, float u, float v) {
            // The nested calls pass linear light from one section to the next, and toSrgb converts
            // once at the end. That is the longer path the render shortens, hence a small
            // tolerance instead of bit equality.
            return glueFirst ? toSrgb(printPixel(gluePixel(lin, p, gk), u, v, p, pk))
                             : toSrgb(gluePixel(printPixel(lin, u, v, p, pk), p, gk));
        });
    }
}

TEST(Render, UniformGreyThroughSquashGetsTheMakeupGain) {
    Image src;
    src.w = 12;
    src.h = 8;
    // The fill also writes the grey into alpha, so the loop below has to set alpha to 1
    // afterwards.
    src.px.assign(12 * 8 * 4, toSrgb(0.18f));
    for (std::size_t i = 3; i < src.px.size(); i += 4) src.px[i] = 1.0f;
    Params p = allOff();
    p.on[static_cast<int>(Section::squash)] = true;
    const Image out = run(src, p);
    // The gain is measured in linear light: 0.214057 / 0.18 is about 1.1892. Red alone is checked,
    // as the source has the same value in all three colours.
    for (std::size_t i = 0; i < out.px.size(); i += 4) EXPECT_NEAR(toLin(out.px[i]), 0.214057f, 2e-6f);
}

TEST(Render, ScatterWithBothAmountsZeroRunsNoPass) {
    const Image src = picture(20, 14);
    Params p = everySectionOn();
    p.halAmt = 0.0f;
    p.bloomAmt = 0.0f;
    // The copy is taken after both amounts are zeroed, so the two settings differ only in the
    // Scatter flag. Setting bloomAmt on p later leaves this copy as it is.
    Params off = p;
    off.on[static_cast<int>(Section::scatter)] = false;
    EXPECT_TRUE(bitEqual(run(src, p), run(src, off)));
    p.bloomAmt = 0.3f;  // one amount above 0: the pass runs
    EXPECT_FALSE(bitEqual(run(src, p), run(src, off)));
}

TEST(Render, GrainOnlyViewNeedsTheGrainSection) {
    const Image src = picture(20, 14);
    Params p = everySectionOn();
    p.grainSolo = true;
    p.on[static_cast<int>(Section::grain)] = false;
    Params plain = p;
    plain.grainSolo = false;
    // With the Grain section off the view flag must have no effect at all, so the ordinary picture
    // is expected, bit for bit.
    EXPECT_TRUE(bitEqual(run(src, p), run(src, plain)));
}

TEST(Render, GrainOnlyViewAtAmountZeroShowsGrainAroundMidGrey) {
    const Image src = picture(20, 14);
    Params p = everySectionOn();
    p.grain = 0.0f;
    p.grainSolo = true;
    p.lutPos = 2;
    const Lut lut = warmCube();
    const Image out = run(src, p, &lut);
    double sum = 0.0;
    int n = 0;
    for (std::size_t i = 0; i < out.px.size(); i += 4) {
        if (src.px[i + 3] <= 0.0f) {
            // The grain-only view leaves transparent pixels alone too, in all four channels, and
            // they are kept out of the mean.
            for (int c = 0; c < 4; ++c) EXPECT_EQ(out.px[i + c], src.px[i + c]);
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(out.px[i + c], 0.0f);
            EXPECT_LE(out.px[i + c], 1.0f);
            sum += out.px[i + c];
            ++n;
        }
        EXPECT_EQ(out.px[i + 3], src.px[i + 3]);
    }
    // The mean runs over the three colours of the opaque pixels together. Only the average has to
    // be near 0.5; single values may lie anywhere from 0 to 1.
    EXPECT_NEAR(sum / n, 0.5, 0.02);
    p.grainSolo = false;
    // Both runs have a grain amount of 0, so the difference shows that the view replaces the
    // picture instead of drawing invisible grain over it.
    EXPECT_GT(maxDiff(out, run(src, p, &lut)), 0.05f);
}

TEST(Render, LutBelowTwoPointsIsNoLut) {
    const Image src = picture(17, 11);
    Params p = everySectionOn();
    p.lutPos = 1;
    Lut one = warmCube();
    // The cube's data stays in place and only the size changes, so this checks that the size alone
    // decides. The default Lut below covers the case without any data.
    one.size = 1;
    Lut zero;
    // The reference run asks for a LUT before the look but passes a null pointer, so a cube that
    // is too small has to behave exactly like having none.
    const Image none = run(src, p);
    EXPECT_TRUE(bitEqual(run(src, p, &one), none));
    EXPECT_TRUE(bitEqual(run(src, p, &zero), none));
    p.lutPos = 2;
    EXPECT_TRUE(bitEqual(run(src, p, &one), run(src, p)));
}

TEST(Render, OddSizesAndOnePixelRender) {
    const Lut lut = warmCube();
    // No side here is a multiple of 4, so the quarter-size passes meet a remainder in both
    // directions. The 1 by 1 frame holds just a transparent pixel; the others have opaque ones as
    // well.
    for (const auto& [w, h] : {std::pair{1, 1}, {1, 9}, {7, 1}, {5, 3}, {33, 17}, {38, 35}}) {
        const Image src = picture(w, h);
        Params p = everySectionOn();
        p.lutPos = 2;
        const Image out = run(src, p, &lut, 0.25);
        ASSERT_EQ(out.w, w);
        ASSERT_EQ(out.h, h);
        ASSERT_EQ(out.px.size(), src.px.size());
        // An assertion instead of an expectation: the test ends at the first value that is not
        // finite instead of reporting thousands.
        for (float f : out.px) ASSERT_TRUE(std::isfinite(f)) << w << "x" << h;
    }
}

TEST(Render, EmptySourceGivesAnEmptyOutput) {
    const Params p = everySectionOn();
    for (const auto& [w, h] : {std::pair{0, 0}, {0, 5}, {6, 0}}) {
        Image src;
        src.w = w;
        src.h = h;
        Image out;
        out.w = 3;
        out.h = 3;
        // The output starts as a filled 3 by 3 frame, 3 * 3 * 4 = 36 floats, so the render has to
        // take over the source's size and drop the old pixels even though there is nothing to
        // draw.
        out.px.assign(36, 1.0f);
        render(src, out, p, nullptr, 0.0);
        EXPECT_EQ(out.w, w);
        EXPECT_EQ(out.h, h);
        EXPECT_TRUE(out.px.empty());
    }
}

TEST(Render, SourceAndOutputMayBeTheSameFrame) {
    Image img = picture(20, 16);
    const Params p = everySectionOn();
    // The reference has to be rendered first, because the next call overwrites its own source.
    const Image expect = run(img, p);
    render(img, img, p, nullptr, 0.0);
    EXPECT_TRUE(bitEqual(img, expect));
}

TEST(Render, ResultDoesNotDependOnTheNumberOfWorkers) {
    // 132 rows: the quarter-size passes (33 rows) spread over workers too.
    const Image src = picture(24, 132);
    const Lut lut = warmCube();
    Params p = everySectionOn();
    p.lutPos = 1;
    p.lutAmt = 0.8f;
    setHardwareThreadsForTesting(7);
    const Image many = run(src, p, &lut, 1.0 / 24.0);
    setHardwareThreadsForTesting(1);
    const Image one = run(src, p, &lut, 1.0 / 24.0);
    setHardwareThreadsForTesting(0);
    EXPECT_TRUE(bitEqual(many, one));
}

// A viewer that shows part of the frame asks for that part only: each of
// its pixels is what the whole render writes there, bit for bit, whatever
// reaches across the frame (blurs, offsets, the grain field), for every
// built-in look, a LUT on either side, the grain-only view and an order that
// ends on a section that samples around its pixel; parts at the edges, one
// row, one column, none, parts that stick out of the frame.
TEST(Render, PartsAskedForAreTheWholeRendersPixels) {
    // Wide enough for grain that reaches a few rows up and down.
    const Image src = picture(480, 132);
    const Lut lut = warmCube();
    std::vector<std::pair<std::string, Params>> looks;
    for (const LookPreset& preset : kBwkPresets) {
        Params p;
        // Each preset is read into fresh Params, so nothing carries over from the look before it.
        // A preset that cannot be read ends the test here.
        ASSERT_TRUE(paramsFromJson(preset.doc, p)) << preset.name;
        looks.emplace_back(preset.name, p);
    }
    Params lutBefore = everySectionOn();
    lutBefore.lutPos = kLutBefore;
    lutBefore.lutAmt = 0.7f;
    looks.emplace_back("LUT before", lutBefore);
    Params lutAfter = everySectionOn();
    lutAfter.lutPos = kLutAfter;
    lutAfter.grain = 0.4f;
    lutAfter.grainSize = 6.0f;
    lutAfter.grainAspect = 0.5f;
    looks.emplace_back("LUT after, coarse grain", lutAfter);
    Params solo = everySectionOn();
    solo.grainSolo = true;
    solo.grainSize = 6.0f;
    solo.grain = 0.0f;  // the view prepares the grain itself
    looks.emplace_back("grain only", solo);
    Params offsetLast = everySectionOn();
    const Section order[kSlotCount] = {Section::grain, Section::scatter, Section::glue,
                                       Section::squash, Section::print, Section::offset};
    std::copy(std::begin(order), std::end(order), offsetLast.order);
    looks.emplace_back("offset last", offsetLast);
    // Rows [first, last), columns [left, right).
    const FramePart parts[] = {{0, 7, 0, 480},   {125, 132, 0, 480}, {60, 61, 0, 480}, {33, 97, 0, 480},
                               {0, 132, 0, 480}, {50, 50, 0, 480},   {-4, 200, -9, 600}, {33, 97, 101, 347},
                               {0, 132, 0, 1},   {10, 20, 479, 480}, {0, 132, 17, 18},  {40, 90, 200, 200}};
    for (const auto& [name, p] : looks) {
        // The whole frame and the parts use the same time, 0.75; another time would give another
        // grain field and the comparison would fail for that reason alone.
        const Image whole = run(src, p, &lut, 0.75);
        for (const FramePart& want : parts) {
            // The working buffers a render leaves for the next hold another frame's grain.
            run(src, p, &lut, 0.25);
            Image part;
            renderPart(src, part, p, &lut, 0.75, want);
            // A part comes back in a frame of the full size, with its pixels at their usual place,
            // so one offset serves both frames below.
            ASSERT_EQ(part.w, whole.w);
            ASSERT_EQ(part.h, whole.h);
            // The part is cut to the frame as the render must do it: rows -4 to 200 become 0 to
            // 132. Using a as the lower bound for b keeps an empty part empty, so rows 50 to 50
            // compare nothing.
            const int a = std::clamp(want.first, 0, whole.h), b = std::clamp(want.last, a, whole.h);
            const int l = std::clamp(want.left, 0, whole.w), r = std::clamp(want.right, l, whole.w);
            bool same = true;
            for (int y = a; y < b && same; ++y) {
                // Offset in floats of the row's first wanted pixel: for row 33 and left 101 it is
                // (33 * 480 + 101) * 4 = 63764.
                const std::size_t at = (static_cast<std::size_t>(y) * whole.w + l) * 4;
                // Each row is compared on its own, since a narrow part is not contiguous in
                // memory. Pixels outside the part are not looked at, and equal left and right
                // edges compare zero bytes, which counts as the same.
                same = std::memcmp(part.px.data() + at, whole.px.data() + at, (r - l) * 4 * sizeof(float)) == 0;
            }
            EXPECT_TRUE(same) << name << ", rows " << want.first << " to " << want.last << ", columns " << want.left
                              << " to " << want.right;
        }
    }
}

}  // namespace
}  // namespace bwk
