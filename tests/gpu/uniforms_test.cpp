// The uniform table, its definition text and the base block of a frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "engine/detail.h"
#include "gpu/gpu.h"
#include "gpu/uniforms.h"

namespace bwk {
namespace {

// Pins the contract between the host's uniform table and the kernels that read it by index. The
// first tests hold the generated definition text and the kernel source against the table, the
// section rows and the kernel constants, so the two sides can't drift apart. The later ones feed
// chosen settings and frame sizes through baseBlock and read single entries back by their index
// names, and the last checks when the key of a LUT changes. The tests share no state.
TEST(UniformDefines, OneLinePerEntryInIndexOrder) {
    const std::string text = uniformDefines();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 82u);
    EXPECT_EQ(lines.front(), "#define uW 0");
    EXPECT_EQ(lines.back(), "#define uReach 81");
    std::set<std::string> names;
    for (int i = 0; i < kUniformCount; ++i) {
        EXPECT_EQ(lines[i], std::string("#define ") + kUniforms[i].name + " " + std::to_string(i));
        names.insert(kUniforms[i].name);
    }
    EXPECT_EQ(names.size(), 82u);
}

// The kernel values reach the run-time compile as text: each must read back
// as the very value the host side and the compiled-in kernels use.
TEST(KernelDefines, TheUniformsThenEveryValueReadingBackExactly) {
    const std::string text = kernelDefines();
    ASSERT_EQ(text.rfind(uniformDefines(), 0), 0u);
    // With the uniform lines cut off, the rest is read as triples of word, name and value, so a
    // value containing a space would shift each triple after it.
    std::istringstream in(text.substr(uniformDefines().size()));
    std::vector<std::pair<std::string, std::string>> got;
    for (std::string hash, name, value; in >> hash >> name >> value;) {
        EXPECT_EQ(hash, "#define");
        got.emplace_back(name, value);
    }
    std::vector<std::pair<std::string, double>> want;
    // The comparison below goes by position, so the order counts: the stage branches in row order
    // first, then the kernel values in their macro's order.
    for (const SectionInfo& row : kSections)
        if (row.gpu == GpuPass::stage) want.emplace_back(row.branch, static_cast<double>(row.stage));
#define BWK_WANT(name, value) want.emplace_back(#name, static_cast<double>(kernel::name));
    BWK_KERNEL_VALUES(BWK_WANT)
#undef BWK_WANT
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].first);
        // A trailing f marks a float literal. It must be rounded to float before widening: "0.1f"
        // read by strtod would give the double 0.1, which differs from the float 0.1 widened.
        const bool isFloat = got[k].second.back() == 'f';
        const double back = isFloat ? static_cast<double>(std::strtof(got[k].second.c_str(), nullptr))
                                    : std::strtod(got[k].second.c_str(), nullptr);
        EXPECT_EQ(back, want[k].second) << got[k].first << " " << got[k].second;
    }
    EXPECT_EQ(kernel::kHalTintG, detail::kHalationTint[1]);
    EXPECT_EQ(kernel::kGrainReach, detail::kGrainReach);
    EXPECT_EQ(kernel::kLutAfterU, lutUniform(kLutAfter));
}

// Each section's GPU pass, as its row names it, is in the kernel source:
// its own kernel, or k_stage's branch for it.
TEST(KernelDefines, EverySectionsPassIsInTheKernelSource) {
    const std::string& source = kernelSource();
    for (const SectionInfo& row : kSections) {
        // The opening bracket is part of the search, so a kernel whose name merely begins with
        // this one doesn't count as a match.
        EXPECT_NE(source.find(std::string("kernel void ") + row.kernel + "("), std::string::npos) << row.kernel;
        if (row.gpu == GpuPass::stage) {
            EXPECT_NE(source.find(std::string("stage == ") + row.branch + ")"), std::string::npos) << row.branch;
        }
    }
}

TEST(UniformTable, KindsOfTheEntries) {
    std::vector<int> grain, pass;
    for (int i = 0; i < kUniformCount; ++i) {
        if (kUniforms[i].kind == UniformKind::grain) grain.push_back(i);
        if (kUniforms[i].kind == UniformKind::pass) pass.push_back(i);
    }
    // Kernels address these entries by number, so the indices are spelled out; inserting an entry
    // in the middle of the table shifts them and fails here.
    EXPECT_EQ(grain, (std::vector<int>{62, 73, 74, 75}));
    EXPECT_EQ(pass, (std::vector<int>{21, 22, 23, 24, 25, 26, 77, 78, 79, 80, 81}));
    EXPECT_STREQ(kUniforms[uExposure].name, "uExposure");
    EXPECT_STREQ(kUniforms[uHiT].name, "uHiT");
    EXPECT_EQ(uMix, 76);
}

TEST(BaseBlock, SliderEntriesCarryTheirSliders) {
    Params p;
    // Each slider gets a value of its own, 0.001, 0.002 and so on, so an entry filled from the
    // wrong slider can't pass.
    for (int i = 0; i < kSliderCount; ++i) p.*kFields[i] = 0.001f * static_cast<float>(i + 1);
    const UniformBlock b = baseBlock(p, 640, 360, nullptr, 0.0);
    for (int i = 0; i < kUniformCount; ++i) {
        // An empty slider name marks an entry that isn't copied from a slider.
        if (kUniforms[i].slider[0] == '\0') continue;
        ASSERT_GE(sliderIndex(kUniforms[i].slider), 0) << kUniforms[i].slider;
        EXPECT_EQ(b[i], p.*kFields[sliderIndex(kUniforms[i].slider)]) << kUniforms[i].name;
    }
    // The loop takes its expectation from the table's own slider names; naming the two fields
    // directly also catches a wrong name in the table.
    EXPECT_EQ(b[uMix], p.mix);
    EXPECT_EQ(b[uVig], p.vignette);
}

TEST(BaseBlock, PassAndGrainEntriesStartAtZero) {
    const UniformBlock b = baseBlock(Params{}, 1920, 1080, nullptr, 1.0);
    for (int i = 0; i < kUniformCount; ++i) {
        if (kUniforms[i].kind != UniformKind::frame) {
            EXPECT_EQ(b[i], 0.0f) << kUniforms[i].name;
        }
    }
}

TEST(BaseBlock, OffsetsInNormalisedUnits) {
    Params p;
    p.rY = 1.0f;
    p.gX = 2.0f;
    p.fringe = 4.8f;
    const UniformBlock b = baseBlock(p, 1920, 1080, nullptr, 0.0);
    EXPECT_FLOAT_EQ(b[uOffR1], 1.0f / 1080.0f);  // one reference pixel of the height
    // The factor is 1/1920 as a float, so a shift of 2 pixels becomes about 0.00104.
    EXPECT_FLOAT_EQ(b[uOffG0], 2.0f * 0.00052083336f);
    EXPECT_EQ(b[uOffR0], 0.0f);
    // 4.8 / 960 is 0.005: red shrinks to 0.995 while blue grows to 1.005, equally far to either
    // side of 1.
    EXPECT_FLOAT_EQ(b[uScaleR], 1.0f - 4.8f / 960.0f);
    EXPECT_FLOAT_EQ(b[uScaleB], 1.0f + 4.8f / 960.0f);
    EXPECT_EQ(b[uW], 1920.0f);
    EXPECT_EQ(b[uH], 1080.0f);
}

TEST(BaseBlock, JitterOnlyWithTheOffsetSectionOn) {
    Params p;
    p.jitter = 1.0f;
    float jit[6];
    // Evaluated at the same time, 0.0, as the blocks below, because the expected offset has to
    // come from the same moment.
    detail::jitter(p, 0.0, jit);
    const UniformBlock on = baseBlock(p, 1920, 1080, nullptr, 0.0);
    EXPECT_FLOAT_EQ(on[uOffR0], jit[0] * 0.00052083336f);
    // Without this, a jitter that happened to be zero would let the switched-off check below pass
    // for no reason.
    EXPECT_NE(on[uOffR0], 0.0f);
    p.on[static_cast<int>(Section::offset)] = false;
    const UniformBlock off = baseBlock(p, 1920, 1080, nullptr, 0.0);
    // Walking from uOffR0 to uOffB1 relies on the offset entries standing next to each other in
    // the table.
    for (int i = uOffR0; i <= uOffB1; ++i) EXPECT_EQ(off[i], 0.0f) << kUniforms[i].name;
}

TEST(BaseBlock, AnchorsRoundHalvesAwayFromZero) {
    // 2.5 is the telling row: rounding halves to even would give 2, while 5.5 gives 6 under either
    // rule.
    const struct {
        float anchors, expected;
    } rows[] = {{2.5f, 3.0f}, {3.4999f, 3.0f}, {5.49f, 5.0f}, {2.0f, 2.0f}, {5.5f, 6.0f}};
    for (const auto& r : rows) {
        Params p;
        p.anchors = r.anchors;
        EXPECT_EQ(baseBlock(p, 64, 64, nullptr, 0.0)[uAnch], r.expected) << r.anchors;
    }
    Params p;
    p.anchorRot = 90.0f;
    EXPECT_FLOAT_EQ(baseBlock(p, 64, 64, nullptr, 0.0)[uRot], 90.0f * 3.14159274f / 180.0f);
}

TEST(BaseBlock, TintDirectionsGritAndGrainView) {
    Params p;
    p.grainRough = 0.5f;
    UniformBlock b = baseBlock(p, 64, 64, nullptr, 0.0);
    EXPECT_NEAR(b[uShDir0], 0.479083f, 1e-5f);  // hue 195
    EXPECT_NEAR(b[uShDir1], -0.877770f, 1e-5f);
    EXPECT_NEAR(b[uHiDir0], -0.860480f, 1e-5f);  // hue 38
    EXPECT_NEAR(b[uHiDir1], 0.509484f, 1e-5f);
    EXPECT_EQ(b[uGrit], 1.25f);
    EXPECT_NEAR(b[uGritNorm], 1.81236f, 1e-4f);
    EXPECT_EQ(b[uGrainSolo], 0.0f);
    p.grainSolo = true;
    EXPECT_EQ(baseBlock(p, 64, 64, nullptr, 0.0)[uGrainSolo], 1.0f);
    // The grain-only view needs both its flag and the grain section; the flag alone, still set
    // here, gives 0.
    p.on[static_cast<int>(Section::grain)] = false;
    EXPECT_EQ(baseBlock(p, 64, 64, nullptr, 0.0)[uGrainSolo], 0.0f);
}

TEST(BaseBlock, LutEntries) {
    Params p;
    p.lutPos = 2;
    p.lutAmt = 0.4f;
    Lut tiny;  // size 1: no usable LUT
    tiny.size = 1;
    tiny.data = {0.5f, 0.5f, 0.5f};
    // A missing table and an unusable one must give the same neutral entries: position 0, size 2
    // and a domain of 0 to 1. Only the amount still follows the settings.
    for (const Lut* none : {static_cast<const Lut*>(nullptr), static_cast<const Lut*>(&tiny)}) {
        const UniformBlock b = baseBlock(p, 64, 64, none, 0.0);
        EXPECT_EQ(b[uLutPos], 0.0f);
        EXPECT_EQ(b[uLutSize], 2.0f);
        EXPECT_EQ(b[uLutAmt], 0.4f);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(b[uLutMin0 + c], 0.0f);
            EXPECT_EQ(b[uLutMax0 + c], 1.0f);
        }
    }
    Lut lut;
    lut.size = 3;
    // 3 x 3 x 3 points of three floats make 81 values.
    lut.data.assign(81, 0.25f);
    lut.domainMin[1] = -0.5f;
    lut.domainMax[2] = 4.0f;
    const UniformBlock b = baseBlock(p, 64, 64, &lut, 0.0);
    EXPECT_EQ(b[uLutPos], 2.0f);
    EXPECT_EQ(b[uLutSize], 3.0f);
    EXPECT_EQ(b[uLutMin1], -0.5f);
    EXPECT_EQ(b[uLutMax2], 4.0f);
}

TEST(LutKey, SizeAndValuesOnly) {
    // No LUT and an unusable one share a single fixed key, so going from one to the other doesn't
    // look like a new table.
    EXPECT_EQ(lutKey(nullptr), 0x44bd29d473ccf433ull);
    Lut tiny;
    tiny.size = 1;
    EXPECT_EQ(lutKey(&tiny), 0x44bd29d473ccf433ull);
    Lut lut;
    lut.size = 2;
    lut.data.assign(24, 0.0f);
    const std::uint64_t k = lutKey(&lut);
    EXPECT_NE(k, lutKey(nullptr));
    lut.domainMax[0] = 2.0f;  // the domain travels in uniforms
    EXPECT_EQ(lutKey(&lut), k);
    // The last of the 24 floats changes by a tiny amount, which shows that the key reaches the end
    // of the data and doesn't round it.
    lut.data[23] = 1e-7f;
    EXPECT_NE(lutKey(&lut), k);
}

}  // namespace
}  // namespace bwk
