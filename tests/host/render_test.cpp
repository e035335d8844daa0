// The render command through EffectMain: pixel layouts, controls to look,
// the chain rule, the stored LUT, time, geometry and failures. The oracle is
// a direct call of the software renderer on the same frame and look.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine/render.h"
#include "host/layout.h"
#include "host/read_look.h"
#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

// Tests that loop over this array run once per storage form. The ae forms put alpha first and the
// pr forms last; ae8 and pr8 use 255 as full scale, ae16 uses 32768, and prFloat stores floats
// without a clamp.
constexpr Layout kLayouts[] = {Layout::ae8, Layout::ae16, Layout::pr8, Layout::prFloat};
constexpr int kMix = 61;  // stable id of "Mix (wet/dry)"

// What the host would receive if the effect rendered `in` with the software
// renderer directly: the input as the world holds it, rendered, then put
// into the world's layout by the host's own rounding.
Frame direct(const Frame& in, const Params& p, const Lut* lut, double t, Layout layout) {
    // An integer world cannot hold the test frame exactly. The oracle has to start from the
    // rounded values the effect gets, or the two would differ before any rendering.
    const Frame held = layout == Layout::prFloat ? in : quantised(in, layout);
    Image src = toImage(held);
    // Only float input can carry NaN or infinity, which the effect replaces before it renders, so
    // the oracle does the same.
    if (layout == Layout::prFloat) scrub(src);
    Image out;
    render(src, out, p, lut, t);
    const Frame rendered = toFrame(out);
    return layout == Layout::prFloat ? rendered : quantised(rendered, layout);
}

// Expects success but returns the frame either way, so a failed render also shows in the caller's
// comparison. With no time given the render is at time 0.
Frame viaEffect(Host& host, const Frame& in, Layout layout, HostTime t = {}) {
    Frame out;
    EXPECT_EQ(host.render(in, out, t, layout), PF_Err_NONE);
    return out;
}

// Every section off and mix 0: the frame comes back as it went in.
void passThrough(EffectHost& e) {
    // set takes stable ids, not host indices: 101 to 106 are the switches of the six movable
    // sections.
    for (int s = 1; s <= 6; ++s) e.set(100 + s, 0);
    e.set(kMix, 0);
}

// Goes through unflatten as a loaded project would, so data with a broken magic ends up as the
// empty record. ASSERT ends only this helper; the calling test goes on.
void storeLut(EffectHost& e, const std::vector<unsigned char>& record) {
    ASSERT_EQ(e.host.unflatten(e.at(505), record.data(), record.size()), PF_Err_NONE);
}

TEST(RenderCommand, EqualsTheSoftwareRendererInEveryLayout) {
    const Frame in = testFrame(67, 45);
    for (Layout layout : kLayouts) {
        EffectHost e(inproc::appOf(layout));
        const Frame got = viaEffect(e.host, in, layout, HostTime::frame(5, 24));
        const Frame want = direct(in, Params{}, nullptr, 5.0 / 24, layout);
        EXPECT_TRUE(sameBits(got, want)) << inproc::layoutName(layout) << " differs by " << maxDiff(got, want);
    }
}

TEST(RenderCommand, ControlsLandInTheLook) {
    EffectHost e(App::premiere);
    Params p;
    const struct {
        const char* key;
        double v;
    } sliders[] = {{"exposure", 0.35}, {"rX", 3.3}, {"halAmt", 0.9}, {"hiThresh", 0.6}, {"bleed", 0.55},
                   {"fade", 0.1},       {"grain", 0.2}, {"grainRate", 0}, {"mix", 0.8}, {"satThresh", 0.007}};
    for (const auto& s : sliders) {
        const int i = sliderIndex(s.key);
        // Table row i has id i + 1 ("exposure" is row 0, id 1), and kFields[i] points to the same
        // row's member of Params. Rows, ids and fields have to stay in step for the look to match.
        e.set(i + 1, s.v);
        p.*kFields[i] = static_cast<float>(s.v);
    }
    e.set(104, 0);  // Glue off
    p.on[static_cast<int>(Section::glue)] = false;
    e.set(401, 1);  // Show grain only
    p.grainSolo = true;
    e.set(402, 0);  // software renderer
    const Frame in = testFrame(20, 12);
    EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::prFloat, HostTime::frame(2, 24)),
                         direct(in, p, nullptr, 2.0 / 24, Layout::prFloat)));
}

TEST(RenderCommand, UseGpuFallsBackToTheSoftwareRendererSilently) {
    // Id 402 is on by default, so only off needs setting. Equal bits from the two, with no
    // message, are what a silent fallback means.
    EffectHost on(App::premiere), off(App::premiere);
    off.set(402, 0);
    const Frame in = testFrame(16, 9);
    const Frame a = viaEffect(on.host, in, Layout::prFloat, HostTime::frame(1, 24));
    EXPECT_FALSE(on.host.messageShown());
    EXPECT_TRUE(sameBits(a, viaEffect(off.host, in, Layout::prFloat, HostTime::frame(1, 24))));
}

// ------------------------------------------------------------- conversions

TEST(RenderCommand, EightBitInputIsChannelOver255) {
    // (A, R, G, B) = (255, 255, 0, 128) is (1, 0, 128/255, 1) in the frame.
    for (Layout layout : {Layout::ae8, Layout::pr8}) {
        EffectHost e(inproc::appOf(layout));
        World in = inproc::makeWorld(layout, 1, 1);
        const bool argb = layout == Layout::ae8;
        const unsigned char px[4] = {255, 255, 0, 128};  // A R G B
        if (argb) {
            std::memcpy(in.row(0), px, 4);
        } else {
            const unsigned char bgra[4] = {128, 0, 255, 255};
            std::memcpy(in.row(0), bgra, 4);
        }
        World out = inproc::makeWorld(layout, 1, 1);
        ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);

        Image src;
        src.w = src.h = 1;
        src.px = {1.0f, 0.0f, 128.0f / 255.0f, 1.0f};
        Image want;
        render(src, want, Params{}, nullptr, 0.0);
        EXPECT_TRUE(sameBits(inproc::worldToFrame(out), quantised(toFrame(want), layout))) << inproc::layoutName(layout);

        // The look is switched off on the same host and worlds. 128 / 255 * 255 has to come back
        // as 128, so a pass through the float frame loses nothing.
        passThrough(e);
        ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
        EXPECT_EQ(out.bytes, in.bytes);
    }
}

TEST(RenderCommand, SixteenBitFullScaleIs32768) {
    EffectHost e;
    World in = inproc::makeWorld(Layout::ae16, 2, 1);
    // Besides the full scale, the middle and 0, the pixels hold 1, 2 and 32767, the values beside
    // the ends, which a round trip with lost precision would shift.
    const std::uint16_t px[8] = {32768, 32768, 16384, 0, 32768, 1, 2, 32767};  // A R G B twice
    std::memcpy(in.row(0), px, sizeof px);
    World out = inproc::makeWorld(Layout::ae16, 2, 1);
    passThrough(e);
    ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
    EXPECT_EQ(out.bytes, in.bytes);

    // 32768 enters as exactly 1.0.
    EffectHost d;
    // d still has the default look, so this render shows the scale on the way in: 16384 has to
    // enter as 0.5 and 1 as 1 / 32768.
    ASSERT_EQ(d.host.render(in, out, {}), PF_Err_NONE);
    Image src;
    src.w = 2;
    src.h = 1;
    src.px = {1.0f, 0.5f, 0.0f, 1.0f, 1.0f / 32768, 2.0f / 32768, 32767.0f / 32768, 1.0f};
    Image want;
    render(src, want, Params{}, nullptr, 0.0);
    EXPECT_TRUE(sameBits(inproc::worldToFrame(out), quantised(toFrame(want), Layout::ae16)));
}

// A constant LUT before the look and mix 0 put an exact value into the
// output frame; the layouts then store it by their own rule.
TEST(RenderCommand, OutputValuesAreClampedScaledAndRounded) {
    const struct {
        float v;
        // Derived as clamp to 0..1, scale, round to nearest: 0.5 * 255 = 127.5 gives 128, 0.25 *
        // 255 = 63.75 gives 64 and 0.75 * 255 = 191.25 gives 191. With 32768 as scale, 0.75 gives
        // 24576.
        unsigned eight, sixteen;
    } cases[] = {{0.5f, 128, 16384}, {-0.2f, 0, 0}, {1.7f, 255, 32768}, {1.0f, 255, 32768}, {0.0f, 0, 0},
                 {0.25f, 64, 8192}, {0.75f, 191, 24576}};
    for (const auto& c : cases) {
        for (Layout layout : kLayouts) {
            EffectHost e(inproc::appOf(layout));
            // The table holds one colour throughout, so the output does not depend on the input
            // colour or on interpolation between entries.
            storeLut(e, lutRecord(2, constantTable(2, c.v, c.v, c.v)));
            // Before the look, the LUT changes the frame that counts as dry, so mix 0 still lets
            // its values through.
            e.set(503, 2);  // Before the look
            passThrough(e);
            World in = inproc::makeWorld(layout, 1, 1);
            inproc::frameToWorld(inproc::makeFrame(1, 1, 0, 0, 0, 1), in);
            World out = inproc::makeWorld(layout, 1, 1);
            ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
            const unsigned char* p = out.row(0);
            switch (layout) {
                case Layout::ae8:
                    EXPECT_EQ(p[0], 255);
                    for (int k = 1; k < 4; ++k) EXPECT_EQ(p[k], c.eight) << c.v;
                    break;
                case Layout::pr8:
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k], c.eight) << c.v;
                    EXPECT_EQ(p[3], 255);
                    break;
                case Layout::ae16: {
                    std::uint16_t q[4];
                    std::memcpy(q, p, sizeof q);
                    EXPECT_EQ(q[0], 32768);
                    for (int k = 1; k < 4; ++k) EXPECT_EQ(q[k], c.sixteen) << c.v;
                    break;
                }
                case Layout::prFloat: {
                    float f[4];
                    std::memcpy(f, p, sizeof f);
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(f[k], c.v);  // no clamp
                    EXPECT_EQ(f[3], 1.0f);
                    break;
                }
            }
        }
    }
}

TEST(RenderCommand, ChannelsLandInTheirLayoutsPlaces) {
    for (Layout layout : {Layout::ae8, Layout::pr8}) {
        EffectHost e(inproc::appOf(layout));
        passThrough(e);
        World in = inproc::makeWorld(layout, 1, 1);
        // Red 10, green 20, blue 30 and alpha 40: each channel has its own value, so a swap of any
        // two shows in the bytes.
        inproc::frameToWorld(inproc::makeFrame(1, 1, 10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f), in);
        World out = inproc::makeWorld(layout, 1, 1);
        ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
        const std::vector<unsigned char> want =
            layout == Layout::ae8 ? std::vector<unsigned char>{40, 10, 20, 30} : std::vector<unsigned char>{30, 20, 10, 40};
        EXPECT_EQ(out.bytes, want) << inproc::layoutName(layout);
    }
}

TEST(RenderCommand, FloatInputIsCleanedOfNonFiniteValues) {
    EffectHost e(App::premiere);
    Frame in = testFrame(8, 6);
    const float inf = std::numeric_limits<float>::infinity();
    // One bad value each in red, blue and alpha, of three kinds: NaN and both infinities. 1.7 and
    // -0.2 are finite, so they are out of range but not cleaned.
    in.at(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
    in.at(2, 3)[2] = -inf;
    in.at(5, 0)[3] = inf;
    in.at(7, 5)[1] = 1.7f;
    in.at(0, 5)[0] = -0.2f;
    const Frame got = viaEffect(e.host, in, Layout::prFloat);
    for (float v : got.rgba) ASSERT_TRUE(std::isfinite(v));
    Frame clean = in;
    clean.at(1, 1)[0] = 0;
    clean.at(2, 3)[2] = 0;
    clean.at(5, 0)[3] = 0;
    EXPECT_TRUE(sameBits(got, direct(clean, Params{}, nullptr, 0, Layout::prFloat)));

    // Out-of-range values pass through the float layout unchanged.
    passThrough(e);
    const Frame same = viaEffect(e.host, clean, Layout::prFloat);
    EXPECT_EQ(same.at(7, 5)[1], 1.7f);
    EXPECT_EQ(same.at(0, 5)[0], -0.2f);
}

// A value that is not a number never reaches an integer conversion: it is
// stored as 0.
TEST(RenderCommand, NotANumberBecomesZeroInIntegerLayouts) {
    for (Layout layout : {Layout::ae8, Layout::ae16, Layout::pr8}) {
        EffectHost e(inproc::appOf(layout));
        // Integer input cannot hold a NaN, so it enters as a control value. Mixing with it makes
        // NaN inside the render, and the store into the world has to cope with that.
        e.set(kMix, std::numeric_limits<double>::quiet_NaN());
        const Frame in = testFrame(6, 4);
        Params p;
        p.mix = std::numeric_limits<float>::quiet_NaN();
        const Frame got = viaEffect(e.host, in, layout);
        EXPECT_TRUE(sameBits(got, direct(in, p, nullptr, 0, layout))) << inproc::layoutName(layout);
        for (float v : got.rgba) ASSERT_TRUE(std::isfinite(v));
    }
}

// ----------------------------------------------------------------- geometry

TEST(RenderCommand, TopHostRowStaysOnTop) {
    for (Layout layout : kLayouts) {
        EffectHost e(inproc::appOf(layout));
        passThrough(e);
        // With red on row 0 and blue on row 3, a frame stored upside down would show each colour
        // where the other is expected.
        Frame in = inproc::makeFrame(5, 4, 0, 0, 0, 1);
        for (int x = 0; x < 5; ++x) in.at(x, 0)[0] = 1.0f;      // red top row
        for (int x = 0; x < 5; ++x) in.at(x, 3)[2] = 1.0f;      // blue bottom row
        const Frame out = viaEffect(e.host, in, layout);
        EXPECT_EQ(out.at(2, 0)[0], 1.0f) << inproc::layoutName(layout);
        EXPECT_EQ(out.at(2, 0)[2], 0.0f);
        EXPECT_EQ(out.at(2, 3)[2], 1.0f);
        EXPECT_EQ(out.at(2, 3)[0], 0.0f);
    }
}

TEST(RenderCommand, ALargerOutputWorldKeepsWhatLiesBeyondTheFrame) {
    for (Layout layout : kLayouts) {
        EffectHost e(inproc::appOf(layout));
        const Frame src = testFrame(6, 4);
        World in = inproc::makeWorld(layout, 6, 4);
        inproc::frameToWorld(src, in);
        // The output is three pixels wider and three rows taller than the frame. The loop below
        // checks whole rows up to rowbytes, so bytes behind the last pixel have to stay unchanged
        // as well.
        World out = inproc::makeWorld(layout, 9, 7, 12);
        std::memset(out.bytes.data(), 0x3C, out.bytes.size());
        ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
        const int bpp = inproc::bytesPerPixel(layout);
        for (int y = 0; y < 7; ++y)
            for (int b = 0; b < out.rowbytes; ++b) {
                // With four bytes per pixel, as in ae8, only bytes 0 to 23 of rows 0 to 3 may
                // change.
                const bool written = y < 4 && b < 6 * bpp;
                if (!written) {
                    ASSERT_EQ(out.row(y)[b], 0x3C) << inproc::layoutName(layout) << " row " << y << " byte " << b;
                }
            }
        const Frame got = inproc::worldToFrame(out);
        const Frame want = direct(src, Params{}, nullptr, 0, layout);
        for (int y = 0; y < 4; ++y)
            EXPECT_EQ(std::memcmp(got.at(0, y), want.at(0, y), sizeof(float) * 4 * 6), 0) << inproc::layoutName(layout);
    }
}

TEST(RenderCommand, ASmallerOutputWorldGetsTheTopLeftOfTheFrame) {
    EffectHost e;
    const Frame src = testFrame(8, 8);
    World in = inproc::makeWorld(Layout::ae8, 8, 8);
    inproc::frameToWorld(src, in);
    World out = inproc::makeWorld(Layout::ae8, 3, 2);
    ASSERT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
    const Frame got = inproc::worldToFrame(out);
    // The expected values come from rendering all 8 by 8 pixels and then cropping; the size of the
    // output must not change what the look sees.
    const Frame want = direct(src, Params{}, nullptr, 0, Layout::ae8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(got.at(x, y)[c], want.at(x, y)[c]);
}

TEST(RenderCommand, AnEmptyFrameWritesNothing) {
    EffectHost e;
    World in = inproc::makeWorld(Layout::ae8, 0, 0);
    World out = inproc::makeWorld(Layout::ae8, 2, 2);
    std::memset(out.bytes.data(), 0x77, out.bytes.size());
    EXPECT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
    for (unsigned char b : out.bytes) EXPECT_EQ(b, 0x77);
}

// --------------------------------------------------------------- chain rule

Params withOrder(std::initializer_list<Section> order) {
    Params p;
    int k = 0;
    // The list has to name all six sections, since a slot left out would keep its default and
    // could repeat a section.
    for (Section s : order) p.order[k++] = s;
    return p;
}

// The popups can hold repeats and numbers out of range, but each section has to run exactly once.
// A number is first clamped to 1..6; the first use of a section keeps its place, later repeats are
// dropped, and sections that were not picked follow at the end in their standard order.
TEST(RenderCommand, ChainPopupsBecomeAPermutation) {
    using S = Section;
    // First row: 3, 3, 1, 6, 6, 5 keeps 3, 1, 6, 5 and then adds 2 and 4. Fourth row: 0, 9, -4, 2,
    // 2, 2 clamps to 1, 6, 1, 2, 2, 2, keeps 1, 6, 2 and then adds 3, 4 and 5.
    const struct {
        int popups[6];
        Params want;
    } cases[] = {
        {{3, 3, 1, 6, 6, 5}, withOrder({S::squash, S::offset, S::grain, S::print, S::scatter, S::glue})},
        {{1, 2, 3, 4, 5, 6}, withOrder({S::offset, S::scatter, S::squash, S::glue, S::print, S::grain})},
        {{6, 6, 6, 6, 6, 6}, withOrder({S::grain, S::offset, S::scatter, S::squash, S::glue, S::print})},
        {{0, 9, -4, 2, 2, 2}, withOrder({S::offset, S::grain, S::scatter, S::squash, S::glue, S::print})},
        {{6, 5, 4, 3, 2, 1}, withOrder({S::grain, S::print, S::glue, S::squash, S::scatter, S::offset})},
    };
    const Frame in = testFrame(24, 14);
    for (const auto& c : cases) {
        Params want = c.want;
        EffectHost e(App::premiere);
        e.set(id::slider(sliderIndex("grain")), 0.3);  // strong grain, so that where it runs shows
        want.grain = 0.3f;
        for (int k = 0; k < 6; ++k) e.set(201 + k, c.popups[k]);
        EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::prFloat, HostTime::frame(1, 24)),
                             direct(in, want, nullptr, 1.0 / 24, Layout::prFloat)))
            << c.popups[0] << c.popups[1] << c.popups[2] << c.popups[3] << c.popups[4] << c.popups[5];
    }
    // The order is visible: Grain first is not Grain last.
    EffectHost a(App::premiere), b(App::premiere);
    // Turns the popups round to 6, 5, 4, 3, 2, 1. Without this check the cases above could all
    // pass with a renderer that ignores the order.
    for (int k = 0; k < 6; ++k) b.set(201 + k, 6 - k);
    EXPECT_FALSE(sameBits(viaEffect(a.host, in, Layout::prFloat), viaEffect(b.host, in, Layout::prFloat)));
}

// ---------------------------------------------------------------- the LUT

TEST(RenderCommand, StoredLutIsAppliedBeforeOrAfterTheLook) {
    const Lut lut = lutOf(5, swapTable(5));
    const Frame in = testFrame(19, 11);
    for (int pos : {2, 3}) {
        EffectHost e(App::premiere);
        storeLut(e, lutRecord(5, lut.data, "swap.cube"));
        e.set(503, pos);
        e.set(504, 0.75);
        Params p;
        p.lutPos = pos - 1;
        p.lutAmt = 0.75f;
        const Frame got = viaEffect(e.host, in, Layout::prFloat);
        EXPECT_TRUE(sameBits(got, direct(in, p, &lut, 0, Layout::prFloat))) << pos;
        // Guards against a test in which the LUT has no visible effect and both renders agree for
        // that reason.
        EXPECT_FALSE(sameBits(got, direct(in, Params{}, nullptr, 0, Layout::prFloat)));
        EXPECT_FALSE(e.host.messageShown());
    }
}

// A host that loads the module reads the look back through bwkReadLook: the
// controls as a render reads them, and the stored LUT only where the look
// places one and the record is usable.
TEST(ReadLook, GivesTheLookAndTheLutARenderUses) {
    const Lut lut = lutOf(5, swapTable(5));
    // A LUT comes back only for positions 2 and 3 with a usable record. In the damaged case the
    // rest of the look is still read and the result is still PF_Err_NONE.
    const struct {
        int popup;
        bool damaged;
        bool wantLut;
    } cases[] = {{1, false, false}, {2, false, true}, {3, false, true}, {3, true, false}};
    for (const auto& c : cases) {
        EffectHost e(App::premiere);
        std::vector<unsigned char> record = lutRecord(5, lut.data, "swap.cube");
        // With its magic broken the record is refused by unflatten, so the control then holds the
        // empty record and stored is 164 bytes with size 0.
        if (c.damaged) record[0] ^= 0xff;
        storeLut(e, record);
        e.set(503, c.popup);
        e.set(504, 0.6);
        e.set(id::slider(sliderIndex("bleed")), 0.55);
        e.set(105, 0);                                    // Print off
        e.set(201, static_cast<double>(Section::grain));  // Grain first
        std::vector<PF_ParamDef*> controls;
        // Starts at 0 so that the input layer takes its place and a control's position in the
        // array equals its host index.
        for (int i = 0; i < e.host.paramCount(); ++i) controls.push_back(&e.host.param(i));
        const std::vector<unsigned char> stored = e.host.handleBytes(e.host.arbValue(e.at(505)));
        Params look;
        Lut got;
        ASSERT_EQ(bwkReadLook(controls.data(), stored.data(), stored.size(), &look, &got), PF_Err_NONE);
        EXPECT_EQ(look.bleed, 0.55f);
        EXPECT_FALSE(look.isOn(Section::print));
        EXPECT_EQ(look.order[0], Section::grain);
        EXPECT_EQ(look.lutPos, c.popup - 1);
        EXPECT_EQ(look.lutAmt, 0.6f);
        EXPECT_EQ(got.size, c.wantLut ? 5 : 0) << c.popup << " " << c.damaged;
        if (c.wantLut) {
            EXPECT_EQ(got.data, lut.data);
        }
    }
}

TEST(RenderCommand, LutPositionOffNeverTouchesLutData) {
    EffectHost e(App::premiere);
    storeLut(e, lutRecord(2, swapTable(2)));
    e.set(503, 1);
    const int before = e.host.acquired(kPFHandleSuite);
    // A handle that would fault if anything looked at it.
    PF_ParamDef& data = e.host.param(e.at(505));
    const PF_ArbitraryH kept = data.u.arb_d.value;
    data.u.arb_d.value = reinterpret_cast<PF_ArbitraryH>(std::uintptr_t{0x10});
    const Frame in = testFrame(9, 7);
    const Frame got = viaEffect(e.host, in, Layout::prFloat);
    // The real handle goes back before the comparisons, so nothing later meets the false address.
    data.u.arb_d.value = kept;
    EXPECT_EQ(e.host.acquired(kPFHandleSuite), before);
    EXPECT_TRUE(sameBits(got, direct(in, Params{}, nullptr, 0, Layout::prFloat)));
}

TEST(RenderCommand, UnusableStoredLutsRenderWithoutALut) {
    const float lo[3] = {0, 0, 0}, flat[3] = {0.5f, 1, 1}, bad[3] = {0, std::numeric_limits<float>::infinity(), 1};
    std::vector<float> withNan = swapTable(3);
    withNan[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<unsigned char> oneShort = lutRecord(3, swapTable(3));
    // One byte less than 164 + 27 * 12 = 488, so the last float is incomplete.
    oneShort.pop_back();
    // All of these have the magic and at least 164 bytes, so unflatten stores them unchanged and
    // it is the reader at render time that turns them down. Each gives the same picture as no LUT,
    // without an error or a message.
    const std::vector<std::vector<unsigned char>> records = {
        lutRecord(0, {}),                                    // the empty record
        lutRecord(1, constantTable(1, 0.2f, 0.2f, 0.2f)),   // size 1
        lutRecord(257, {}),                                  // size 257, and far too short
        lutRecord(256, std::vector<float>(9, 0.2f)),         // size 256 in a 200-byte value
        oneShort,                                            // a byte short of its table
        lutRecord(3, withNan),                               // a table value that is not a number
        lutRecord(3, swapTable(3), "", lo, lo),              // domain maximum not above the minimum
        lutRecord(3, swapTable(3), "", flat, flat),
        lutRecord(3, swapTable(3), "", lo, bad),             // an infinite domain
    };
    const Frame in = testFrame(11, 7);
    const Frame plain = direct(in, Params{}, nullptr, 0, Layout::prFloat);
    for (std::size_t k = 0; k < records.size(); ++k) {
        EffectHost e(App::premiere);
        storeLut(e, records[k]);
        e.set(503, 2);
        EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::prFloat), plain)) << k;
        EXPECT_FALSE(e.host.messageShown());
        EXPECT_EQ(e.host.acquired(kPFHandleSuite), e.host.released(kPFHandleSuite));
    }
}

TEST(RenderCommand, BytesBeyondTheTableAreIgnored) {
    const Lut lut = lutOf(2, swapTable(2));
    std::vector<unsigned char> record = lutRecord(2, lut.data, "x");
    // The table ends at byte 260 and the value now at 300. Read as a float, four 0xFF bytes are a
    // NaN, so a reader that took them in would turn the record down.
    record.insert(record.end(), 40, 0xFF);
    EffectHost e(App::premiere);
    storeLut(e, record);
    e.set(503, 3);
    Params p;
    p.lutPos = 2;
    const Frame in = testFrame(7, 5);
    EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::prFloat), direct(in, p, &lut, 0, Layout::prFloat)));
}

// ------------------------------------------------------------------- time

TEST(RenderCommand, TimeIsCurrentTimeOverTimeScale) {
    EffectHost e(App::premiere);
    e.set(id::slider(sliderIndex("grain")), 0.25);  // grain moves with time
    Params p;
    p.grain = 0.25f;
    const Frame in = testFrame(16, 10);
    // 1001 / 24000 is about 0.0417 seconds, one frame at 23.976 per second. The division has to be
    // done in floating point, or it would give 0.
    const Frame at1 = viaEffect(e.host, in, Layout::prFloat, HostTime{1001, 24000});
    EXPECT_TRUE(sameBits(at1, direct(in, p, nullptr, 1001.0 / 24000, Layout::prFloat)));
    EXPECT_FALSE(sameBits(at1, viaEffect(e.host, in, Layout::prFloat, HostTime{0, 24000})));
    // A time scale of 0 is time 0.
    EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::prFloat, HostTime{5, 0}),
                         direct(in, p, nullptr, 0.0, Layout::prFloat)));
}

// ---------------------------------------------------------------- failures

TEST(RenderCommand, UnknownPremierePixelFormatRendersNothing) {
    EffectHost e(App::premiere);
    // A format outside the known layouts. The effect has to decide before it writes, so the output
    // keeps its fill, and only the result code reports it.
    e.host.overridePixelFormat(PF_FOURCC('Y', 'U', 'V', 'A'));
    World in = inproc::makeWorld(Layout::pr8, 3, 3);
    World out = inproc::makeWorld(Layout::pr8, 3, 3);
    std::memset(out.bytes.data(), 0x11, out.bytes.size());
    EXPECT_EQ(e.host.render(in, out, {}), PF_Err_UNRECOGNIZED_PARAM_TYPE);
    EXPECT_FALSE(e.host.messageShown());
    for (unsigned char b : out.bytes) EXPECT_EQ(b, 0x11);
    EXPECT_EQ(e.host.acquired(kPFPixelFormatSuite), e.host.released(kPFPixelFormatSuite));
}

TEST(RenderCommand, PixelFormatLeftUnwrittenMeansEightBit) {
    EffectHost e(App::premiere);
    // The host answers the format query without writing a format. The effect then has to take the
    // world as pr8, so its own starting value counts.
    e.host.overridePixelFormat(std::nullopt);
    const Frame in = testFrame(6, 5);
    EXPECT_TRUE(sameBits(viaEffect(e.host, in, Layout::pr8), direct(in, Params{}, nullptr, 0, Layout::pr8)));
}

TEST(RenderCommand, MissingSuitesEndTheFrameWithTheirMessage) {
    {
        EffectHost e(App::premiere);
        e.host.setSuiteMissing(kPFPixelFormatSuite);
        World in = inproc::makeWorld(Layout::prFloat, 2, 2), out = inproc::makeWorld(Layout::prFloat, 2, 2);
        EXPECT_EQ(e.host.render(in, out, {}), 13);
        EXPECT_EQ(e.host.message(), "Not able to acquire AEFX Suite.");
        EXPECT_TRUE(e.host.messageShown());
    }
    {
        EffectHost e;
        // With the LUT in use the render needs the record, and so the handle suite. It has to
        // notice that the suite is absent before it writes any pixel.
        e.set(503, 2);
        e.host.setSuiteMissing(kPFHandleSuite);
        World in = inproc::makeWorld(Layout::ae8, 2, 2), out = inproc::makeWorld(Layout::ae8, 2, 2);
        std::memset(out.bytes.data(), 0x42, out.bytes.size());
        EXPECT_EQ(e.host.render(in, out, {}), 13);
        EXPECT_EQ(e.host.message(), "Not able to acquire AEFX Suite.");
        for (unsigned char b : out.bytes) EXPECT_EQ(b, 0x42);
        // With the LUT off the handle suite is not needed.
        e.set(503, 1);
        EXPECT_EQ(e.host.render(in, out, {}), PF_Err_NONE);
    }
}

// A layer too large to hold as floats ends the frame with an error result
// and leaves the output alone.
// The effect keeps its float frames for the next render: a frame that finds
// a larger or a different picture's frame waiting renders as a fresh one.
TEST(RenderCommand, KeptFramesLeaveNoTraceInTheNextFrame) {
    EffectHost e;
    const Frame big = testFrame(40, 30);
    const Frame smaller = testFrame(23, 11);
    Frame flat = testFrame(40, 30);
    for (float& v : flat.rgba) v = 0.25f;
    struct Step {
        const Frame* in;
        int frame;
    };
    // One host runs all steps, so each frame meets what the last one left: 23 by 11 grows to 40 by
    // 30 and shrinks again, then a flat picture and a detailed one of the same size follow each
    // other.
    const Step steps[] = {{&smaller, 1}, {&big, 2}, {&smaller, 3}, {&flat, 4}, {&big, 5}, {&smaller, 6}};
    for (const Step& s : steps) {
        const Frame got = viaEffect(e.host, *s.in, Layout::ae16, HostTime::frame(s.frame, 24));
        const Frame want = direct(*s.in, Params{}, nullptr, s.frame / 24.0, Layout::ae16);
        EXPECT_TRUE(sameBits(got, want)) << "frame " << s.frame << " differs by " << maxDiff(got, want);
    }
}

TEST(RenderCommand, AFrameThatCannotBeAllocatedFailsCleanly) {
    EffectHost e;
    World out = inproc::makeWorld(Layout::ae8, 2, 2);
    std::memset(out.bytes.data(), 0x42, out.bytes.size());
    // The layers are described by hand, as a real world of the sizes below could not be made.
    // dummy is only an address to pass; the failure comes before any pixel is read.
    PF_LayerDef outLayer{0, out.bytes.data(), out.rowbytes, 2, 2};
    unsigned char dummy[16] = {};
    e.host.param(0).u.ld = PF_LayerDef{0, dummy, 0, 0x7FFFFFFF, 0x7FFFFFFF};  // beyond any vector's size
    // At four floats a pixel the count is about 2^64, above max_size, which a vector reports with
    // std::length_error and not std::bad_alloc. That is why this size and the one below end in
    // different results.
    EXPECT_EQ(e.host.send(PF_Cmd_RENDER, nullptr, &outLayer), PF_Err_INTERNAL_STRUCT_DAMAGED);
    for (unsigned char b : out.bytes) EXPECT_EQ(b, 0x42);

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing an allocation";
#else
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = 1;
    // Mode 1 makes Linux grant the request whatever its size, so the allocation would not fail.
    // Where the file cannot be read the behaviour is unknown, and the test is skipped as well.
    if (!(mode >> overcommit) || overcommit == 1) GTEST_SKIP() << "memory is overcommitted without limit here";
    // 2^40 pixels: more memory than any machine offers.
    e.host.param(0).u.ld = PF_LayerDef{0, dummy, 0, 1 << 20, 1 << 20};
    // At four floats a pixel this is 2^44 bytes, 16 TiB: a length a vector accepts but memory
    // cannot supply.
    EXPECT_EQ(e.host.send(PF_Cmd_RENDER, nullptr, &outLayer), PF_Err_OUT_OF_MEMORY);
    for (unsigned char b : out.bytes) EXPECT_EQ(b, 0x42);
#endif
}

}  // namespace
}  // namespace bwk::test
