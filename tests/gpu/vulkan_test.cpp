// The Vulkan device (lavapipe in CI) under the validation layer: the same
// frame twice and from two threads at once gives the same bits, the kernels
// were built after the uniform table's own definitions, and every way of not
// having a device says why. The parity with the software renderer is in
// parity_test.cpp, run on this device too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/looks.h"
#include "engine/render.h"
#include "gpu/gpu.h"
#include "gpu/uniforms.h"
#include "gpu/vulkan_device.h"
#include "gpu_test_util.h"

#ifdef BWK_HAVE_VULKAN
#include "gpu/spirv_kernels.h"
#endif

namespace bwk {
namespace {

// A look with every section working, a LUT and grain.
Params busyLook() {
    Params p;
    EXPECT_TRUE(paramsFromJson(kBwkPresets[3].doc, p));
    p.jitter = 1.5f;
    p.fringe = 2.0f;
    return p;
}

void expectSilent(const test::VulkanGpu& v) {
    for (const std::string& m : v.messages()) ADD_FAILURE() << "Vulkan validation: " << m;
}

#define NEED_VULKAN(v)                                                          \
    if (!(v).device) GTEST_SKIP() << "no Vulkan device: " << (v).problem;     \
    ASSERT_TRUE((v).g.ok) << (v).g.error;                                      \
    if (!(v).validated) std::printf("note: the Vulkan validation layer is not installed\n")

TEST(Vulkan, SameFrameTwiceAndFromTwoThreadsGivesTheSameBits) {
    test::VulkanGpu v;
    NEED_VULKAN(v);
    const Image src = test::rampImage(37, 23);
    const Params p = busyLook();
    Image first, second;
    std::string err;
    ASSERT_TRUE(renderOn(v.g, src, first, p, nullptr, 0.5, &err)) << err;
    ASSERT_TRUE(renderOn(v.g, src, second, p, nullptr, 0.5, &err)) << err;
    EXPECT_EQ(first.px, second.px);

    // Two renders at once on the one state (serialised by its lock), and one
    // on a second state sharing the device.
    test::VulkanGpu other;
    ASSERT_TRUE(other.g.ok) << other.g.error;
    Image a, b, c;
    bool okA = false, okB = false, okC = false;
    std::thread ta([&] { okA = renderOn(v.g, src, a, p, nullptr, 0.5, nullptr); });
    std::thread tb([&] { okB = renderOn(v.g, src, b, p, nullptr, 0.5, nullptr); });
    std::thread tc([&] { okC = renderOn(other.g, src, c, p, nullptr, 0.5, nullptr); });
    ta.join();
    tb.join();
    tc.join();
    ASSERT_TRUE(okA && okB && okC);
    EXPECT_EQ(a.px, first.px);
    EXPECT_EQ(b.px, first.px);
    EXPECT_EQ(c.px, first.px);
    expectSilent(v);
    expectSilent(other);
}

TEST(Vulkan, FrameSizesAlternateAndAOneByOneFrameRenders) {
    test::VulkanGpu v;
    NEED_VULKAN(v);
    const Params p = busyLook();
    for (const auto& [w, h] : {std::pair{9, 7}, std::pair{1, 1}, std::pair{9, 7}, std::pair{20, 3}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image src = test::rampImage(w, h);
        Image cpu, gpu;
        render(src, cpu, p, nullptr, 0.25);
        std::string err;
        ASSERT_TRUE(renderOn(v.g, src, gpu, p, nullptr, 0.25, &err)) << err;
        ASSERT_EQ(gpu.px.size(), cpu.px.size());
        EXPECT_LE(test::maxAbsDiff(gpu, cpu), 0.002f);
    }
    expectSilent(v);
}

// Beyond the device's 2D textures a frame is refused whole, with a message,
// and the output is untouched (the caller renders it in software).
TEST(Vulkan, FrameLargerThanTheDeviceTexturesIsRefused) {
    test::VulkanGpu v;
    NEED_VULKAN(v);
    const int limit = v.device->maxTextureSize2D();
    ASSERT_GE(limit, 4096);
    Image wide;
    wide.w = limit + 1;
    wide.h = 1;
    wide.px.assign(static_cast<std::size_t>(wide.w) * 4, 0.5f);
    Image out;
    out.w = 1;
    out.h = 1;
    out.px = {1, 2, 3, 4};
    std::string err;
    EXPECT_FALSE(renderOn(v.g, wide, out, Params{}, nullptr, 0.0, &err));
    EXPECT_EQ(err, "The frame (" + std::to_string(limit + 1) + " x 1) is larger than this GPU's textures (" +
                       std::to_string(limit) + " pixels a side)");
    EXPECT_EQ(out.px, (FrameValues{1, 2, 3, 4}));
    expectSilent(v);
}

#ifdef BWK_HAVE_VULKAN
// The SPIR-V kernels were compiled after exactly the definitions the uniform
// table and kernel values give now; a source after other definitions, or a
// source the device can't read, is refused at compile time.
TEST(Vulkan, KernelsAreBuiltFromTheUniformTable) {
    EXPECT_EQ(std::string(spirv::kDefines), kernelDefines());
    test::VulkanGpu v;
    NEED_VULKAN(v);
    std::string defines = kernelDefines();
    defines.replace(defines.find("#define uH 1\n"), 13, "#define uH 2\n");
    std::shared_ptr<mtl::Error> error;
    EXPECT_EQ(v.device->newLibraryWithSource(defines + kernelSource(), {}, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription.rfind("the uniform and kernel definitions differ", 0), 0u)
        << error->localizedDescription;

    Gpu broken;
    std::string source = kernelSource();
    source.replace(source.find("kernel void k_blur"), 6, "kernal");
    initGpu(broken, v.device, source);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error.rfind("Vulkan compile: ", 0), 0u) << broken.error;
    expectSilent(v);
}
#endif

// Every way of having no device names itself.
TEST(Vulkan, NoLoaderNoDeviceAndOnlyACpuDriver) {
    test::isolateDriverCaches();
    if (!mtl::vulkanBuilt()) GTEST_SKIP() << "this build has no Vulkan device";
    mtl::VulkanOptions missing;
    missing.loader = "libvulkan-bwk-missing.so.1";
    std::string message;
    EXPECT_EQ(mtl::VulkanDevice::create(missing, message), nullptr);
    EXPECT_EQ(message.rfind("No Vulkan loader: libvulkan-bwk-missing.so.1", 0), 0u) << message;
    std::vector<mtl::VulkanDeviceInfo> list;
    EXPECT_FALSE(mtl::listVulkanDevices(list, message, missing));

    // Real GPUs only, on a machine whose one driver runs on the CPU.
    ASSERT_TRUE(mtl::listVulkanDevices(list, message)) << message;
    if (list.empty()) GTEST_SKIP() << "no Vulkan driver installed";
    bool real = false;
    for (const auto& d : list) real = real || d.realGpu;
    if (!real) {
        EXPECT_EQ(mtl::VulkanDevice::create({}, message), nullptr);
        EXPECT_EQ(message, "No Vulkan GPU (only a CPU driver, used when asked for by name)");
    }

    // No driver at all: the loader finds nothing at the named manifest.
    const char* before = std::getenv("VK_ICD_FILENAMES");
    const std::string saved = before ? before : "";
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/bwk_icd.json", 1);
    mtl::VulkanOptions any;
    any.anyDevice = true;
    EXPECT_EQ(mtl::VulkanDevice::create(any, message), nullptr);
    EXPECT_EQ(message, "No Vulkan device");
    EXPECT_TRUE(mtl::listVulkanDevices(list, message));
    EXPECT_TRUE(list.empty());
    if (before) ::setenv("VK_ICD_FILENAMES", saved.c_str(), 1);
    else ::unsetenv("VK_ICD_FILENAMES");
}

}  // namespace
}  // namespace bwk
