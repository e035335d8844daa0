// Registration, the commands the effect answers itself, and the loadable module.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include "host/layout.h"
#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

// Drives the effect's two entry points through the in-process host and checks what comes back.
// Registration, About and global set-up run on a bare Host, which has had no set-up, so each
// command is seen alone; the dispatch test starts from an EffectHost, already set up. The last two
// tests open the built module, hand its looked-up entry points to the same Host class, and need
// that Host destroyed before the module is closed.
TEST(Registration, PassesItsValuesInOrderOnce) {
    Host host(PluginDataEntryFunction2, EffectMain);
    inproc::Registration r;
    ASSERT_EQ(host.registerEffect(r), PF_Err_NONE);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.name, "BRASSWICK");
    EXPECT_EQ(r.matchName, "BRWK Brasswick");
    EXPECT_EQ(r.category, "Film Emulation");
    EXPECT_EQ(r.entryPoint, "EffectMain");
    EXPECT_EQ(r.kind, 0x65464B54);  // "eFKT"
    EXPECT_EQ(r.apiMajor, 13);
    EXPECT_EQ(r.apiMinor, 29);
    EXPECT_EQ(r.reserved, 8);
    EXPECT_FALSE(r.supportUrl.empty());
}

// Output data and pixels are filled with known non-zero patterns first, so even a write of zeros
// would show. The exposure control is read before and after for the same reason.
TEST(Dispatch, CommandsItDoesNotHandleReturnZeroAndWriteNothing) {
    EffectHost e;
    for (PF_Cmd cmd : std::initializer_list<PF_Cmd>{PF_Cmd_SEQUENCE_SETUP, PF_Cmd_FRAME_SETUP, 23, 24, 40, 1000}) {
        PF_OutData out;
        std::memset(&out, 0xA5, sizeof out);
        // The snapshot is taken before the call, and the whole structure is compared afterwards,
        // so a change to a field this test does not name also fails.
        PF_OutData before = out;
        World world = inproc::makeWorld(Layout::ae8, 2, 2);
        std::memset(world.bytes.data(), 0x5A, world.bytes.size());
        PF_LayerDef output{0, world.bytes.data(), world.rowbytes, world.width, world.height};
        const double exposure = e.host.value(e.at(1));
        EXPECT_EQ(e.host.send(cmd, nullptr, &output, &out), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << cmd;
        // ASSERT stops at the first wrong byte instead of reporting every one.
        for (unsigned char b : world.bytes) ASSERT_EQ(b, 0x5A) << cmd;
        EXPECT_EQ(e.host.value(e.at(1)), exposure);
    }
}

// No global set-up comes first, so About has to answer without it. The carriage return separates
// the name and version from the description.
TEST(Dispatch, AboutShowsNameVersionAndDescription) {
    Host host(PluginDataEntryFunction2, EffectMain);
    ASSERT_EQ(host.about(), PF_Err_NONE);
    EXPECT_EQ(host.message(),
              "BRASSWICK v1.1.1\rFilm emulation that squashes tone and color together like a compressor.");
}

TEST(GlobalSetup, AfterEffectsGetsVersionAndFlagsAndNoPixelFormats) {
    Host host(PluginDataEntryFunction2, EffectMain, App::afterEffects);
    ASSERT_EQ(host.globalSetup(), PF_Err_NONE);
    // The SDK packs major at bit 19, minor at bit 15 and bug at bit 11, with the build lowest:
    // 0x80000 + 0x8000 + 0x800 + 1 = 0x88801, version 1.1.1 build 1. It has to agree with the text
    // About shows.
    EXPECT_EQ(host.lastOut().my_version, 0x88801u);
    EXPECT_EQ(host.lastOut().out_flags, 0x2000004);
    // The same value in decimal: 2^25 + 2^2 = 33554432 + 4.
    EXPECT_EQ(host.lastOut().out_flags, 33554436);
    EXPECT_EQ(host.lastOut().out_flags2, 0);
    // Counting acquisitions shows that the suite is not even asked for under After Effects, which
    // an empty format list alone would not prove.
    EXPECT_EQ(host.acquired(kPFPixelFormatSuite), 0);
    EXPECT_TRUE(host.supportedFormats().empty());
    EXPECT_FALSE(host.messageShown());
}

TEST(GlobalSetup, PremiereDeclaresFloatThenEightBit) {
    Host host(PluginDataEntryFunction2, EffectMain, App::premiere);
    ASSERT_EQ(host.globalSetup(), PF_Err_NONE);
    EXPECT_EQ(host.lastOut().my_version, 0x88801u);
    EXPECT_EQ(host.lastOut().out_flags, 0x2000004);
    // ASSERT, because the next two lines index the list. Their order is part of the check: float
    // comes before 8-bit.
    ASSERT_EQ(host.supportedFormats().size(), 2u);
    EXPECT_EQ(host.supportedFormats()[0], PrPixelFormat_BGRA_4444_32f);
    EXPECT_EQ(host.supportedFormats()[1], PrPixelFormat_BGRA_4444_8u);
    EXPECT_EQ(host.acquired(kPFPixelFormatSuite), 1);
    // One release for the one acquisition, so the suite's reference count is balanced.
    EXPECT_EQ(host.released(kPFPixelFormatSuite), 1);
}

TEST(GlobalSetup, PremiereWithoutThePixelFormatSuiteFailsWithMessageAfterWritingFlags) {
    Host host(PluginDataEntryFunction2, EffectMain, App::premiere);
    host.setSuiteMissing(kPFPixelFormatSuite);
    EXPECT_EQ(host.globalSetup(), 13);
    EXPECT_TRUE(host.messageShown());
    EXPECT_EQ(host.message(), "Not able to acquire AEFX Suite.");
    EXPECT_EQ(host.lastOut().my_version, 0x88801u);
    // Masked, unlike the equality in the tests above: both bits must be set, while other bits are
    // left open on this failing path.
    EXPECT_EQ(host.lastOut().out_flags & 0x2000004, 0x2000004);
    // Nothing was acquired, so a release here would be unbalanced.
    EXPECT_EQ(host.released(kPFPixelFormatSuite), 0);
}

// The module a host opens exports exactly the two entry points, and drives
// the same way as the linked effect.
TEST(EffectModule, ExportsTheEntryPointsAndRendersLikeTheLinkedEffect) {
    const std::filesystem::path path = std::filesystem::path(BWK_BINARY_DIR) / "host" / "brasswick_effect.so";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no module at " << path;
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a render.
    // RTLD_LOCAL keeps the module's symbols from serving later lookups by other libraries.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<PluginDataEntryFunction2Ptr>(dlsym(lib, "PluginDataEntryFunction2"));
    auto main = reinterpret_cast<PF_EffectMainPtr>(dlsym(lib, "EffectMain"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(main, nullptr);
    // These are mangled C++ names, so a null result means the internal function is not exported.
    EXPECT_EQ(dlsym(lib, "_ZN3bwk6layoutEv"), nullptr);  // bwk::layout() stays inside
    EXPECT_EQ(dlsym(lib, "_ZN3bwk5scrubERNS_5ImageE"), nullptr);

    {
        // This Host calls through pointers into the module, so the inner scope must destroy it
        // before dlclose.
        Host loaded(entry, main);
        inproc::Registration r;
        ASSERT_EQ(loaded.registerEffect(r), PF_Err_NONE);
        EXPECT_EQ(r.matchName, "BRWK Brasswick");
        loaded.setUp();
        // The expected count comes from the linked copy's layout(), so a module built with a
        // different set of controls fails here.
        EXPECT_EQ(loaded.paramCount(), static_cast<int>(layout().size()) + 1);  // the layer and every control

        EffectHost linked;
        const Frame in = testFrame(24, 16);
        Frame a, b;
        ASSERT_EQ(loaded.render(in, a, HostTime::frame(3, 24), Layout::ae16), PF_Err_NONE);
        ASSERT_EQ(linked.host.render(in, b, HostTime::frame(3, 24), Layout::ae16), PF_Err_NONE);
        // Compared bit for bit with no tolerance: both copies must compute exactly the same
        // floats.
        EXPECT_TRUE(sameBits(a, b));
    }
    dlclose(lib);
}

// Linux lists one directory per thread under /proc/self/task, and the iterator leaves out the dot
// entries, so the distance is the thread count. The iterator throws if the directory is absent,
// hence the caller's check first.
std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
}

// A host unloads its plug-ins: the module's row workers end with it, and the
// module leaves the process.
TEST(EffectModule, UnloadingEndsItsRowWorkersAndTheModuleLeaves) {
    const std::filesystem::path path = std::filesystem::path(BWK_BINARY_DIR) / "host" / "brasswick_effect.so";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no module at " << path;
    if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc/self/task to count threads";
    // Taken before dlopen and used only for comparison, since the process may already have other
    // threads.
    const std::size_t before = threadsOfThisProcess();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<PluginDataEntryFunction2Ptr>(dlsym(lib, "PluginDataEntryFunction2"));
    auto main = reinterpret_cast<PF_EffectMainPtr>(dlsym(lib, "EffectMain"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(main, nullptr);
    {
        Host loaded(entry, main);
        inproc::Registration r;
        ASSERT_EQ(loaded.registerEffect(r), PF_Err_NONE);
        loaded.setUp();
        // Tall enough that every pass, the quarter-size ones too, goes to the workers.
        const Frame in = testFrame(160, 136);
        Frame out;
        for (int i = 0; i < 2; ++i) ASSERT_EQ(loaded.render(in, out, HostTime::frame(i, 24), Layout::ae16), PF_Err_NONE);
        // The growth check is left out on a single processor, and also when hardware_concurrency
        // returns 0 for unknown.
        if (std::thread::hardware_concurrency() > 1) {
            EXPECT_GT(threadsOfThisProcess(), before) << "workers are waiting";
        }
    }
    EXPECT_EQ(dlclose(lib), 0);
    // Read after dlclose: a worker still alive now would be running code that is no longer mapped.
    EXPECT_EQ(threadsOfThisProcess(), before);
    // RTLD_NOLOAD returns a handle only if the module is still resident and never loads it. This
    // needs each earlier dlopen matched by a dlclose, as in the test above.
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stayed loaded";
    // A successful RTLD_NOLOAD open adds a reference, which has to be given back.
    if (still != nullptr) dlclose(still);
}

}  // namespace
}  // namespace bwk::test
