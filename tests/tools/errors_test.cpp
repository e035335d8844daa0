// Bad input: one clear line, exit status 1, and nothing left behind.
#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

// One bad command line and its expected complaint. The first entry of args is the subcommand, and
// file names in args are relative to the test's directory, so they must match what the test body
// writes there, or deliberately miss it, as nothere.png does.
struct ErrorCase {
    // Labels the case in failure output and also becomes its test name, so it must stay distinct
    // even after punctuation and spaces turn into underscores.
    const char* what;
    std::vector<std::string> args;
    const char* message;  // a part of the one line printed
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class CliErrors : public ToolTest, public ::testing::WithParamInterface<ErrorCase> {};

// Every case gets the same set of input files, whether it uses them or not, so a failure comes
// from its arguments alone.
TEST_P(CliErrors, ExitOneWithOneLineAndNoOutput) {
    write("in.png", testPicture(64, 48, Depth::u8));
    writeText("bad.json", "[1, 2, 3]");
    // Size 2 calls for 2 x 2 x 2 = 8 rows of values and only two follow.
    writeText("short.cube", "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n");
    writeText("nosize.cube", "TITLE \"x\"\n0 0 0\n");
    // These two only need to exist: they are the targets that the cases without --overwrite must
    // refuse.
    writeText("old.png", "an earlier render");
    writeText("old.cube", "an earlier export");
    // Taken after the inputs are written, so that anything extra in the later comparison comes
    // from the run itself.
    const auto before = files();
    const Outcome r = brasswick(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.err.rfind("brasswick: ", 0), 0u) << r.err;
    // Exactly one newline: a second line fails, and so does a message that lacks its line end.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(files(), before);  // no output, no temporary file
}

// Messages are matched as substrings, so a case can stop where the text may grow, as the list of
// built-in looks does after Glue. "Sepia" must bring that list, while the near miss
// "nigth-halation" must bring a suggestion.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliErrors,
    ::testing::Values(
        ErrorCase{"missing input", {"render", "nothere.png", "out.png"}, "can't read nothere.png"},
        ErrorCase{"unknown look", {"render", "in.png", "out.png", "--look", "Sepia"},
                  "unknown look \"Sepia\"; the built-in looks are Clean, Glue"},
        ErrorCase{"unknown key", {"render", "in.png", "out.png", "--set", "halAmount=1"},
                  "unknown slider \"halAmount\"; did you mean \"halAmt\"?"},
        ErrorCase{"out of range", {"render", "in.png", "out.png", "--set", "exposure=4"},
                  "outside the slider's range -3 to 3"},
        ErrorCase{"not a number", {"render", "in.png", "out.png", "--set", "exposure=lots"}, "is not a number"},
        ErrorCase{"refused look", {"render", "in.png", "out.png", "--look-file", "bad.json"},
                  "bad.json is not a look document: Not a JSON object"},
        ErrorCase{"missing look", {"render", "in.png", "out.png", "--look-file", "none.json"}, "can't read none.json"},
        ErrorCase{"short cube", {"render", "in.png", "out.png", "--lut", "short.cube"},
                  "can't read short.cube: The file is shorter than its size says"},
        ErrorCase{"cube without size", {"render", "in.png", "out.png", "--lut", "nosize.cube"},
                  "can't read nosize.cube: No LUT_3D_SIZE or LUT_1D_SIZE line"},
        ErrorCase{"missing cube", {"render", "in.png", "out.png", "--lut", "none.cube"},
                  "can't read none.cube: No such file or directory"},
        ErrorCase{"unknown format", {"render", "in.png", "out.xyz"}, "no image writer or video container for \".xyz\""},
        ErrorCase{"still to clip", {"render", "in.png", "out.mp4"}, "in.png is a still"},
        ErrorCase{"quality of a still without one", {"render", "in.png", "out.tif", "--quality", "5"},
                  "--quality: .tif pictures have no quality setting"},
        ErrorCase{"quality outside a still's scale", {"render", "in.png", "out.png", "--quality", "10"},
                  "--quality 10: PNG takes compression level 0 (none, fastest) to 9"},
        ErrorCase{"input as output", {"render", "in.png", "in.png", "--overwrite"}, "never writes its input"},
        ErrorCase{"existing output", {"render", "in.png", "old.png"}, "old.png exists; add --overwrite"},
        ErrorCase{"no frames", {"render", "in.%04d.png", "out.%04d.png"}, "no frames found"},
        ErrorCase{"frames of a still", {"render", "in.png", "out.png", "--frames", "1-2"},
                  "--frames needs a sequence or a clip"},
        ErrorCase{"unknown option", {"render", "in.png", "out.png", "--sharpen"}, "unknown option --sharpen"},
        ErrorCase{"quality outside JPEG's scale", {"render", "in.png", "out.jpg", "--quality", "101"},
                  "--quality 101: JPEG takes quality 1 to 100"},
        ErrorCase{"misspelt look", {"render", "in.png", "out.png", "--look", "nigth-halation"},
                  "unknown look \"nigth-halation\"; did you mean \"Night halation\"?"},
        ErrorCase{"save-look over the input", {"render", "in.png", "out.png", "--save-look", "in.png"},
                  "never writes its input"},
        ErrorCase{"export without a look", {"export-lut", "out.cube"},
                  "export-lut needs --look NAME or --look-file FILE.json"},
        ErrorCase{"export size", {"export-lut", "--look", "Clean", "--size", "40", "out.cube"},
                  "--size of a LUT is 33 or 65 points per axis"},
        ErrorCase{"export to a picture", {"export-lut", "--look", "Clean", "out.png"}, "a LUT goes into a .cube file"},
        ErrorCase{"export over a file", {"export-lut", "--look", "Clean", "old.cube"}, "old.cube exists; add --overwrite"},
        ErrorCase{"export unknown look", {"export-lut", "--look", "Sepia", "out.cube"}, "unknown look \"Sepia\""},
        ErrorCase{"export grain only", {"export-lut", "--look", "Clean", "--grain-only", "out.cube"},
                  "which a LUT can't hold"},
        ErrorCase{"export check unreadable", {"export-lut", "--look", "Clean", "--check", "nothere.png", "out.cube"},
                  "can't read nothere.png"},
        ErrorCase{"check outside export", {"render", "in.png", "out.png", "--check", "in.png"},
                  "unknown option --check"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here and rejects duplicates.
        // "quality outside JPEG's scale" becomes quality_outside_JPEG_s_scale.
        std::string n = info.param.what;
        // The cast matters because isalnum is undefined for negative char values.
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// A fixture without a parameter, since TEST_F tests can't share a suite with the TEST_P ones
// above.
class CliOutput : public ToolTest {};

TEST_F(CliOutput, ExistingOutputIsReplacedOnlyWithOverwrite) {
    write("in.png", testPicture(64, 48, Depth::u8));
    // Plain text rather than a picture, so the untouched file and a finished render can't be
    // mistaken for each other.
    writeText("out.png", "keep me");
    EXPECT_EQ(brasswick({"render", "in.png", "out.png"}).status, 1);
    std::ifstream kept(path("out.png"));
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
    const Outcome r = brasswick({"render", "in.png", "out.png", "--overwrite"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Decoding to the input's width shows that a real picture took the place of the text.
    EXPECT_EQ(read("out.png").w, 64);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.png", "out.png"}));
}

// brasswick runs itself with the C library's large-page tunable; the programs
// it starts (here a stand-in ffprobe that reports what it was given) get the
// caller's environment, whatever it was.
TEST_F(CliOutput, ProgramsItStartsGetTheCallersTunables) {
    writeText("in.mp4", "not a clip");
    // The form ${NAME-none} prints none only for an unset variable; one set to nothing prints as
    // empty. The report goes to stderr, where the test looks for it, and the exit status of 1
    // makes the render fail there.
    writeText("ffprobe", "#!/bin/sh\necho \"tunables ${GLIBC_TUNABLES-none} ${BRASSWICK_CALLER_TUNABLES-none}.\" >&2\nexit 1\n");
    // Without execute permission the search through PATH would pass over the script.
    std::filesystem::permissions(path("ffprobe"), std::filesystem::perms::owner_all);
    // A null pointer here records that the variable was unset, which the restore at the end must
    // tell apart from an empty value.
    const char* had = std::getenv("GLIBC_TUNABLES");
    // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer from
    // getenv.
    const std::string hadValue = had != nullptr ? had : "";
    const std::string pathVar = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + pathVar).c_str(), 1);
    struct Case {
        const char* tunables;  // nullptr: not set
        const char* seen;
    };
    // Both cases expect none for the second variable, so it must not reach the started program.
    // The closing full stop keeps a longer value from matching.
    for (const Case& c : {Case{nullptr, "tunables none none."}, Case{"glibc.malloc.check=0", "tunables glibc.malloc.check=0 none."}}) {
        if (c.tunables != nullptr) ::setenv("GLIBC_TUNABLES", c.tunables, 1);
        else ::unsetenv("GLIBC_TUNABLES");
        const Outcome r = brasswick({"render", "in.mp4", "out.mp4"});
        // EXPECT rather than ASSERT in this loop: an ASSERT would return early and leave the
        // changed PATH and tunables to later tests in the same process.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.seen), std::string::npos) << r.err;
    }
    ::setenv("PATH", pathVar.c_str(), 1);
    if (had != nullptr) ::setenv("GLIBC_TUNABLES", hadValue.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace
}  // namespace bwk::cli::test
