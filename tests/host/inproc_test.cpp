// The in-process host's own services, which the command-line host builds on.
#include <cstring>

#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

// Checks the host's own bookkeeping rather than the effect's pictures: control lookup, values,
// times, pixel worlds and handles. Controls are addressed by index here, and ids and names are
// translated to an index first. Tests that need controls or handles build their own EffectHost, so
// values changed in one do not reach the next.
TEST(InprocHost, FindsControlsByIdAndName) {
    EffectHost e;
    EXPECT_EQ(e.host.indexOfName("Exposure"), 20);
    EXPECT_EQ(e.host.indexOfName("LUT data"), 7);
    EXPECT_EQ(e.host.indexOfName("Offset", "On"), 23);
    EXPECT_EQ(e.host.indexOfName("Grain", "On"), 81);
    EXPECT_EQ(e.host.indexOfName("Scatter", "Section mix"), 36);
    EXPECT_EQ(e.host.indexOfName("Input", "On"), -1);
    EXPECT_EQ(e.host.indexOfName("No such control"), -1);
    EXPECT_EQ(e.host.indexOfId(402), e.host.indexOfName("Use GPU (Metal)"));
    EXPECT_EQ(e.host.paramId(e.host.indexOfName("Mix (wet/dry)")), 61);
}

// Popup choices count from 1, so "Grain" as value 6 is the sixth entry. Each value is moved off
// its default first, so the reset at the end has something to undo.
TEST(InprocHost, ReadsAndWritesValuesAndChoices) {
    EffectHost e;
    e.host.setValue(20, 1.25);
    EXPECT_EQ(e.host.value(20), 1.25);
    e.host.setValue(23, 0);
    EXPECT_EQ(e.host.value(23), 0);
    EXPECT_TRUE(e.host.setChoice(10, "Grain"));
    EXPECT_EQ(e.host.value(10), 6);
    EXPECT_EQ(e.host.choice(10), "Grain");
    // Choice names match by exact case, and an unknown one is reported by false, not by an
    // exception.
    EXPECT_FALSE(e.host.setChoice(10, "grain"));
    EXPECT_TRUE(e.host.setChoice(5, "Before the look"));
    EXPECT_EQ(e.host.value(5), 2);
    EXPECT_THROW(e.host.value(7), std::invalid_argument);  // stored data has no number
    EXPECT_THROW(e.host.value(e.host.paramCount()), std::out_of_range);  // one past the last control
    // Index 20 is Exposure, a number with no list of choices.
    EXPECT_THROW(e.host.choice(20), std::invalid_argument);

    e.host.resetToDefaults();
    EXPECT_EQ(e.host.value(20), 0);
    EXPECT_EQ(e.host.value(23), 1);
    EXPECT_EQ(e.host.value(10), 1);
    EXPECT_EQ(e.host.value(5), 3);
}

TEST(InprocHost, AChangeToAnUnsupervisedControlChangesNothing) {
    EffectHost e;
    EXPECT_EQ(e.host.userChanged(20), PF_Err_NONE);
    EXPECT_TRUE(e.host.lastChanged().empty());
    EXPECT_FALSE(e.host.messageShown());
}

// A time is value / scale. Frame 3 at 24000/1001 frames per second gives 3 * 1001 = 3003 over
// 24000, and seconds are held in millionths. A scale of 0 yields 0 seconds instead of a division
// by zero.
TEST(InprocHost, HostTimes) {
    const struct {
        HostTime t;
        A_long value;
        A_u_long scale;
        double seconds;
    } cases[] = {
        {HostTime::frame(3, 24), 3, 24, 0.125},
        {HostTime::frame(3, 24000, 1001), 3003, 24000, 3003.0 / 24000},
        {HostTime::seconds(0.5), 500000, 1000000, 0.5},
        {HostTime{7, 0}, 7, 0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.t.value, c.value);
        EXPECT_EQ(c.t.scale, c.scale);
        EXPECT_EQ(c.t.toSeconds(), c.seconds);
    }
}

TEST(InprocHost, WorldsHoldTheirLayoutsPixels) {
    const Frame f = testFrame(5, 3);
    for (Layout layout : {Layout::ae8, Layout::ae16, Layout::pr8, Layout::prFloat}) {
        // The last argument adds 8 bytes to each row, so ae8 has 5 * 4 + 8 = 28 bytes per row and
        // the conversions must step by rowbytes, not by width.
        World w = inproc::makeWorld(layout, 5, 3, 8);
        EXPECT_EQ(w.rowbytes, 5 * inproc::bytesPerPixel(layout) + 8);
        inproc::frameToWorld(f, w);
        const Frame back = inproc::worldToFrame(w);
        // Rounding to the nearest code is off by at most half a step: 0.5/255 for 8-bit, 0.5/32768
        // for ae16, whose full scale is 32768, and nothing for float.
        const float step = layout == Layout::ae8 || layout == Layout::pr8 ? 0.5f / 255 : layout == Layout::ae16 ? 0.5f / 32768 : 0;
        // The small factor allows for float rounding in the comparison; for prFloat the limit
        // stays 0, so the round trip must be exact.
        EXPECT_LE(maxDiff(back, f), step * 1.0001f) << inproc::layoutName(layout);
        EXPECT_EQ(inproc::layoutNamed(inproc::layoutName(layout)), layout);
    }
    EXPECT_EQ(inproc::layoutNamed("rgb"), std::nullopt);

    World ae = inproc::makeWorld(Layout::ae8, 1, 1);
    inproc::frameToWorld(inproc::makeFrame(1, 1, 1, 0.5f, 0, 0.25f), ae);
    // After Effects order is alpha, red, green, blue: 0.25 * 255 = 63.75 becomes 64, and 0.5 * 255
    // = 127.5 becomes 128.
    EXPECT_EQ(ae.bytes, (std::vector<unsigned char>{64, 255, 128, 0}));
    World pr = inproc::makeWorld(Layout::pr8, 1, 1);
    inproc::frameToWorld(inproc::makeFrame(1, 1, 1, 0.5f, 0, 0.25f), pr);
    // The same pixel in Premiere order: blue, green, red, alpha.
    EXPECT_EQ(pr.bytes, (std::vector<unsigned char>{0, 128, 255, 64}));
}

TEST(InprocHost, AWorldOfTheOtherApplicationIsRefused) {
    EffectHost e(App::afterEffects);
    World in = inproc::makeWorld(Layout::prFloat, 2, 2), out = inproc::makeWorld(Layout::prFloat, 2, 2);
    // The mismatch is a caller's mistake, so it throws instead of returning a PF_Err.
    EXPECT_THROW(e.host.render(in, out, {}), std::invalid_argument);
}

TEST(InprocHost, HandlesAreOwnedAndCounted) {
    EffectHost e;
    const std::size_t base = e.host.liveHandles();  // the stored LUT's default and value
    EXPECT_EQ(base, 2u);
    const PF_Handle h = e.host.newHandle(10);
    // New handles come zero-filled at the size asked for.
    EXPECT_EQ(e.host.handleBytes(h), std::vector<unsigned char>(10, 0));
    EXPECT_EQ(e.host.liveHandles(), base + 1);
    e.host.disposeHandle(h);
    EXPECT_EQ(e.host.liveHandles(), base);
    // A second dispose of the same handle is caught by the host's ownership record and throws.
    EXPECT_THROW(e.host.disposeHandle(h), std::logic_error);
    e.host.failAllocations(true);
    // With allocations set to fail, the caller gets a null handle, not an exception.
    EXPECT_EQ(e.host.newHandle(4), nullptr);
}

}  // namespace
}  // namespace bwk::test
