// The look's colour as one function of a pixel, and its .cube file.
#include "engine/colour_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/cube.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "tests/engine/test_luts.h"

namespace bwk {
namespace {

Params builtIn(int k) {
    Params p;
    EXPECT_TRUE(paramsFromJson(kBwkPresets[k].doc, p));
    return p;
}

// A frame holding every grid point of an n-point cube once, red fastest.
Image gridFrame(int n) {
    Image img;
    img.w = n * n;
    img.h = n;
    img.px.resize(static_cast<std::size_t>(n) * n * n * 4);
    const float last = static_cast<float>(n - 1);
    for (int i = 0; i < n * n * n; ++i) {
        float* p = img.px.data() + 4 * static_cast<std::size_t>(i);
        p[0] = static_cast<float>(i % n) / last;
        p[1] = static_cast<float>(i / n % n) / last;
        p[2] = static_cast<float>(i / (n * n)) / last;
        p[3] = 1.0f;
    }
    return img;
}

// Largest difference between a LUT's grid and a frame made by gridFrame.
float largestDifference(const Lut& lut, const Image& img) {
    float d = 0.0f;
    for (std::size_t i = 0; i < lut.data.size() / 3; ++i)
        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(lut.data[3 * i + c] - img.px[4 * i + c]));
    return d;
}

using fixtures::warmCube;

// Every grid point of the baked LUT is what the renderer gives that colour
// with the spatial parts switched off, in a frame where no pixel's
// neighbourhood looks like the pixel: local squash is gone, everything else
// of the chain is there, in the look's order, with the LUT where it is placed.
TEST(ColourTransform, GridPointsAreTheRenderWithoutTheLeftOutParts) {
    struct Case {
        std::string name;
        Params look;
        bool withLut;
    };
    std::vector<Case> cases;
    for (int k = 0; k < kBwkPresetCount; ++k) cases.push_back({kBwkPresets[k].name, builtIn(k), false});
    Params reordered = builtIn(2);  // "Squashed print", Print and Glue before Squash
    reordered.order[0] = Section::print;
    reordered.order[1] = Section::glue;
    reordered.order[2] = Section::grain;
    reordered.order[3] = Section::squash;
    reordered.order[4] = Section::offset;
    reordered.order[5] = Section::scatter;
    cases.push_back({"reordered", reordered, false});
    Params before = builtIn(3);
    before.lutPos = 1;
    before.lutAmt = 0.7f;
    before.mix = 0.6f;
    cases.push_back({"LUT before, mix 0.6", before, true});
    Params after = builtIn(4);
    after.lutPos = 2;
    after.lutAmt = 0.8f;
    after.exposure = 1.5f;
    cases.push_back({"LUT after, exposure 1.5", after, true});

    const Lut warm = warmCube();
    const Image grid = gridFrame(9);
    for (const Case& c : cases) {
        const Lut* lut = c.withLut ? &warm : nullptr;
        Image rendered;
        render(grid, rendered, colourOnly(c.look), lut, 0.0);
        const Lut baked = bakeColour(c.look, lut, 9);
        ASSERT_EQ(baked.size, 9);
        ASSERT_EQ(baked.data.size(), 3u * 9 * 9 * 9);
        EXPECT_LT(largestDifference(baked, rendered), 2e-6f) << c.name;
    }
}

TEST(ColourTransform, ColourOnlySwitchesOffWhatWorksAcrossTheFrameOrOverTime) {
    Params p = builtIn(3);
    p.grainSolo = true;
    const Params c = colourOnly(p);
    EXPECT_FALSE(c.isOn(Section::offset));
    EXPECT_FALSE(c.isOn(Section::scatter));
    EXPECT_FALSE(c.isOn(Section::grain));
    EXPECT_TRUE(c.isOn(Section::squash));
    EXPECT_TRUE(c.isOn(Section::glue));
    EXPECT_TRUE(c.isOn(Section::print));
    EXPECT_EQ(c.vignette, 0.0f);
    EXPECT_EQ(c.detail, 0.0f);
    EXPECT_FALSE(c.grainSolo);
    EXPECT_EQ(c.exposure, p.exposure);
    EXPECT_EQ(c.hiAmt, p.hiAmt);
}

// "Clean" leaves every colour alone except where its tone curve's soft clip
// acts: linear values from 0.9 up approach 1 without reaching it.
TEST(ColourTransform, CleanIsTheIdentityApartFromTheSoftClip) {
    const Lut lut = bakeColour(builtIn(0), nullptr, 33);
    float identity = 0.0f, clipped = 0.0f;
    int touched = 0;
    for (int i = 0; i < 33 * 33 * 33; ++i) {
        const float in[3] = {static_cast<float>(i % 33) / 32.0f, static_cast<float>(i / 33 % 33) / 32.0f,
                             static_cast<float>(i / (33 * 33)) / 32.0f};
        for (int c = 0; c < 3; ++c) {
            const float out = lut.data[3 * static_cast<std::size_t>(i) + c];
            const float lin = toLin(in[c]);
            if (lin < 0.9f) {
                identity = std::max(identity, std::fabs(out - in[c]));
            } else {
                ++touched;
                const float soft = 0.9f + 0.1f * (1.0f - std::exp(-(lin - 0.9f) / 0.1f));
                clipped = std::max(clipped, std::fabs(out - toSrgb(soft)));
            }
        }
    }
    EXPECT_LT(identity, 2e-6f);
    EXPECT_LT(clipped, 2e-6f);
    EXPECT_GT(touched, 0);
    // White itself comes out just below 1.
    EXPECT_NEAR(lut.data.back(), toSrgb(0.9f + 0.1f * (1.0f - std::exp(-1.0f))), 2e-6f);
}

// With Squash, Glue and Print off, exposure 0 and no LUT, nothing of the
// colour changes: Offset, Scatter and Grain, still on, are left out.
TEST(ColourTransform, EveryColourSectionOffIsTheIdentity) {
    Params p = builtIn(3);  // exposure 0.2, halation, grain, vignette
    p.exposure = 0.0f;
    for (Section s : {Section::squash, Section::glue, Section::print}) p.on[static_cast<int>(s)] = false;
    const Lut lut = bakeColour(p, nullptr, 17);
    float d = 0.0f;
    for (int i = 0; i < 17 * 17 * 17; ++i) {
        const float in[3] = {static_cast<float>(i % 17) / 16.0f, static_cast<float>(i / 17 % 17) / 16.0f,
                             static_cast<float>(i / (17 * 17)) / 16.0f};
        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(lut.data[3 * static_cast<std::size_t>(i) + c] - in[c]));
    }
    EXPECT_LT(d, 1e-6f);

    // Written and read back, within the six decimals of the file.
    std::string text;
    ASSERT_TRUE(cubeText(lut, "Identity", {}, text));
    Lut back;
    ASSERT_TRUE(parseCube(text, back));
    ASSERT_EQ(back.size, 17);
    float e = 0.0f;
    for (std::size_t i = 0; i < back.data.size(); ++i) e = std::max(e, std::fabs(back.data[i] - lut.data[i]));
    EXPECT_LT(e, 6e-7f);
}

// Mix 0 hands back the source, after a LUT placed before the look.
TEST(ColourTransform, MixZeroIsTheSourceAfterTheLutBefore) {
    Params p = builtIn(2);
    p.mix = 0.0f;
    EXPECT_LT(largestDifference(bakeColour(p, nullptr, 5), gridFrame(5)), 1e-7f);
    const Lut warm = warmCube();
    p.lutPos = 1;
    const Lut baked = bakeColour(p, &warm, 5);
    float d = 0.0f;
    for (int i = 0; i < 125; ++i) {
        const V3 src = {static_cast<float>(i % 5) / 4.0f, static_cast<float>(i / 5 % 5) / 4.0f,
                        static_cast<float>(i / 25) / 4.0f};
        const V3 l = lutLookup(warm, src);
        d = std::max({d, std::fabs(baked.data[3 * i] - l.r), std::fabs(baked.data[3 * i + 1] - l.g),
                      std::fabs(baked.data[3 * i + 2] - l.b)});
    }
    EXPECT_LT(d, 1e-7f);
}

TEST(CubeWriter, WritesAFileOurReaderReadsBack) {
    Lut lut;
    lut.size = 2;
    lut.data = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1.25f, -0.125f, 0.3333333f};
    std::string text;
    ASSERT_TRUE(cubeText(lut, "Night halation", {"What stays behind"}, text));
    EXPECT_EQ(text.substr(0, text.find("0.000000")),
              "TITLE \"Night halation\"\n# What stays behind\nLUT_3D_SIZE 2\n");
    EXPECT_NE(text.find("\n1.250000 -0.125000 0.333333\n"), std::string::npos);  // values beyond 0..1 kept
    EXPECT_EQ(text.find("DOMAIN"), std::string::npos);
    EXPECT_EQ(text.find("-0.000000"), std::string::npos);
    Lut back;
    std::string err;
    ASSERT_TRUE(parseCube(text, back, &err)) << err;
    EXPECT_EQ(back.size, 2);
    for (std::size_t i = 0; i < lut.data.size(); ++i) EXPECT_NEAR(back.data[i], lut.data[i], 5e-7f);

    lut.domainMin[0] = -0.5f;
    lut.domainMax[2] = 2.0f;
    ASSERT_TRUE(cubeText(lut, "Wide", {}, text));
    EXPECT_NE(text.find("DOMAIN_MIN -0.500000 0.000000 0.000000\nDOMAIN_MAX 1.000000 1.000000 2.000000\n"),
              std::string::npos);
    ASSERT_TRUE(parseCube(text, back));
    EXPECT_EQ(back.domainMin[0], -0.5f);
    EXPECT_EQ(back.domainMax[2], 2.0f);
}

// A name from a look document is outside text: it can't end the TITLE line,
// close its quotes early or start a line of its own.
TEST(CubeWriter, TitleAndCommentsCannotBreakTheFormat) {
    Lut lut;
    lut.size = 2;
    lut.data.assign(24, 0.5f);
    std::string text;
    ASSERT_TRUE(cubeText(lut, "My \"look\"\nLUT_3D_SIZE 3\r\n0 0 0\\", {"two\nlines"}, text));
    EXPECT_EQ(text.substr(0, text.find("LUT_3D_SIZE 2")),
              "TITLE \"My 'look' LUT_3D_SIZE 3  0 0 0/\"\n# two lines\n");
    Lut back;
    ASSERT_TRUE(parseCube(text, back));
    EXPECT_EQ(back.size, 2);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 8);
}

TEST(CubeWriter, RefusesValuesThatAreNotNumbers) {
    Lut lut;
    lut.size = 2;
    lut.data.assign(24, 0.5f);
    lut.data[7] = std::nanf("");
    std::string text = "kept", err;
    EXPECT_FALSE(cubeText(lut, "x", {}, text, &err));
    EXPECT_EQ(err, "The LUT holds a value that isn't a number");
    EXPECT_EQ(text, "kept");
    lut.data[7] = 0.5f;
    lut.domainMax[1] = INFINITY;
    EXPECT_FALSE(cubeText(lut, "x", {}, text));
}

}  // namespace
}  // namespace bwk
