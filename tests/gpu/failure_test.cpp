// How the GPU renderer fails: at initialisation (no device, no float
// filtering, a source that does not compile, a missing kernel) and per frame
// (a command buffer that does not complete). A failed call leaves the output
// frame untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "gpu/gpu.h"
#include "gpu/soft_device.h"
#include "gpu/uniforms.h"
#include "gpu_test_util.h"

namespace bwk {
namespace {

// Failed initialisations are built from a null device, a software device with one method
// overridden, or an edited kernel source. initGpu leaves the reason in g.error, and renderOn must
// then report that same text on each later call, which expectFailsWith checks. The per-frame cases
// start from a working SoftGpu and break its command buffers or the source frame instead. Both
// kinds render into this 2 x 1 image of distinct values, so a changed size or pixel shows that a
// failed call wrote to its output.
Image sentinel() {
    Image img;
    img.w = 2;
    img.h = 1;
    img.px = {9, 8, 7, 6, 5, 4, 3, 2};
    return img;
}

// Renders three times with an error string and three times without one, since a failed state has
// to answer the same way however often it is asked. The source is 8 x 6, so an output that was
// resized no longer matches the 2 x 1 sentinel.
void expectFailsWith(Gpu& g, const std::string& message) {
    const Image src = test::rampImage(8, 6);
    for (int i = 0; i < 3; ++i) {
        Image out = sentinel();
        // Filled beforehand, so a call that returns false without setting the message fails the
        // comparison.
        std::string err = "previous text";
        EXPECT_FALSE(renderOn(g, src, out, Params{}, nullptr, 0.0, &err));
        EXPECT_EQ(err, message);
        EXPECT_EQ(out.w, 2);
        EXPECT_EQ(out.px, sentinel().px);
        // The error pointer is optional: a null one must neither crash nor turn the failure into a
        // success.
        EXPECT_FALSE(renderOn(g, src, out, Params{}, nullptr, 0.0, nullptr));
    }
}

// The kernel source without one kernel's definition.
std::string withoutKernel(std::string source, const std::string& name) {
    // The opening bracket ends the name, so a kernel whose name merely starts with this one is not
    // matched.
    const std::size_t begin = source.find("kernel void " + name + "(");
    EXPECT_NE(begin, std::string::npos) << name;
    // The cut runs to the next line that starts with "kernel void ", so helpers defined in between
    // go too. Adding 1 takes the line break with the removed text; for the last kernel the cut
    // runs to the end of the source.
    std::size_t end = source.find("\nkernel void ", begin + 1);
    end = end == std::string::npos ? source.size() : end + 1;
    return source.erase(begin, end - begin);
}

TEST(GpuInit, WithoutADeviceEveryCallFailsAtOnce) {
    Gpu g;
    initGpu(g, nullptr, kernelSource());
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, "No Metal device");
    expectFailsWith(g, "No Metal device");
}

TEST(GpuInit, AFailedStateNeverTakesTheLock) {
    Gpu g;
    initGpu(g, nullptr, kernelSource());
    // Held for the whole call below, so a renderOn that wanted the mutex could not return.
    std::unique_lock lock(g.mutex);
    // The call needs a thread of its own: waiting for the mutex on this one would hang the test
    // instead of failing it. Success comes back as an empty string, which the last comparison
    // rejects.
    auto call = std::async(std::launch::async, [&g] {
        Image out;
        std::string err;
        return renderOn(g, test::rampImage(4, 4), out, Params{}, nullptr, 0.0, &err) ? std::string() : err;
    });
    const bool done = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before any check, because a future from std::async waits for its task when
    // destroyed. A call stuck on the mutex can then finish, and the test reports a failure instead
    // of hanging.
    lock.unlock();
    EXPECT_TRUE(done);
    EXPECT_EQ(call.get(), "No Metal device");
}

TEST(GpuInit, DeviceWithoutFloatFiltering) {
    // Only the answer about filtering differs from the plain software device, so the refusal can
    // come from nothing else.
    struct NoFiltering : mtl::SoftwareDevice {
        bool supports32BitFloatFiltering() const override { return false; }
    };
    Gpu g;
    initGpu(g, std::make_shared<NoFiltering>(), kernelSource());
    expectFailsWith(g, "This GPU can't filter 32-bit float textures");
}

TEST(GpuInit, CompilesInSafeMathMode) {
    test::SoftGpu gpu;
    EXPECT_TRUE(gpu.g.ok) << gpu.g.error;
    // All eight pipelines come out of the single compile counted below.
    EXPECT_EQ(gpu.g.pipelines.size(), 8u);
    EXPECT_EQ(gpu.device->counts().compiles, 1);
    EXPECT_TRUE(gpu.device->allCompilesSafe());
}

TEST(GpuInit, SourceThatDoesNotCompile) {
    std::string broken = kernelSource();
    // Erases from the last brace to the end of the text, so nothing after it can close the kernel.
    broken.erase(broken.rfind('}'));  // the last kernel loses its closing brace
    auto device = std::make_shared<mtl::SoftwareDevice>();
    Gpu g;
    initGpu(g, device, broken);
    ASSERT_FALSE(g.ok);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(g.error.rfind("Metal compile: program_source:", 0), 0u) << g.error;
    EXPECT_NE(g.error.find("expected '}'"), std::string::npos) << g.error;
    expectFailsWith(g, g.error);
    // Still one compile after the six failed renders above: the failure is remembered and not
    // retried.
    EXPECT_EQ(device->counts().compiles, 1);
}

TEST(GpuInit, CompileMessagesOfTheSoftwareDevice) {
    mtl::SoftwareDevice device;
    mtl::CompileOptions safe;
    safe.mathMode = mtl::MathMode::safe;
    const struct {
        std::string source;
        std::string message;
    } rows[] = {
        // The uniform names come only from the definitions.
        {kernelSource(), "use of undeclared identifier 'uLutMin0'"},
        // So do the values shared with the host side.
        {uniformDefines() + kernelSource(), "use of undeclared identifier 'kLutBeforeU'"},
        {uniformDefines() + "kernel void k_input(constant float* P [[buffer(0)]]) { }",
         "the source differs from the kernels built into the software device"},
        {uniformDefines() + "float f() { return 1.0f; ", "expected '}'"},
        {uniformDefines() + ")", "extraneous ')'"},
        {"", "no kernel source"},
    };
    for (const auto& r : rows) {
        std::shared_ptr<mtl::Error> error;
        EXPECT_EQ(device.newLibraryWithSource(r.source, safe, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_NE(error->localizedDescription.find(r.message), std::string::npos) << error->localizedDescription;
    }
    std::shared_ptr<mtl::Error> error;
    // The complete text: kernelDefines() supplies the names that the first two rows lack.
    auto library = device.newLibraryWithSource(kernelDefines() + kernelSource(), safe, &error);
    ASSERT_TRUE(library);
    EXPECT_FALSE(error);
    EXPECT_TRUE(library->newFunctionWithName("k_final"));
    EXPECT_FALSE(library->newFunctionWithName("k_missing"));
}

TEST(GpuInit, CompileFailureWithoutAnErrorObjectSaysUnknown) {
    struct Silent : mtl::SoftwareDevice {
        std::shared_ptr<mtl::Library> newLibraryWithSource(const std::string&, const mtl::CompileOptions&,
                                                           std::shared_ptr<mtl::Error>*) override {
            // Returns null without touching the error pointer, so initGpu has no description to
            // quote and must use its fallback word.
            return nullptr;
        }
    };
    Gpu g;
    initGpu(g, std::make_shared<Silent>(), kernelSource());
    expectFailsWith(g, "Metal compile: unknown");
}

// The order in which kernels are removed must not matter: the first row removes k_final before
// k_gblur, yet the message names k_gblur.
TEST(GpuInit, MissingKernelNamesTheFirstInCreationOrder) {
    const struct {
        std::vector<std::string> removed;
        std::string message;
    } rows[] = {
        {{"k_final", "k_gblur"}, "Metal pipeline k_gblur"},
        {{"k_final"}, "Metal pipeline k_final"},
        {{"k_stage", "k_input"}, "Metal pipeline k_input"},
    };
    for (const auto& r : rows) {
        std::string source = kernelSource();
        for (const auto& name : r.removed) source = withoutKernel(source, name);
        Gpu g;
        initGpu(g, std::make_shared<mtl::SoftwareDevice>(), source);
        EXPECT_EQ(g.error, r.message);
        expectFailsWith(g, r.message);
    }
}

TEST(GpuFrame, FailedCommandBufferLeavesTheOutputUntouched) {
    test::SoftGpu gpu;
    const Image src = test::rampImage(12, 8);
    gpu.device->failCommandBuffers(true, true, "The GPU stopped responding");
    Image out = sentinel();
    std::string err;
    EXPECT_FALSE(renderOn(gpu.g, src, out, Params{}, nullptr, 0.0, &err));
    EXPECT_EQ(err, "The GPU stopped responding");
    EXPECT_EQ(out.px, sentinel().px);

    // err still holds the first failure's text here, so the generic message has to replace it.
    gpu.device->failCommandBuffers(true, false);
    EXPECT_FALSE(renderOn(gpu.g, src, out, Params{}, nullptr, 0.0, &err));
    EXPECT_EQ(err, "GPU command failed");
    EXPECT_EQ(out.px, sentinel().px);
    EXPECT_EQ(out.w, 2);

    gpu.device->failCommandBuffers(false);  // a failure is per frame: the next one may succeed
    EXPECT_TRUE(renderOn(gpu.g, src, out, Params{}, nullptr, 0.0, &err)) << err;
    EXPECT_EQ(out.w, 12);
    EXPECT_EQ(out.h, 8);
}

TEST(GpuFrame, TexturesThatCannotBeMadeFailTheFrame) {
    test::SoftGpu gpu;
    // Beyond the device's largest texture the frame is refused before any
    // texture is made; an empty frame gets textures it can't have.
    const struct {
        int w, h;
        const char* message;
    } cases[] = {{20000, 1, "The frame (20000 x 1) is larger than this GPU's textures (16384 pixels a side)"},
                 {0, 0, "Missing texture"},
                 {0, 5, "Missing texture"}};
    for (const auto& c : cases) {
        Image src;
        src.w = c.w;
        src.h = c.h;
        // 20000 x 1 gives 80000 floats, while both empty sizes give none, so the pixel count
        // agrees with the size in all three cases.
        src.px.assign(static_cast<std::size_t>(c.w) * c.h * 4, 0.5f);
        Image out = sentinel();
        std::string err;
        EXPECT_FALSE(renderOn(gpu.g, src, out, Params{}, nullptr, 0.0, &err)) << c.w;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(out.px, sentinel().px);
    }
    Image shortFrame = test::rampImage(6, 4);  // fewer pixels than its size says
    // 6 x 4 needs 96 floats; 40 cover only ten of the 24 pixels.
    shortFrame.px.resize(40);
    Image out0 = sentinel();
    std::string why;
    EXPECT_FALSE(renderOn(gpu.g, shortFrame, out0, Params{}, nullptr, 0.0, &why));
    EXPECT_EQ(why, "GPU command failed");
    EXPECT_EQ(out0.px, sentinel().px);
    // The state is still usable for frames it can render.
    Image out;
    std::string err;
    EXPECT_TRUE(renderOn(gpu.g, test::rampImage(5, 5), out, Params{}, nullptr, 0.0, &err)) << err;
}

}  // namespace
}  // namespace bwk
