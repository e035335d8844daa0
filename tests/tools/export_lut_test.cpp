// brasswick export-lut: the look's colour as a .cube file, checked against
// our own renderer and reader and, where installed, OpenColorIO's tools.
#include <cstdlib>
#include <cstring>

#include "engine/colour_transform.h"
#include "engine/cube.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

class CliExportLut : public ToolTest {
protected:
    std::string text(const std::string& name) {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    Lut cube(const std::string& name) {
        Lut lut;
        std::string err;
        EXPECT_TRUE(parseCube(text(name), lut, &err)) << name << ": " << err;
        return lut;
    }
};

Params builtIn(const char* name) {
    for (const LookPreset& l : kBwkPresets)
        if (std::string(l.name) == name) {
            Params p;
            EXPECT_TRUE(paramsFromJson(l.doc, p));
            return p;
        }
    ADD_FAILURE() << name;
    return {};
}

float largestDifference(const Lut& a, const Lut& b) {
    if (a.size != b.size || a.data.size() != b.data.size()) return 1e9f;
    float d = 0.0f;
    for (std::size_t i = 0; i < a.data.size(); ++i) d = std::max(d, std::fabs(a.data[i] - b.data[i]));
    return d;
}

const char* const kCubeText =
    "TITLE \"warm\"\nLUT_3D_SIZE 2\n0.05 0 0\n1 0.1 0\n0 0.9 0\n1 1 0.1\n0 0 0.8\n0.9 0 1\n0 1 1\n1 0.95 0.9\n";

TEST_F(CliExportLut, WritesTheLooksColourAsATitledCube) {
    const Outcome r = brasswick({"export-lut", "--look", "night-halation", "look.cube"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line on what stays behind, and the same in the file.
    EXPECT_EQ(r.out.find("Left out of the LUT: Offset, Scatter, Grain and the vignette"), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    const std::string t = text("look.cube");
    EXPECT_EQ(t.rfind("TITLE \"Night halation\"\n# Left out of the LUT: Offset, Scatter, Grain and the vignette", 0), 0u);
    EXPECT_NE(t.find("\nLUT_3D_SIZE 33\n"), std::string::npos);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 33 * 33 * 33 + 4);
    // The look the effect holds, baked by the engine, to the file's six decimals.
    EXPECT_LT(largestDifference(cube("look.cube"), bakeColour(builtIn("Night halation"), nullptr, 33)), 6e-7f);
    EXPECT_EQ(files(), std::vector<std::string>{"look.cube"});
}

// The look options reach the export as they reach a render: sliders, a
// look document, section switches and order, and a LUT where --lut-position
// (or, unset, the effect's own rule: after the look) puts it.
TEST_F(CliExportLut, LookOptionsAndTheLutGoWhereRenderPutsThem) {
    writeText("warm.cube", kCubeText);
    writeText("look.json", R"({"params":{"exposure":0.5,"sat":1.4,"fade":0.05},"order":["print","glue","squash","offset","scatter","grain"]})");
    Lut warm;
    ASSERT_TRUE(parseCube(kCubeText, warm));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Params look;
        bool lut;
    };
    Params doc;
    ASSERT_TRUE(paramsFromJson(text("look.json"), doc));
    Params set = builtIn("Squashed print");
    set.mix = 0.5f;
    set.on[static_cast<int>(Section::glue)] = false;
    Params after = doc;
    after.lutPos = 2;
    Params before = builtIn("Pushed tungsten");
    before.lutPos = 1;
    before.lutAmt = 0.6f;
    const Case cases[] = {
        {"sliders and switches", {"--look", "Squashed print", "--set", "mix=0.5", "--off", "glue"}, set, false},
        {"LUT after by default", {"--look-file", "look.json", "--lut", "warm.cube"}, after, true},
        {"LUT before, amount", {"--look", "Pushed tungsten", "--lut", "warm.cube", "--lut-position", "before",
                                "--lut-amount", "0.6", "--size", "65"}, before, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"export-lut"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("out.cube");
        args.push_back("--overwrite");
        const Outcome r = brasswick(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const Lut got = cube("out.cube");
        EXPECT_LT(largestDifference(got, bakeColour(c.look, c.lut ? &warm : nullptr, got.size)), 6e-7f) << c.what;
    }
}

// The title comes from the document's "name", else from the file's; either
// way it stays one quoted line.
TEST_F(CliExportLut, TitleFromTheLookDocument) {
    writeText("named.json", "{\"name\":\"Tom's \\\"best\\\"\nLUT_3D_SIZE 2\",\"params\":{\"grain\":0.1}}");  // a raw line break
    writeText("Kodak-ish.json", R"({"params":{"sat":0.9}})");
    ASSERT_EQ(brasswick({"export-lut", "--look-file", "named.json", "named.cube"}).status, 0);
    ASSERT_EQ(brasswick({"export-lut", "--look-file", "Kodak-ish.json", "plain.cube"}).status, 0);
    const std::string named = text("named.cube");
    EXPECT_EQ(named.substr(0, named.find('\n')), "TITLE \"Tom's 'best' LUT_3D_SIZE 2\"");
    EXPECT_EQ(cube("named.cube").size, 33);
    EXPECT_EQ(text("plain.cube").rfind("TITLE \"Kodak-ish\"\n", 0), 0u);
}

// --check renders the picture through the effect without the parts left out
// and compares it with the LUT applied by our own lookup.
TEST_F(CliExportLut, CheckReportsTheLargestDifference) {
    write("in.png", testPicture(64, 48, Depth::u8));
    const Outcome r = brasswick({"export-lut", "--look", "Glue", "--size", "65", "--check", "in.png", "glue.cube"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("in.png (64x48): largest difference ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double largest = std::atof(r.out.c_str() + at + std::strlen("in.png (64x48): largest difference "));
    EXPECT_LT(largest, 0.01) << r.out;
    EXPECT_NE(r.out.find("65-point LUT"), std::string::npos) << r.out;
}

// The exported LUT, read back by parseCube and applied after the look to a
// neutral look (all six sections off, exposure 0, mix 1, the LUT at full
// amount), gives a real photograph the colour the look gives it with the
// parts a LUT leaves out switched off. Bounds at 65 points per axis; the
// largest differences sit in near-black pixels, where a look's shadow lift
// is steepest between grid points.
TEST_F(CliExportLut, RoundTripOnAPhotograph) {
    const std::string photo = std::string(BWK_SHARED_DIR) + "/images/oiio_tahoe-gps_2048x1536.jpg";
    if (!std::filesystem::exists(photo)) GTEST_SKIP() << "no photograph at " << photo;
    const Picture pic = readStill(photo);
    Image src;
    src.w = pic.w;
    src.h = pic.h;
    src.px = pic.px;

    Params neutral;
    for (int s = 1; s <= kSlotCount; ++s) neutral.on[s] = false;
    neutral.exposure = 0.0f;
    neutral.mix = 1.0f;
    neutral.lutPos = 2;
    neutral.lutAmt = 1.0f;

    const struct {
        const char* look;
        double largest, mean;
    } cases[] = {{"Night halation", 0.004, 0.00015}, {"Squashed print", 0.019, 0.00015}};  // the worst built-in look
    for (const auto& c : cases) {
        ASSERT_EQ(brasswick({"export-lut", "--look", c.look, "--size", "65", "--overwrite", "look.cube"}).status, 0);
        const Lut lut = cube("look.cube");
        Image want, got;
        render(src, want, colourOnly(builtIn(c.look)), nullptr, 0.0);
        render(src, got, neutral, &lut, 0.0);
        double largest = 0.0, sum = 0.0;
        for (std::size_t i = 0; i < want.px.size(); ++i) {
            const double d = std::fabs(static_cast<double>(want.px[i]) - got.px[i]);
            largest = std::max(largest, d);
            sum += d;
        }
        EXPECT_LT(largest, c.largest) << c.look;
        EXPECT_LT(sum / static_cast<double>(want.px.size() / 4 * 3), c.mean) << c.look;
    }
}

// OpenColorIO reads the file and, at grid points, gives our values; between
// them its tetrahedral interpolation stays close to our trilinear one.
// ociobakelut, also installed, writes the same grid back.
TEST_F(CliExportLut, OpenColorIoReadsTheFile) {
    if (!haveProgram("ociochecklut")) GTEST_SKIP() << "ociochecklut not installed (Debian package opencolorio-tools)";
    ASSERT_EQ(brasswick({"export-lut", "--look", "Pushed tungsten", "look.cube"}).status, 0);
    const Lut lut = cube("look.cube");
    const float points[][3] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.125f}, {0.75f, 0.0625f, 1},
                               {0.3f, 0.6f, 0.2f}, {0.91f, 0.47f, 0.05f}};
    for (const auto& p : points) {
        std::vector<std::string> args = {"ociochecklut", path("look.cube")};
        for (float v : p) args.push_back(std::to_string(v));
        const Outcome r = runProgram(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        std::stringstream s(r.out);
        float o[3] = {-1, -1, -1};
        s >> o[0] >> o[1] >> o[2];
        const V3 ours = lutLookup(lut, {p[0], p[1], p[2]});
        const bool onGrid = std::all_of(p, p + 3, [](float v) { return v * 32.0f == std::floor(v * 32.0f); });
        const float tolerance = onGrid ? 2e-6f : 3e-3f;
        EXPECT_NEAR(o[0], ours.r, tolerance) << r.out;
        EXPECT_NEAR(o[1], ours.g, tolerance) << r.out;
        EXPECT_NEAR(o[2], ours.b, tolerance) << r.out;
    }

    // Baked again by OpenColorIO at the same size, the grid comes back unchanged.
    if (!haveProgram("ociobakelut")) return;
    const Outcome r = runProgram({"ociobakelut", "--lut", path("look.cube"), "--format", "resolve_cube", "--cubesize",
                                  "33", path("again.cube")},
                                 dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(largestDifference(cube("again.cube"), lut), 1e-6f);
}

}  // namespace
}  // namespace bwk::cli::test
