// The pixel passes' maths are short approximations (fastmath.h), each held
// within 2e-6 of the exact function; a whole frame may move by no more than
// 1e-5 in display values (finer than one step of a 16-bit output) from the
// frames the renderer made before those approximations were shortened. The
// frames of that build are stored in data/frames_before.bin: small frames
// of a test picture (shadows, a ramp, highlights far above white) through
// the default look, every built-in look, the grain-only view and a LUT
// either side of the look. BWK_WRITE_FRAMES=FILE writes this build's
// frames there instead of comparing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/looks.h"
#include "engine/render.h"
#include "perf/test_frame.h"

namespace bwk {
namespace {

constexpr int kW = 32, kH = 18;

Image testPicture() {
    return perf::frameOf(kW, kH, [](float* p, int x, int y, float u, float v) {
        p[0] = u * u;
        p[1] = 0.5f + 0.5f * std::sin(9.0f * u + 4.0f * v);
        p[2] = v * 0.8f;
        if ((x / 4 + y / 3) % 5 == 0) p[0] = p[1] = p[2] = 1.0f + 6.0f * u;  // highlights for the glows
        if (x < 3) p[0] = p[1] = p[2] = 0.002f * static_cast<float>(y);     // deep shadows
        p[3] = 1.0f;
    });
}

struct Case {
    std::string name;
    Params p;
    int lutPos;  // 0 none, 1 before the look, 2 after it
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"default", Params{}, 0});
    Params solo;
    solo.grainSolo = true;
    c.push_back({"grain-only", solo, 0});
    c.push_back({"LUT before", Params{}, 1});
    c.push_back({"LUT after", Params{}, 2});
    for (const LookPreset& look : kBwkPresets) {
        Params p;
        paramsFromJson(look.doc, p);
        c.push_back({look.name, p, 0});
    }
    return c;
}

// Every case's frame, RGB (alpha stays 1), one after the other.
std::vector<float> renderAll() {
    const Image src = testPicture();
    const Lut lut = perf::testCube(17);
    std::vector<float> all;
    for (Case c : cases()) {
        c.p.lutPos = c.lutPos;
        Image out;
        render(src, out, c.p, c.lutPos != 0 ? &lut : nullptr, 0.5);
        for (std::size_t i = 0; i < out.px.size(); ++i)
            if (i % 4 != 3) all.push_back(out.px[i]);
    }
    return all;
}

TEST(FrameTolerance, FramesStayWithin1e5OfTheBuildBefore) {
    const std::vector<float> now = renderAll();
    if (const char* to = std::getenv("BWK_WRITE_FRAMES")) {
        std::FILE* f = std::fopen(to, "wb");
        ASSERT_NE(f, nullptr) << to;
        ASSERT_EQ(std::fwrite(now.data(), sizeof(float), now.size(), f), now.size());
        ASSERT_EQ(std::fclose(f), 0);
        GTEST_SKIP() << "wrote " << to;
    }
    const std::string path = std::string(BWK_TEST_DATA) + "/frames_before.bin";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> before(now.size());
    const std::size_t got = std::fread(before.data(), sizeof(float), before.size(), f);
    std::fclose(f);
    ASSERT_EQ(got, now.size()) << path << ": not the size of this test's frames";
    const std::vector<Case> cs = cases();
    const std::size_t frame = static_cast<std::size_t>(kW) * kH * 3;
    for (std::size_t k = 0; k < cs.size(); ++k) {
        double worst = 0.0;
        for (std::size_t i = k * frame; i < (k + 1) * frame; ++i) {
            ASSERT_FALSE(std::isnan(now[i])) << cs[k].name << " value " << i - k * frame;
            worst = std::max(worst, std::fabs(static_cast<double>(now[i]) - before[i]));
        }
        std::printf("%-26s largest difference %.3g\n", cs[k].name.c_str(), worst);
        EXPECT_LE(worst, 1e-5) << cs[k].name;
    }
}

}  // namespace
}  // namespace bwk
