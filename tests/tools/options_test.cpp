// The command line and the file names of sequences, without running anything.
#include <gtest/gtest.h>

#include "tools/media/media.h"
#include "tools/cli/options.h"
#include "tools/media/output_settings.h"

namespace bwk::cli {
namespace {

// A Failure thrown here is not caught, so a command line that should have been accepted ends the
// calling test as failed.
Options parse(std::vector<std::string> args) { return parseOptions(args); }

// Gives the text of the refusal, or an empty string when the arguments are accepted. The callers
// look for a non-empty fragment in the result, so an accepted command line fails their check too.
// Only Failure is caught; another exception type would end the test.
std::string failure(std::vector<std::string> args) {
    try {
        parseOptions(args);
    } catch (const Failure& f) {
        return f.what();
    }
    return "";
}

TEST(CliOptions, ReadsEveryLookOptionIntoItsControl) {
    // The two --set spellings must mean the same. In "--set=exposure=-1" the first equals sign
    // ends the option's name and the second splits key from value, leaving -1 as the number.
    const Options o = parse({"render", "in.exr", "out.exr", "--look", "Clean", "--set", "grain=0.08", "--set=exposure=-1",
                             "--off", "scatter", "--on", "grain", "--order", "grain,print", "--lut", "a.cube",
                             "--lut-position", "before", "--lut-amount", "0.5", "--grain-only", "--gpu", "off",
                             "--layout", "ae16", "--fps", "23.976", "--frames", "10-20", "-y", "-q"});
    EXPECT_EQ(o.paths, (std::vector<std::string>{"in.exr", "out.exr"}));
    EXPECT_EQ(o.look, "Clean");
    // This has to be an ASSERT, since the lines after it index into the list and would read past
    // its end if an entry were missing. The same goes for the switches below.
    ASSERT_EQ(o.sets.size(), 2u);
    EXPECT_EQ(o.sets[0].index, sliderIndex("grain"));
    EXPECT_FLOAT_EQ(o.sets[0].value, 0.08f);
    EXPECT_FLOAT_EQ(o.sets[1].value, -1.0f);
    ASSERT_EQ(o.switches.size(), 2u);
    // --off and --on feed one list, in the order given, with false standing for off.
    EXPECT_EQ(o.switches[0], std::make_pair(Section::scatter, false));
    EXPECT_EQ(o.order, (std::vector<Section>{Section::grain, Section::print}));
    // The word is stored as a number: "before" is 2, its place in "off, before, after" counted
    // from 1.
    EXPECT_EQ(o.lutPosition, 2);
    // lutAmount, and fps and frames below, are dereferenced without a check, so their options must
    // stay in the argument list above.
    EXPECT_FLOAT_EQ(*o.lutAmount, 0.5f);
    EXPECT_TRUE(o.grainOnly);
    EXPECT_EQ(o.gpu, Gpu::off);
    EXPECT_EQ(o.layout, PixelLayout::ae16);
    // 23.976 is held as the exact fraction 24000/1001 and not as 23976/1000.
    EXPECT_EQ(o.fps->num, 24000);
    EXPECT_EQ(o.fps->den, 1001);
    EXPECT_EQ(*o.frames, std::make_pair(10L, 20L));
    EXPECT_TRUE(o.overwrite);
    EXPECT_TRUE(o.quiet);
}

TEST(CliOptions, RefusesWithOneClearMessage) {
    // Each message is a fragment to be found anywhere in the refusal, so the program may say more
    // around it. The number cases are stricter than the C library's strtod, which would accept
    // "nan" and would read "1,5" as 1 with the rest left over.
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

// Slips get the name meant; a slider key given as an option points to --set.
TEST(CliOptions, SuggestsWhatWasMeant) {
    // The rows separate several kinds of slip: a misspelt option, a slider key used as an option,
    // both at once ("--grian"), an option that belongs to another command, and a name close to
    // nothing, which gets the pointer to the help instead of a guess.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"render", "a", "b", "--lut-positon", "after"}, "unknown option --lut-positon; did you mean --lut-position?"},
        {{"render", "a", "b", "-look", "Clean"}, "unknown option -look; did you mean --look?"},
        {{"render", "a", "b", "--overwirte"}, "unknown option --overwirte; did you mean --overwrite?"},
        {{"render", "a", "b", "--grain", "0.5"}, "unknown option --grain; sliders are set with --set grain=0.5"},
        {{"render", "a", "b", "--halAmt=0.9"}, "unknown option --halAmt; sliders are set with --set halAmt=0.9"},
        {{"render", "a", "b", "--grian", "0.5"}, "unknown option --grian; sliders are set with --set grain=0.5"},
        {{"render", "a", "b", "--sharpen"}, "unknown option --sharpen; \"brasswick help\" shows the usage"},
        {{"render", "a", "b", "--port", "80"}, "unknown option --port for render; it is an option of bench"},
        {{"rendr", "a", "b"}, "unknown command \"rendr\"; did you mean \"render\"?"},
        {{"export_lut"}, "unknown command \"export_lut\"; did you mean \"export-lut\"?"},
        {{"help", "bnch"}, "unknown command \"bnch\"; did you mean \"bench\"?"},
        {{"render", "a", "b", "--quality", "x"}, "--quality is a whole number"},
    };
    for (const auto& c : cases) {
        const std::string m = failure(c.args);
        EXPECT_NE(m.find(c.message), std::string::npos) << "got \"" << m << "\", wanted \"" << c.message << "\"";
    }
    // The match comes back in the candidate's own spelling, here despite swapped letters and a
    // small n. An empty string means that no candidate is near enough.
    EXPECT_EQ(nearestName("nigth halation", {"Clean", "Night halation"}), "Night halation");
    EXPECT_EQ(nearestName("sepia", {"Clean", "Glue", "Night halation"}), "");
}

// "help COMMAND", "COMMAND --help" and "COMMAND -h" ask for the same page:
// the command's usage, only its options, and their defaults.
TEST(CliOptions, HelpForOneCommand) {
    // In the last row --help wins over the count of file names: "render" with a single name is
    // otherwise refused with the usage line.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"help", "render"}, {"render", "--help"}, {"render", "-h"}, {"render", "in.png", "--help"}}) {
        const Options o = parse(args);
        EXPECT_EQ(o.command, "help");
        EXPECT_EQ(o.helpTopic, "render") << args[0] << " " << args[1];
    }
    EXPECT_EQ(parse({"help"}).helpTopic, "");
    EXPECT_EQ(parse({"--help"}).helpTopic, "");
    const std::string render = commandHelp("render");
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // page begins with the usage line.
    EXPECT_EQ(render.rfind("usage: brasswick render INPUT OUTPUT [options]\n", 0), 0u) << render;
    for (const char* line : {"--lut-position off|before|after", "where the LUT goes (default: after the look)",
                             "--lut-amount X          0 to 1 (default 1)", "--save-look FILE.json",
                             "JPEG: quality 1 to 100", "--frames A-B"})
        EXPECT_NE(render.find(line), std::string::npos) << line;
    for (const char* other : {"--port", "--check", "--width", "--chunk"})
        EXPECT_EQ(render.find(other), std::string::npos) << other;
    const std::string lut = commandHelp("export-lut");
    // --size has two meanings, grid points here and WxH elsewhere, and this page may show only the
    // first. The spaces are matched exactly, so a change to the column layout has to be made here
    // too.
    EXPECT_NE(lut.find("--size 33|65            grid points per axis (default 33)"), std::string::npos) << lut;
    EXPECT_EQ(lut.find("--size WxH"), std::string::npos) << lut;
    EXPECT_NE(commandHelp("farm").find("--chunk N"), std::string::npos);
    EXPECT_NE(commandHelp("spaces").find("--ocio CONFIG"), std::string::npos);
}

// The manual and the completion name every command and every option of the
// table, and the values the program itself knows.
TEST(CliOptions, ManualAndCompletionCoverTheTables) {
    // The looks, spaces and sliders are small made-up lists, while the codecs come from
    // encoderNames(), so the libx264 check below depends on the program's own table.
    Catalogue c;
    c.looks = {"Clean", "Night halation"};
    c.spaces = {"display", "Linear Rec.709 (sRGB)"};
    c.codecs = encoderNames();
    c.sliders = "key  name\ngrain  Grain\n";
    c.version = "BRASSWICK v1";
    const std::string man = manPage(c), completion = bashCompletion(c);
    const std::string usage = usageText();
    // This list is kept by hand: a new command is checked only once it is added here.
    for (const char* command : {"render", "sheet", "chart", "export-lut", "bench", "farm", "looks", "params", "spaces",
                                "help", "version"}) {
        EXPECT_NE(man.find(std::string(".B ") + command + "\n"), std::string::npos) << command;
        EXPECT_NE(completion.find(std::string(command) + ") opts="), std::string::npos) << command;
    }
    // Every option the usage text names is in both.
    for (std::size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
        // The match starts at the newline, so the name starts 3 characters on and runs to a space,
        // comma or line end. For "\n  --gpu " found at 100, the name starts at 103, the space is
        // at 108, and 108 - 100 - 3 gives the 5 characters of "--gpu".
        const std::string name = usage.substr(at + 3, usage.find_first_of(" ,\n", at + 3) - at - 3);
        std::string roffName;
        // The manual writes each dash as "\-", the roff form of a plain minus, so "--gpu" has to
        // be looked for as "\-\-gpu".
        for (const char ch : name) roffName += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(man.find(roffName), std::string::npos) << name;
        // Completion words stand one to a line, and the first may follow the opening quote instead
        // of a newline. The newline after the name keeps "--look" from being satisfied by
        // "--look-file".
        EXPECT_TRUE(completion.find("\n" + name + "\n") != std::string::npos ||
                    completion.find("'" + name + "\n") != std::string::npos)
            << name;
    }
    EXPECT_NE(man.find("Night halation"), std::string::npos);
    EXPECT_NE(man.find("Linear Rec.709 (sRGB)"), std::string::npos);
    EXPECT_NE(man.find(".SH EXIT STATUS"), std::string::npos);
    // 130 and 143 are 128 plus the signal number, 2 for SIGINT and 15 for SIGTERM. The newlines
    // require each to stand on a line of its own.
    EXPECT_NE(man.find("\n130\n"), std::string::npos);
    EXPECT_NE(man.find("\n143\n"), std::string::npos);
    // The look is offered without its space or capital, a form that needs no shell quoting and
    // that sameLookName accepts for "Night halation".
    EXPECT_NE(completion.find("night-halation"), std::string::npos);
    EXPECT_NE(completion.find("libx264"), std::string::npos);
    EXPECT_NE(completion.find("grain="), std::string::npos);
    EXPECT_NE(completion.find("off\nbefore\nafter"), std::string::npos);
}

TEST(CliOptions, FrameRatesStayExact) {
    // Other decimals are kept in thousandths and not reduced, so 12.5 gives 12500/1000 and not
    // 25/2.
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
    // A zero denominator is refused, as no rate can be worked out from it.
    EXPECT_FALSE(parseRate("24/0", r));
    // Below half a thousandth a decimal rate rounds to zero frames a second.
    EXPECT_FALSE(parseRate("0.0004", r));
    EXPECT_FALSE(parseRate("1e-9", r));
}

TEST(CliOptions, LookNamesMatchWithoutCaseOrSeparators) {
    // Case is ignored, and a space, a hyphen and an underscore count as the same separator.
    EXPECT_TRUE(sameLookName("Night halation", "night-halation"));
    EXPECT_TRUE(sameLookName("Squashed print", "SQUASHED_PRINT"));
    EXPECT_FALSE(sameLookName("Clean", "Glue"));
}

TEST(CliSequenceNames, PrintfAndHashPatterns) {
    // A run of # sets the width by its length, so "####" turns 12 into 0012. The width is a
    // minimum: 12345 keeps its five digits under %03d. It counts digits without the sign, so -4
    // gives -004, where printf itself would give -04.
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
    // A pattern needs exactly one frame number: a plain name has none, the percent sign in
    // "100%.png" starts no number field, and two fields are refused.
    EXPECT_FALSE(parsePattern("plain.exr", p));
    EXPECT_FALSE(parsePattern("100%.png", p));
    EXPECT_FALSE(parsePattern("a.%04d.%04d.exr", p));
}

}  // namespace
}  // namespace bwk::cli
