// Hostile inputs named one by one, each through the fuzz targets' checks
// and with the behaviour it must have: documents nested too deep or ten
// megabytes long, frames with no pixels, one pixel wide or not numbers at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/looks.h"
#include "fuzz/checks.h"
#include "gpu/metal_render.h"
#include "host/effect.h"
#include "host/inproc/host.h"
#include "host/layout.h"
#include "platform/desktop_hooks.h"

namespace bwk::fuzz {
namespace {

std::vector<std::string> failures;

void record(const char* target, const std::string& what) { failures.push_back(std::string(target) + ": " + what); }

// Runs a check with failures recorded as test failures.
class Checked : public ::testing::Test {
protected:
    void SetUp() override {
        failures.clear();
        setFailureHandler(record);
    }
    void TearDown() override {
        setFailureHandler(nullptr);
        for (const std::string& f : failures) ADD_FAILURE() << f;
    }
    static void run(void (*check)(const std::uint8_t*, std::size_t), const std::string& text) {
        check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
};

// A look document of at least `bytes` bytes: the exposure, then nested
// arrays, objects and strings.
std::string hugeDocument(std::size_t bytes) {
    std::string doc = "{\"params\":{\"exposure\":0.5},\"pad\":[";
    const std::string item = "[1.25,[null,{\"k\":\"" + std::string(90, 'y') + "\"}]],";
    doc.reserve(bytes + item.size() + 4);
    while (doc.size() < bytes) doc += item;
    doc += "0]}";
    return doc;
}

// ------------------------------------------------------------------ documents

TEST_F(Checked, TenMegabyteLookDocumentIsRead) {
    const std::string doc = hugeDocument(10u << 20);
    Params p;
    ASSERT_TRUE(paramsFromJson(doc, p));
    EXPECT_EQ(p.exposure, 0.5f);
    run(checkLook, doc);  // pasted through the effect, the control gets it too
}

TEST_F(Checked, DeepNestingIsNoLookWhereverItIsPasted) {
    for (const std::string& doc : {"{\"params\":" + std::string(200000, '['),
                                   "{\"params\":{\"exposure\":1}, \"x\":" + std::string(100000, '{'),
                                   std::string(300000, '[') + std::string(300000, ']')}) {
        Params p;
        std::string err;
        EXPECT_FALSE(paramsFromJson(doc, p, &err));
        EXPECT_EQ(err, "Not a JSON object");
        run(checkJson, doc);
        run(checkLook, doc);  // the paste shows its message and changes nothing
    }
}

// ------------------------------------------------------------------ frames

Image frame(int w, int h, float value = 0.4f) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.assign(static_cast<std::size_t>(w) * h * 4, value);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        img.px[i] = value + 0.5f * std::sin(0.37f * static_cast<float>(i));
        if (i % 4 == 3) img.px[i] = 0.25f + 0.5f * static_cast<float>(i % 3);
    }
    return img;
}

// A 3-point LUT that swaps red and blue.
Lut swapLut() {
    Lut lut;
    lut.size = 3;
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g)
            for (int r = 0; r < 3; ++r) lut.data.insert(lut.data.end(), {b * 0.5f, g * 0.5f, r * 0.5f});
    return lut;
}

TEST_F(Checked, FramesWithoutPixelsOrOnePixelWideRenderOnBothRenderers) {
    gpuUseSoftwareDevice();
    const Lut lut = swapLut();
    Params look;
    ASSERT_TRUE(paramsFromJson(kBwkPresets[3].doc, look));  // "Night halation": every chain runs
    look.lutPos = 1;
    const std::pair<int, int> sizes[] = {{0, 7}, {7, 0}, {0, 0}, {1, 20000}, {20000, 1}, {1, 1}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        checkRenderCase(frame(w, h), look, &lut, 1.5);
        checkRenderCase(frame(w, h), Params{}, nullptr, 0.0);
    }
}

// Frames of NaN or infinities reach the effect as float frames: the host
// adapter cleans them to 0 (alpha included), so what comes back is finite
// and transparent, on either renderer.
TEST_F(Checked, FramesOfNonFiniteValuesComeBackFiniteAndTransparent) {
    gpuUseSoftwareDevice();
    inproc::Host host(PluginDataEntryFunction2, EffectMain, inproc::App::premiere);
    host.setUp();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const float v : {nan, -nan, inf, -inf}) {
        for (const int gpu : {0, 1}) {
            SCOPED_TRACE(std::to_string(v) + (gpu ? " on the GPU" : " on the CPU"));
            host.setValue(host.indexOfId(id::useGpu), gpu);
            const inproc::Frame in = inproc::makeFrame(37, 33, v, v, v, v);
            inproc::Frame out;
            ASSERT_EQ(host.render(in, out, inproc::HostTime{}, inproc::Layout::prFloat), PF_Err_NONE);
            ASSERT_EQ(out.rgba.size(), in.rgba.size());
            int notFinite = 0, opaque = 0;
            for (std::size_t i = 0; i < out.rgba.size(); ++i) {
                notFinite += !std::isfinite(out.rgba[i]);
                if (i % 4 == 3) opaque += out.rgba[i] != 0.0f;
            }
            EXPECT_EQ(notFinite, 0);
            EXPECT_EQ(opaque, 0);
        }
    }
}

// Finite values far beyond any picture overflow the looks' formulas; the float
// layout must still hand the host only finite values.
TEST_F(Checked, HugeFiniteFloatFramesComeBackFinite) {
    gpuUseSoftwareDevice();
    inproc::Host host(PluginDataEntryFunction2, EffectMain, inproc::App::premiere);
    host.setUp();
    for (const float v : {1e9f, -1e9f, 3e38f, -3e38f}) {
        for (const int gpu : {0, 1}) {
            SCOPED_TRACE(std::to_string(v) + (gpu ? " on the GPU" : " on the CPU"));
            host.setValue(host.indexOfId(id::useGpu), gpu);
            const inproc::Frame in = inproc::makeFrame(37, 33, v, 0.5f, v, 1.0f);
            inproc::Frame out;
            ASSERT_EQ(host.render(in, out, inproc::HostTime{}, inproc::Layout::prFloat), PF_Err_NONE);
            ASSERT_EQ(out.rgba.size(), in.rgba.size());
            int notFinite = 0;
            for (const float f : out.rgba) notFinite += !std::isfinite(f);
            EXPECT_EQ(notFinite, 0);
        }
    }
}

}  // namespace
}  // namespace bwk::fuzz
