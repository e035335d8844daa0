// Without a GPU (off Apple: no Vulkan GPU, the automatic choice) every GPU
// render fails at once with "No Metal device", the device is looked for only
// once, and the host's render command falls back to the software renderer
// silently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/render.h"
#include "gpu/metal.h"
#include "gpu/metal_render.h"
#include "gpu_test_util.h"

#ifdef BWK_HAVE_HOST
#include "host/layout.h"
#include "tests/host/fixture.h"
#endif

namespace bwk {
namespace {

TEST(NoDevice, EveryCallFailsAndTheDeviceIsLookedForOnce) {
    // No GPU, whatever this machine has: the loader finds no driver.
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/bwk_icd.json", 1);
    const Image src = test::rampImage(8, 8);
    for (int i = 0; i < 3; ++i) {
        Image out;
        out.w = 1;
        out.h = 1;
        out.px = {1, 2, 3, 4};
        std::string err;
        EXPECT_FALSE(renderMetal(src, out, Params{}, nullptr, 0.0, &err));
        EXPECT_EQ(err, "No Metal device");
        EXPECT_EQ(out.px, (FrameValues{1, 2, 3, 4}));
        EXPECT_FALSE(renderMetal(src, out, Params{}, nullptr, 0.0, nullptr));
    }
    EXPECT_EQ(mtl::systemDeviceRequests(), 1);
}

#ifdef BWK_HAVE_HOST
TEST(NoDevice, HostRendersInSoftwareAndReportsNothing) {
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/bwk_icd.json", 1);
    test::EffectHost e(inproc::App::premiere);
    e.set(id::useGpu, 1);
    const inproc::Frame in = test::testFrame(24, 16);
    inproc::Frame out;
    ASSERT_EQ(e.host.render(in, out, inproc::HostTime::seconds(0.5), inproc::Layout::prFloat), PF_Err_NONE);
    EXPECT_TRUE(e.host.message().empty()) << e.host.message();
    EXPECT_FALSE(e.host.messageShown());
    Image direct;
    render(test::toImage(in), direct, Params{}, nullptr, 0.5);
    EXPECT_TRUE(test::sameBits(out, test::toFrame(direct)));
}
#endif

}  // namespace
}  // namespace bwk
