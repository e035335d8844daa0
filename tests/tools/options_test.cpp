// The command line and the file names of sequences, without running anything.
#include <gtest/gtest.h>

#include "tools/media.h"
#include "tools/options.h"

namespace bwk::cli {
namespace {

Options parse(std::vector<std::string> args) { return parseOptions(args); }

std::string failure(std::vector<std::string> args) {
    try {
        parseOptions(args);
    } catch (const Failure& f) {
        return f.what();
    }
    return "";
}

TEST(CliOptions, ReadsEveryLookOptionIntoItsControl) {
    const Options o = parse({"render", "in.exr", "out.exr", "--look", "Clean", "--set", "grain=0.08", "--set=exposure=-1",
                             "--off", "scatter", "--on", "grain", "--order", "grain,print", "--lut", "a.cube",
                             "--lut-position", "before", "--lut-amount", "0.5", "--grain-only", "--gpu", "off",
                             "--layout", "ae16", "--fps", "23.976", "--frames", "10-20", "-y", "-q"});
    EXPECT_EQ(o.paths, (std::vector<std::string>{"in.exr", "out.exr"}));
    EXPECT_EQ(o.look, "Clean");
    ASSERT_EQ(o.sets.size(), 2u);
    EXPECT_EQ(o.sets[0].index, sliderIndex("grain"));
    EXPECT_FLOAT_EQ(o.sets[0].value, 0.08f);
    EXPECT_FLOAT_EQ(o.sets[1].value, -1.0f);
    ASSERT_EQ(o.switches.size(), 2u);
    EXPECT_EQ(o.switches[0], std::make_pair(Section::scatter, false));
    EXPECT_EQ(o.order, (std::vector<Section>{Section::grain, Section::print}));
    EXPECT_EQ(o.lutPosition, 2);
    EXPECT_FLOAT_EQ(*o.lutAmount, 0.5f);
    EXPECT_TRUE(o.grainOnly);
    EXPECT_EQ(o.gpu, Gpu::off);
    EXPECT_EQ(o.layout, PixelLayout::ae16);
    EXPECT_EQ(o.fps->num, 24000);
    EXPECT_EQ(o.fps->den, 1001);
    EXPECT_EQ(*o.frames, std::make_pair(10L, 20L));
    EXPECT_TRUE(o.overwrite);
    EXPECT_TRUE(o.quiet);
}

TEST(CliOptions, RefusesWithOneClearMessage) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"grade"}, "unknown command \"grade\""},
        {{"render", "a.png"}, "usage: brasswick render INPUT OUTPUT"},
        {{"looks", "extra"}, "takes no file names"},
        {{"render", "a", "b", "--set", "grain"}, "--set needs KEY=VALUE"},
        {{"render", "a", "b", "--set", "Grain=0.1"}, "unknown slider \"Grain\"; did you mean \"grain\"?"},
        {{"render", "a", "b", "--set", "bloomRadius=200"}, "outside the slider's range 4 to 160"},
        {{"render", "a", "b", "--set", "exposure=nan"}, "\"nan\" is not a number"},
        {{"render", "a", "b", "--set", "exposure=1,5"}, "\"1,5\" is not a number"},
        {{"render", "a", "b", "--off", "output"}, "--off: unknown section \"output\""},
        {{"render", "a", "b", "--order", "grain,grain,grain,grain,grain,grain,grain"}, "the chain has 6 slots"},
        {{"render", "a", "b", "--lut-position", "middle"}, "--lut-position is off, before or after"},
        {{"render", "a", "b", "--lut-amount", "2"}, "--lut-amount is a number from 0 to 1"},
        {{"render", "a", "b", "--gpu", "metal"}, "--gpu is auto, vulkan, software or off"},
        {{"render", "a", "b", "--layout", "rgb"}, "--layout is ae8, ae16, pr8 or prfloat"},
        {{"render", "a", "b", "--fps", "0"}, "--fps needs a frame rate"},
        {{"render", "a", "b", "--frames", "9-3"}, "the last frame comes before the first"},
        {{"render", "a", "b", "--frames", "x"}, "--frames needs A-B"},
        {{"render", "a", "b", "--look"}, "--look needs a value"},
        {{"render", "a", "b", "--quiet=yes"}, "--quiet takes no value"},
    };
    for (const auto& c : cases) {
        const std::string m = failure(c.args);
        EXPECT_NE(m.find(c.message), std::string::npos) << "got \"" << m << "\", wanted \"" << c.message << "\"";
    }
}

TEST(CliOptions, FrameRatesStayExact) {
    const struct {
        const char* text;
        std::int64_t num, den;
    } cases[] = {{"24", 24, 1},          {"25", 25, 1},         {"23.976", 24000, 1001}, {"29.97", 30000, 1001},
                 {"59.94", 60000, 1001}, {"30000/1001", 30000, 1001}, {"12.5", 12500, 1000}};
    for (const auto& c : cases) {
        Rate r;
        ASSERT_TRUE(parseRate(c.text, r)) << c.text;
        EXPECT_EQ(r.num, c.num) << c.text;
        EXPECT_EQ(r.den, c.den) << c.text;
    }
    Rate r;
    EXPECT_FALSE(parseRate("-24", r));
    EXPECT_FALSE(parseRate("24/0", r));
    // Below half a thousandth a decimal rate rounds to zero frames a second.
    EXPECT_FALSE(parseRate("0.0004", r));
    EXPECT_FALSE(parseRate("1e-9", r));
}

TEST(CliOptions, LookNamesMatchWithoutCaseOrSeparators) {
    EXPECT_TRUE(sameLookName("Night halation", "night-halation"));
    EXPECT_TRUE(sameLookName("Squashed print", "SQUASHED_PRINT"));
    EXPECT_FALSE(sameLookName("Clean", "Glue"));
}

TEST(CliSequenceNames, PrintfAndHashPatterns) {
    const struct {
        const char* pattern;
        long n;
        const char* name;
    } cases[] = {{"shot.%04d.exr", 7, "shot.0007.exr"}, {"dir/shot.####.exr", 12, "dir/shot.0012.exr"},
                 {"f%d.png", 123, "f123.png"},          {"f.#.png", 5, "f.5.png"},
                 {"s.%03d.tif", 12345, "s.12345.tif"},  {"s.%03d.tif", -4, "s.-004.tif"}};
    for (const auto& c : cases) {
        Pattern p;
        ASSERT_TRUE(parsePattern(c.pattern, p)) << c.pattern;
        EXPECT_EQ(frameName(p, c.n), c.name) << c.pattern;
    }
    Pattern p;
    EXPECT_FALSE(parsePattern("plain.exr", p));
    EXPECT_FALSE(parsePattern("100%.png", p));
    EXPECT_FALSE(parsePattern("a.%04d.%04d.exr", p));
}

}  // namespace
}  // namespace bwk::cli
