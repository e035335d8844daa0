// The process-wide GPU state on the software device: initialised once even
// when the first frames arrive on two threads together, and used by the
// host's render command, which falls back to the software renderer when a
// GPU frame fails.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "engine/render.h"
#include "gpu/metal.h"
#include "gpu/metal_render.h"
#include "gpu/soft_device.h"
#include "gpu_test_util.h"

#ifdef BWK_HAVE_HOST
#include "host/layout.h"
#include "tests/host/fixture.h"
#endif

namespace bwk {
namespace {

// Chosen before any test renders, as the command-line host does.
const bool kSoftware = (gpuUseSoftwareDevice(), true);

// The counters cover the whole process, so 1 means that neither thread compiled the kernels or
// asked for a device a second time.
TEST(ProcessGpu, TwoThreadsRenderingTheirFirstFrameCompileOnce) {
    ASSERT_TRUE(kSoftware);
    const Image src = test::rampImage(40, 36);
    // Holds both threads until the two have arrived, so their first calls overlap as closely as
    // possible. Each writes only its own image, flag and error text, which are read after the
    // joins.
    std::barrier start(2);
    Image out[2];
    bool ok[2] = {false, false};
    std::string err[2];
    auto first = [&](int i) {
        start.arrive_and_wait();
        ok[i] = renderMetal(src, out[i], Params{}, nullptr, 0.25, &err[i]);
    };
    std::thread a(first, 0), b(first, 1);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]) << err[0];
    EXPECT_TRUE(ok[1]) << err[1];
    EXPECT_EQ(out[0].px, out[1].px);
    EXPECT_EQ(mtl::sharedSoftwareDevice()->counts().compiles, 1);
    EXPECT_EQ(mtl::systemDeviceRequests(), 1);
}

// Exact equality: whatever the shared state kept from earlier frames, such as textures of another
// size, must not show in the picture.
TEST(ProcessGpu, RendersLikeAFreshStateOfItsOwn) {
    const Image src = test::rampImage(33, 20);
    Image viaProcess, viaOwn;
    std::string err;
    ASSERT_TRUE(renderMetal(src, viaProcess, Params{}, nullptr, 1.0, &err)) << err;
    test::SoftGpu own;
    ASSERT_TRUE(renderOn(own.g, src, viaOwn, Params{}, nullptr, 1.0, &err)) << err;
    EXPECT_EQ(viaProcess.px, viaOwn.px);
}

#ifdef BWK_HAVE_HOST
// Also used for the frame that fails on the GPU, so it checks that the fallback returns no error
// and leaves no message.
inproc::Frame hostRender(test::EffectHost& e, const inproc::Frame& in) {
    inproc::Frame out;
    EXPECT_EQ(e.host.render(in, out, inproc::HostTime::seconds(0.5), inproc::Layout::prFloat), PF_Err_NONE);
    EXPECT_TRUE(e.host.message().empty()) << e.host.message();
    return out;
}

TEST(ProcessGpu, HostRendersOnTheGpuAndFallsBackWhenAFrameFails) {
    const auto device = mtl::sharedSoftwareDevice();
    test::EffectHost e(inproc::App::premiere);
    e.set(id::useGpu, 1);
    const inproc::Frame in = test::testFrame(24, 16);
    Image software;
    render(test::toImage(in), software, Params{}, nullptr, 0.5);
    const inproc::Frame expected = test::toFrame(software);

    // The device is shared with the other tests of this process, so only differences from this
    // count mean anything.
    const int before = device->counts().commandBuffers;
    const inproc::Frame onGpu = hostRender(e, in);
    EXPECT_EQ(device->counts().commandBuffers, before + 1);
    // A picture equal to the software one would mean that the GPU path had not been taken.
    EXPECT_FALSE(test::sameBits(onGpu, expected));  // half-precision intermediates
    EXPECT_LE(test::maxDiff(onGpu, expected), 0.002f);

    // The failing frame still counts as a command buffer, hence before + 2, and its picture comes
    // from the software renderer bit for bit. The failure is switched off before the checks, so
    // later frames on the shared device are unaffected.
    device->failCommandBuffers(true, true, "The GPU stopped responding");
    const inproc::Frame fellBack = hostRender(e, in);
    device->failCommandBuffers(false);
    EXPECT_EQ(device->counts().commandBuffers, before + 2);
    EXPECT_TRUE(test::sameBits(fellBack, expected));

    const inproc::Frame again = hostRender(e, in);  // the next frame tries the GPU again
    EXPECT_EQ(device->counts().commandBuffers, before + 3);
    EXPECT_TRUE(test::sameBits(again, onGpu));

    // With the GPU off the count stays at before + 3: the frame goes straight to the software
    // renderer without a GPU attempt.
    e.set(id::useGpu, 0);
    const inproc::Frame off = hostRender(e, in);
    EXPECT_EQ(device->counts().commandBuffers, before + 3);
    EXPECT_TRUE(test::sameBits(off, expected));
}
#endif

}  // namespace
}  // namespace bwk
