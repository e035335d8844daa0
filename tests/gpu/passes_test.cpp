// The pass sequence of a GPU frame and what the GPU state keeps between
// frames: the two texture sets and the LUT texture.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/soft_device.h"
#include "gpu_test_util.h"

namespace bwk {
namespace {

// Keeps only the kernel names, in the order the device recorded them, so a whole frame can be
// compared with one expected list.
std::vector<std::string> names(const std::vector<mtl::DispatchRecord>& d) {
    std::vector<std::string> n;
    for (const auto& r : d) n.push_back(r.kernel);
    return n;
}

// Switches off the six movable sections. Input and Output have no switch that matters here, so a
// frame still runs k_input and k_final.
Params allOff() {
    Params p;
    for (Section s : {Section::offset, Section::scatter, Section::squash, Section::glue, Section::print,
                      Section::grain}) {
        p.on[static_cast<int>(s)] = false;
    }
    return p;
}

void on(Params& p, Section s) { p.on[static_cast<int>(s)] = true; }

// The GPU state lives as long as the test, so several calls to frame() in one test also exercise
// what the state carries from one frame to the next. The names returned are those of the latest
// frame alone.
struct Passes : ::testing::Test {
    test::SoftGpu gpu;
    std::vector<std::string> frame(const Params& p, int w = 30, int h = 18) {
        Image out;
        std::string err;
        EXPECT_TRUE(renderOn(gpu.g, test::rampImage(w, h), out, p, nullptr, 0.5, &err)) << err;
        return names(gpu.device->lastDispatches());
    }
};

// One quarter-size blur chain: the prep pass, then two blur passes.
const std::vector<std::string> kChain = {"k_prep", "k_blur", "k_blur"};
// The grain needs two noises: a full-size one blurred by k_gblur, then a quarter-size one blurred
// by k_blur.
const std::vector<std::string> kGrain = {"k_noise", "k_gblur", "k_gblur", "k_noise", "k_blur", "k_blur"};

// Flattens the parts into one list, so an expected frame can be written section by section.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(Passes, EverySectionOffRunsInputAndFinalOnly) {
    EXPECT_EQ(frame(allOff()), (std::vector<std::string>{"k_input", "k_final"}));
}

TEST_F(Passes, DefaultLookInSlotOrder) {
    EXPECT_EQ(frame(Params{}), join({{"k_input", "k_offset"},
                                     kChain, kChain, {"k_stage"},  // Scatter: halation and bloom
                                     kChain, {"k_stage"},          // Squash: the local level
                                     {"k_stage", "k_stage"},       // Glue, Print
                                     kGrain, {"k_stage"},          // Grain
                                     {"k_final"}}));
}

// Quarter sizes round up: 30 / 4 = 7.5 gives 8 and 18 / 4 = 4.5 gives 5. A 1 x 1 frame still gets
// a 1 x 1 grid, since an empty one would run nothing.
TEST_F(Passes, GridsAreTheSizesOfTheOutputs) {
    Params p = allOff();
    on(p, Section::squash);
    on(p, Section::grain);
    for (const auto& [w, h, qw, qh] : {std::array{30, 18, 8, 5}, std::array{1, 1, 1, 1}}) {
        frame(p, w, h);
        // Counts the k_noise passes of this frame. The short-circuit below raises it only for that
        // kernel, so the first noise compares 0 with 1 and is held to full size, and the second is
        // held to quarter size.
        int noise = 0;
        for (const auto& d : gpu.device->lastDispatches()) {
            // The chains and the clumping noise (the second k_noise) are quarter size.
            const bool quarter = d.kernel == "k_prep" || d.kernel == "k_blur" || (d.kernel == "k_noise" && noise++ == 1);
            EXPECT_EQ(d.width, quarter ? qw : w) << d.kernel;
            EXPECT_EQ(d.height, quarter ? qh : h) << d.kernel;
        }
    }
}

// With both amounts at zero the section drops out entirely, its k_stage included. One amount above
// zero brings back both chains, halation and bloom, not just its own.
TEST_F(Passes, ScatterRunsOnlyWithAnAmount) {
    Params p = allOff();
    on(p, Section::scatter);
    p.halAmt = 0.0f;
    p.bloomAmt = 0.0f;
    EXPECT_EQ(frame(p), (std::vector<std::string>{"k_input", "k_final"}));
    p.halAmt = 0.2f;  // both chains still run
    EXPECT_EQ(frame(p), join({{"k_input"}, kChain, kChain, {"k_stage", "k_final"}}));
}

// At amount zero the grain's slot runs no k_stage, yet the view needs the grain, so it is built
// once for k_final. With the default amount the slot has already built it, and k_final adds no
// second build.
TEST_F(Passes, GrainOnlyViewBuildsTheGrainOnceWithAnAmountOfZero) {
    Params p = allOff();
    on(p, Section::grain);
    p.grain = 0.0f;
    p.grainSolo = true;
    EXPECT_EQ(frame(p), join({{"k_input"}, kGrain, {"k_final"}}));
    p.on[static_cast<int>(Section::grain)] = false;  // the view needs the section on
    EXPECT_EQ(frame(p), (std::vector<std::string>{"k_input", "k_final"}));
    p = allOff();
    on(p, Section::grain);
    p.grainSolo = true;  // with an amount: built in its slot only
    EXPECT_EQ(frame(p), join({{"k_input"}, kGrain, {"k_stage", "k_final"}}));
}

// Slots are taken one by one, so the grain is built afresh for its second slot. The last slot
// holds Grain by default; giving it Scatter, which is off, keeps a third grain out of the expected
// list.
TEST_F(Passes, ASectionInTwoSlotsRunsTwice) {
    Params p = allOff();
    on(p, Section::grain);
    on(p, Section::squash);
    p.order[0] = Section::grain;
    p.order[1] = Section::squash;
    p.order[2] = Section::grain;
    p.order[5] = Section::scatter;  // off
    EXPECT_EQ(frame(p), join({{"k_input"}, kGrain, {"k_stage"}, kChain, {"k_stage"}, kGrain, {"k_stage"},
                              {"k_final"}}));
}

// The set does not depend on which sections are on: a frame with all of them off neither adds nor
// recreates a texture. The three frames pass no LUT and share a single upload.
TEST_F(Passes, SameSizeFramesCreateTexturesOnce) {
    frame(Params{});
    const auto first = gpu.device->counts();
    EXPECT_EQ(first.texturesCreated, 15);  // fourteen plus the LUT cube
    frame(Params{});
    frame(allOff());
    EXPECT_EQ(gpu.device->counts().texturesCreated, 15);
    EXPECT_EQ(gpu.device->counts().lutUploads, 1);
}

// Sizes too large to render here run on a dry device: textures without
// storage, kernels not run, the state's bookkeeping unchanged.
struct DryGpu : test::SoftGpu {
    // Large frames are costly to fill, so each size is built on first use and reused.
    std::vector<Image> sources;  // one per size, made once
    Image out;
    DryGpu() { device->setDry(true); }
    void frame(int w, int h) {
        const Image* src = nullptr;
        for (const Image& s : sources) {
            if (s.w == w && s.h == h) src = &s;
        }
        if (src == nullptr) {
            Image s;
            s.w = w;
            s.h = h;
            s.px.assign(static_cast<std::size_t>(w) * h * 4, 0.5f);
            sources.push_back(std::move(s));
            // Taken after the push_back, because growing the vector may move the images it holds.
            src = &sources.back();
        }
        std::string err;
        ASSERT_TRUE(renderOn(g, *src, out, allOff(), nullptr, 0.0, &err)) << err;
        ASSERT_EQ(out.w, w);
    }
    int created() const { return device->counts().texturesCreated; }
    int alive() const { return device->counts().texturesAlive; }
};

// 29 is 14 + 14 + 1: the LUT cube is shared by both sets. Going back to a size swaps the current
// set with the spare, so the counts stand still. The loop ends on w x h, which leaves 1920 as the
// spare.
TEST(TextureSets, TwoSizesMakeTwoSetsThenOnlyExchange) {
    for (const auto& [w, h] : {std::pair{960, 540}, std::pair{3840, 2160}}) {
        SCOPED_TRACE(w);
        DryGpu gpu;
        gpu.frame(1920, 1080);
        gpu.frame(w, h);
        EXPECT_EQ(gpu.created(), 29);  // two sets and the LUT cube
        for (int i = 0; i < 3; ++i) {
            gpu.frame(1920, 1080);
            gpu.frame(w, h);
        }
        EXPECT_EQ(gpu.created(), 29);
        EXPECT_EQ(gpu.alive(), 29);
        EXPECT_EQ(gpu.g.spareWidth, 1920);
        EXPECT_EQ(gpu.g.width, w);
    }
}

// The count goes 15, then 15 + 14 = 29 created with only 15 alive, as the 14 large textures are
// gone and a spare width of 0 means no spare. The large set made again brings 43 created and 29
// alive.
TEST(TextureSets, ASetAboveTheBoundIsReleasedWhenDisplaced) {
    DryGpu gpu;
    gpu.frame(4096, 2400);  // 9,830,400 pixels
    EXPECT_EQ(gpu.created(), 15);
    gpu.frame(1920, 1080);  // the large set is released, not kept
    EXPECT_EQ(gpu.created(), 29);
    EXPECT_EQ(gpu.alive(), 15);
    EXPECT_EQ(gpu.g.spareWidth, 0);
    gpu.frame(4096, 2400);  // made again; the small set becomes the spare
    EXPECT_EQ(gpu.created(), 43);
    EXPECT_EQ(gpu.alive(), 29);
    EXPECT_EQ(gpu.g.spareWidth, 1920);
    // Both sizes now exist, so each frame is an exchange. The bound does not apply there: the
    // large set stays as the spare, or the count would rise above 43.
    for (int i = 0; i < 2; ++i) {
        gpu.frame(1920, 1080);
        gpu.frame(4096, 2400);
    }
    EXPECT_EQ(gpu.created(), 43);
    EXPECT_EQ(gpu.alive(), 29);
}

// Renders with a LUT on one lasting GPU state and counts the uploads. The cube has 3 x 3 x 3
// points of three values, 81 in all, each point holding 0, 0.5 and 1.
struct LutCache : Passes {
    Lut lut;
    LutCache() {
        lut.size = 3;
        lut.data.resize(81);
        for (std::size_t i = 0; i < lut.data.size(); ++i) lut.data[i] = static_cast<float>(i % 3) * 0.5f;
    }
    void frameWith(const Lut* l) {
        Params p = allOff();
        p.lutPos = 2;
        Image out;
        std::string err;
        ASSERT_TRUE(renderOn(gpu.g, test::rampImage(6, 4), out, p, l, 0.0, &err)) << err;
    }
    int uploads() const { return gpu.device->counts().lutUploads; }
};

// The content decides, not the address: the copy in moved causes no upload, while the same object
// changed in place by 0.001 in one value does.
TEST_F(LutCache, UploadsOnlyWhenTheContentChanges) {
    frameWith(&lut);
    frameWith(&lut);
    EXPECT_EQ(uploads(), 1);
    Lut moved = lut;  // another domain is not another upload
    moved.domainMax[0] = 2.0f;
    frameWith(&moved);
    EXPECT_EQ(uploads(), 1);
    lut.data[40] += 0.001f;
    frameWith(&lut);
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(gpu.g.texLut->width(), 3);
}

TEST_F(LutCache, NoLutGivesTheIdentityCube) {
    frameWith(&lut);
    frameWith(nullptr);
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(gpu.g.texLut->width(), 2);
    EXPECT_EQ(gpu.g.texLut->depth(), 2);
    EXPECT_EQ(gpu.g.lutKey, 0x44bd29d473ccf433ull);
    // Two by two texels of four floats make 16 values, and 32 bytes is one row of two texels. Red
    // runs fastest, then green, and alpha is 1.
    std::vector<float> slice(16);
    gpu.g.texLut->getBytes(slice.data(), 32, {{0, 0, 1}, {2, 2, 1}}, 0);  // the slice of blue 1
    EXPECT_EQ(slice, (std::vector<float>{0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));
    Lut tiny;  // size 1 is no LUT either
    tiny.size = 1;
    tiny.data = {0.2f, 0.2f, 0.2f};
    // Both frames find the identity cube already in place, so the count stays at two.
    frameWith(&tiny);
    frameWith(nullptr);
    EXPECT_EQ(uploads(), 2);
}

}  // namespace
}  // namespace bwk
