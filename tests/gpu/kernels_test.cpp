// The kernels on the software device, one dispatch at a time, and the
// device's texel formats and sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "engine/grain.h"
#include "gpu/msl/texture_store.h"
#include "gpu_test_util.h"

namespace bwk {
namespace {

using msl::floatFromHalf;
using msl::halfFromFloat;

// The half conversions and the sampler are called directly, on plain arrays. The kernel tests go
// through the device: texture() makes and fills the inputs, a zeroed UniformBlock gets the entries
// the case needs, run() dispatches one kernel and waits, and read() returns the result as floats.
// Many comparisons are exact, because a copy or a pass-through must not change a single bit beyond
// the rounding of the output format.
TEST(Half, RoundsToNearestEven) {
    // Between 1 and 2 neighbouring halves are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3c00
    // and 0x3c01, and 1 + 3 * 2^-11 midway between 0x3c01 and 0x3c02. Both ties must go to the
    // pattern whose last bit is 0.
    const struct {
        float in;
        std::uint16_t out;
    } rows[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},                        // largest half
        {65519.0f, 0x7bff},                        // just below the midpoint to infinity
        {65520.0f, 0x7c00},                        // rounds to infinity
        {1.0f + 0x1p-11f, 0x3c00},                 // tie: to the even neighbour below
        {1.0f + 3 * 0x1p-11f, 0x3c02},             // tie: to the even neighbour above
        {0x1p-14f, 0x0400},                        // smallest normal
        {0x1p-24f, 0x0001},                        // smallest subnormal
        {0x1p-25f, 0x0000},                        // tie with zero: to zero
        {3 * 0x1p-25f, 0x0002},                    // tie: to even
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const auto& r : rows) EXPECT_EQ(halfFromFloat(r.in), r.out) << r.in;
    // NaN never compares equal, so it can't be a row of the table.
    EXPECT_TRUE(std::isnan(floatFromHalf(halfFromFloat(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Half, EveryHalfSurvivesTheRoundTrip) {
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 0xffff and
    // never end the loop.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const float f = floatFromHalf(static_cast<std::uint16_t>(h));
        // Many bit patterns are NaN, and a NaN need not come back as the same one.
        if (std::isnan(f)) continue;
        ASSERT_EQ(halfFromFloat(f), h) << h;
    }
    // Worked by hand: the exponent bits are 13, giving 2^(13 - 15) = 0.25, and the fraction is
    // 341, so the value is 0.25 * (1 + 341 / 1024).
    EXPECT_EQ(floatFromHalf(0x3555), 0.333251953125f);
}

TEST(Sampler, BilinearRuleWithClampToEdge) {
    // 2 x 2 texture: column values 0 and 1 in red, row values 0 and 10 in green.
    std::vector<float> px = {0, 0, 0, 1, 1, 0, 0, 1, 0, 10, 0, 1, 1, 10, 0, 1};
    msl::Store s;
    s.w = s.h = 2;
    s.f32 = px.data();
    float o[4];
    s.sample(0.25f, 0.25f, 0.0f, true, o);  // a texel centre
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[1], 0.0f);
    // Position 0.5 * 2 - 0.5 = 0.5 is midway between the texel centres on both axes, so red is the
    // mean of 0 and 1 and green the mean of 0 and 10.
    s.sample(0.5f, 0.5f, 0.0f, true, o);
    EXPECT_EQ(o[0], 0.5f);
    EXPECT_EQ(o[1], 5.0f);
    // The first centre, the edge and a point far outside must all give the left column; v = 0.75
    // is the centre of the lower row, hence green 10.
    for (float u : {0.25f, 0.0f, -3.0f}) {
        s.sample(u, 0.75f, 0.0f, true, o);
        EXPECT_EQ(o[0], 0.0f) << u;
        EXPECT_EQ(o[1], 10.0f) << u;
    }
    s.sample(2.0f, 0.5f, 0.0f, true, o);
    EXPECT_EQ(o[0], 1.0f);
    s.sample(0.0f, 0.0f, 0.0f, false, o);  // nearest
    EXPECT_EQ(o[0], 0.0f);

    std::vector<float> one = {0.25f, 0.5f, 0.75f, 1.0f};
    msl::Store single;
    single.w = single.h = 1;
    single.f32 = one.data();
    // With one texel every neighbour clamps to it, so the coordinates can't matter.
    for (float u : {-1.0f, 0.1f, 0.5f, 7.0f}) {
        single.sample(u, 1.0f - u, 0.0f, true, o);
        EXPECT_EQ(o[2], 0.75f) << u;
    }
}

TEST(Sampler, TrilinearInThreeDimensions) {
    // 2 x 2 x 2 identity cube: texel (x, y, z) holds (x, y, z).
    std::vector<float> px(32);
    // The bits of i are the coordinates, with x running fastest: i = 6 is texel (0, 1, 1).
    for (int i = 0; i < 8; ++i) {
        px[4 * i + 0] = static_cast<float>(i & 1);
        px[4 * i + 1] = static_cast<float>((i >> 1) & 1);
        px[4 * i + 2] = static_cast<float>(i >> 2);
        px[4 * i + 3] = 1.0f;
    }
    msl::Store s;
    s.w = s.h = s.d = 2;
    s.is3d = true;
    s.f32 = px.data();
    float o[4];
    // Texel centres lie at 0.25 and 0.75, so 0.25 + 0.5 * t samples the fraction t between them.
    // For t = 0.3 the coordinate is 0.4, and 0.4 * 2 - 0.5 = 0.3, which is the red value expected.
    s.sample(0.25f + 0.5f * 0.3f, 0.25f + 0.5f * 0.6f, 0.25f + 0.5f * 0.9f, true, o);
    EXPECT_NEAR(o[0], 0.3f, 1e-6f);
    EXPECT_NEAR(o[1], 0.6f, 1e-6f);
    EXPECT_NEAR(o[2], 0.9f, 1e-6f);
}

// Runs single kernels on a GPU state of its own.
struct Kernels : ::testing::Test {
    test::SoftGpu gpu;

    // data, when given, must hold w * h * 4 floats and go with rgba32Float, since the upload steps
    // 16 bytes per texel. Both usage flags are set so that one helper serves inputs and outputs.
    std::shared_ptr<mtl::Texture> texture(int w, int h, mtl::PixelFormat f = mtl::PixelFormat::rgba32Float,
                                          const std::vector<float>* data = nullptr) {
        auto d = mtl::TextureDescriptor::texture2D(f, w, h, false);
        d.usage = mtl::usageShaderRead | mtl::usageShaderWrite;
        auto t = gpu.device->newTextureWithDescriptor(d);
        if (data) t->replaceRegion({{0, 0, 0}, {w, h, 1}}, 0, data->data(), 16 * static_cast<std::size_t>(w));
        return t;
    }
    std::shared_ptr<mtl::Texture> identityLut() {
        mtl::TextureDescriptor d;
        d.textureType = mtl::TextureType::type3D;
        d.width = d.height = d.depth = 2;
        auto t = gpu.device->newTextureWithDescriptor(d);
        std::vector<float> px(32);
        for (int i = 0; i < 8; ++i) {
            px[4 * i + 0] = static_cast<float>(i & 1);
            px[4 * i + 1] = static_cast<float>((i >> 1) & 1);
            px[4 * i + 2] = static_cast<float>(i >> 2);
            px[4 * i + 3] = 1.0f;
        }
        // Two texels of 16 bytes make a 32-byte row, and two rows a 64-byte slice.
        t->replaceRegion({{0, 0, 0}, {2, 2, 2}}, 0, 0, px.data(), 32, 64);
        return t;
    }
    // Textures are bound in list order from index 0, so callers must list them in the kernel's own
    // order; the block goes to buffer 0. A failed ASSERT here returns from this helper only, and
    // the calling test carries on.
    void run(const char* kernel, std::initializer_list<std::shared_ptr<mtl::Texture>> textures,
             const UniformBlock& block, int w, int h) {
        ASSERT_TRUE(gpu.g.ok) << gpu.g.error;
        auto commands = gpu.g.queue->commandBuffer();
        auto enc = commands->computeCommandEncoder();
        enc->setComputePipelineState(gpu.g.pipelines.at(kernel));
        int i = 0;
        for (const auto& t : textures) enc->setTexture(t, i++);
        enc->setBytes(block.data(), sizeof(block), 0);
        // One thread per texel: w and h must be the size of the output for all of it to be
        // written.
        enc->dispatchThreads({w, h, 1}, {16, 16, 1});
        enc->endEncoding();
        commands->commit();
        // The output may be read only after this wait, and the status below is final only then.
        commands->waitUntilCompleted();
        ASSERT_EQ(commands->status(), mtl::CommandBufferStatus::completed)
            << (commands->error() ? commands->error()->localizedDescription : "");
    }
    // Any format other than rgba32Float is taken to be four halves, 8 bytes per texel, and widened
    // to float, which is exact.
    static std::vector<float> read(const mtl::Texture& t) {
        std::vector<float> px(static_cast<std::size_t>(t.width()) * t.height() * 4);
        if (t.pixelFormat() == mtl::PixelFormat::rgba32Float) {
            t.getBytes(px.data(), 16 * static_cast<std::size_t>(t.width()), {{0, 0, 0}, {t.width(), t.height(), 1}}, 0);
        } else {
            std::vector<std::uint16_t> h(px.size());
            t.getBytes(h.data(), 8 * static_cast<std::size_t>(t.width()), {{0, 0, 0}, {t.width(), t.height(), 1}}, 0);
            for (std::size_t i = 0; i < h.size(); ++i) px[i] = floatFromHalf(h[i]);
        }
        return px;
    }
};

std::vector<float> pattern(int w, int h) {
    const Image img = test::rampImage(w, h);
    std::vector<float> px(img.px.begin(), img.px.end());
    // This lets a test tell a kernel that copies alpha from one that writes 1.
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 0.25f;  // alpha that is not 1
    return px;
}

TEST_F(Kernels, HalfTexturesRoundOnWrite) {
    std::vector<float> src(4 * 4 * 4, 1.0f / 3.0f);
    auto in = texture(4, 4, mtl::PixelFormat::rgba32Float, &src);
    auto out = texture(4, 4, mtl::PixelFormat::rgba16Float);
    UniformBlock b{};
    b[uSigma] = 0.4f;  // below 0.5: a copy
    run("k_blur", {in, out}, b, 4, 4);
    // The kernel only copies, so the change from 1/3 to the nearest half, 0x3555, comes from
    // storing into the texture.
    for (float v : read(*out)) EXPECT_EQ(v, 0.333251953125f);
}

TEST_F(Kernels, BlurBelowHalfATexelCopiesExactly) {
    const std::vector<float> src = pattern(9, 7);
    auto in = texture(9, 7, mtl::PixelFormat::rgba32Float, &src);
    auto out = texture(9, 7);
    UniformBlock b{};
    b[uSigma] = 0.4f;
    // A step of one texel: a blur that did run would mix neighbours and change the ramp.
    b[uDirX] = 1.0f / 9.0f;
    run("k_blur", {in, out}, b, 9, 7);
    EXPECT_EQ(read(*out), src);
}

TEST_F(Kernels, StageOutsideOneToFiveCopiesWithAlphaOne) {
    const std::vector<float> src = pattern(6, 5);
    auto cur = texture(6, 5, mtl::PixelFormat::rgba32Float, &src);
    auto small = texture(2, 2);
    // Taken from the section table, so a stage added there moves the upper test value along with
    // it.
    int last = 0;  // the highest branch, 5 (Grain)
    for (const SectionInfo& row : kSections) last = std::max(last, row.stage);
    for (float stage : {0.0f, static_cast<float>(last + 1)}) {
        auto out = texture(6, 5);
        UniformBlock b{};
        b[uStage] = stage;
        run("k_stage", {cur, small, small, small, cur, small, out}, b, 6, 5);
        std::vector<float> expected = src;
        for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 1.0f;
        EXPECT_EQ(read(*out), expected) << stage;
    }
}

TEST_F(Kernels, FinalKeepsTransparentPixelsAsTheyCame) {
    std::vector<float> src = pattern(4, 3);
    src[3] = 0.0f;              // pixel 0 fully transparent
    // Pixel 5 is column 1 of row 1, its floats start at 20, and its negative alpha must count as
    // transparent as well.
    src[4 * 5 + 3] = -1.0f;     // pixel 5 too
    src[4 * 5 + 0] = 1.7f;      // with a value outside 0..1
    std::vector<float> work(src.size(), 0.9f);  // a bright finished look
    auto s = texture(4, 3, mtl::PixelFormat::rgba32Float, &src);
    auto cur = texture(4, 3, mtl::PixelFormat::rgba32Float, &work);
    auto lut = identityLut();
    // Both settings of uGrainSolo must respect transparency, so the whole case runs once for each.
    for (float solo : {0.0f, 1.0f}) {
        auto out = texture(4, 3);
        UniformBlock b{};
        b[uMix] = 1.0f;
        b[uLutSize] = 2.0f;
        b[uLutMax0] = b[uLutMax1] = b[uLutMax2] = 1.0f;
        b[uGrainSolo] = solo;
        b[uGrain] = 0.5f;
        b[uGnR] = b[uGnG] = b[uGnB] = 1.0f;
        b[uRespMid] = 1.0f;
        b[uGrainMix] = 1.0f;
        run("k_final", {s, cur, cur, cur, lut, out}, b, 4, 3);
        const std::vector<float> o = read(*out);
        for (int p : {0, 5}) {
            for (int c = 0; c < 4; ++c) EXPECT_EQ(o[4 * p + c], src[4 * p + c]) << solo << " " << p << " " << c;
        }
        EXPECT_NE(o[4 * 1 + 0], src[4 * 1 + 0]) << solo;  // an opaque pixel shows the look
        // Alpha comes from the source, 0.25, and not from the finished look, whose alpha is 0.9.
        EXPECT_EQ(o[4 * 1 + 3], src[4 * 1 + 3]);
    }
}

TEST_F(Kernels, NoiseMatchesTheSoftwareNoiseUpToHalfPrecision) {
    auto out = texture(3, 2, mtl::PixelFormat::rgba16Float);
    UniformBlock b{};
    b[uFrame] = 1.0f;
    run("k_noise", {out}, b, 3, 2);
    const std::vector<float> o = read(*out);
    const V3 cpu = noiseAt(0, 0, 1);
    // Pins the CPU noise to a known value, so the two sides can't drift together unnoticed.
    EXPECT_NEAR(cpu.r, 1.16672f, 1e-4f);
    const float expected[3] = {cpu.r, cpu.g, cpu.b};
    for (int c = 0; c < 3; ++c) {
        // A half keeps 11 significant bits, so rounding moves a normal value by at most 2^-11 of
        // its size; the small constant covers values near zero.
        EXPECT_NEAR(o[c], expected[c], std::fabs(expected[c]) * 0x1p-11f + 1e-6f) << c;
        EXPECT_EQ(o[c], floatFromHalf(halfFromFloat(expected[c]))) << c;
    }
    EXPECT_EQ(o[3], 1.0f);
    // Every texel is a function of its position and the frame only.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const V3 n = noiseAt(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1);
            // Green of texel (x, y) in a row of three: for (2, 1) the index is 5 * 4 + 1 = 21.
            EXPECT_NEAR(o[(y * 3 + x) * 4 + 1], n.g, std::fabs(n.g) * 0x1p-11f + 1e-6f);
        }
    }
}

TEST_F(Kernels, GrainBlurWithAReachBelowOneKeepsTheNoise) {
    const std::vector<float> src = pattern(5, 4);
    auto in = texture(5, 4, mtl::PixelFormat::rgba32Float, &src);
    auto out = texture(5, 4);
    UniformBlock b{};
    b[uGSigR] = b[uGSigG] = b[uGSigB] = 0.2f;
    // No whole texel lies within this reach, so even with the non-zero sigmas above no neighbour
    // may contribute.
    b[uReach] = 0.9f;
    b[uDirX] = 1.0f;
    run("k_gblur", {in, out}, b, 5, 4);
    const std::vector<float> o = read(*out);
    // Colour must match bit for bit, while alpha is written as 1 although the input holds 0.25.
    for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o[i], i % 4 == 3 ? 1.0f : src[i]) << i;
}

}  // namespace
}  // namespace bwk
