// Stills through the effect: every built-in look, single controls, look
// documents, and the depth a file came in at.
#include <OpenImageIO/imageio.h>

#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

class CliRender : public ToolTest {};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

OIIO::TypeDesc storedFormat(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    return in ? in->spec().format : OIIO::TypeDesc();
}

TEST_F(CliRender, ListsTheBuiltInLooksFromThePresetControl) {
    const Outcome r = brasswick({"looks"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"Clean", "Glue", "Squashed print", "Night halation",
                                                       "Pushed tungsten"}));
}

TEST_F(CliRender, ListsEverySliderWithItsHostNameRangeAndSection) {
    const Outcome r = brasswick({"params"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(bwk::kSliderCount) + 1);  // a heading, then one row per slider
    EXPECT_NE(rows[1].find("exposure"), std::string::npos);
    EXPECT_NE(rows[1].find("-3.00 to 3.00"), std::string::npos);
    bool rate = false;
    for (const std::string& row : rows)
        if (row.rfind("grainRate ", 0) == 0)
            rate = row.find("Grain rate (fps)") != std::string::npos && row.find("grain") != std::string::npos;
    EXPECT_TRUE(rate);
}

TEST_F(CliRender, EachBuiltInLookRendersAndTheyDiffer) {
    write("in.png", testPicture(64, 48, Depth::u8));
    const auto looks = lines(brasswick({"looks"}).out);
    ASSERT_EQ(looks.size(), 5u);
    std::vector<Picture> outs;
    for (std::size_t k = 0; k < looks.size(); ++k) {
        const std::string out = "look" + std::to_string(k) + ".png";
        const Outcome r = brasswick({"render", "in.png", out, "--look", looks[k], "--quiet"});
        ASSERT_EQ(r.status, 0) << looks[k] << ": " << r.err;
        outs.push_back(read(out));
        EXPECT_EQ(outs.back().w, 64);
        EXPECT_EQ(outs.back().h, 48);
    }
    for (std::size_t a = 0; a < outs.size(); ++a)
        for (std::size_t b = a + 1; b < outs.size(); ++b)
            EXPECT_GT(meanDifference(outs[a], outs[b]), 0.002) << looks[a] << " vs " << looks[b];
}

TEST_F(CliRender, SetChangesTheControlItNames) {
    write("in.png", testPicture(64, 48, Depth::u8));
    ASSERT_EQ(brasswick({"render", "in.png", "base.png", "--set", "grain=0"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.png", "bright.png", "--set", "grain=0", "--set", "exposure=1"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.png", "dry.png", "--set", "mix=0"}).status, 0);
    EXPECT_GT(meanRgb(read("bright.png")), meanRgb(read("base.png")) + 0.03);
    // Mix 0 gives back the source.
    EXPECT_LT(meanDifference(read("dry.png"), read("in.png")), 1e-6);
    // The grain-only view: grain around mid-grey, whatever the picture.
    ASSERT_EQ(brasswick({"render", "in.png", "solo.png", "--grain-only"}).status, 0);
    EXPECT_NEAR(meanRgb(read("solo.png")), 0.5, 0.03);
}

TEST_F(CliRender, LookDocumentDescribesTheWholeLook) {
    write("in.png", testPicture(64, 48, Depth::u8));
    writeText("look.json", R"({"params":{"exposure":1.0,"grain":0.0},"on":{"scatter":false},)"
                           R"("order":["print","glue","squash","offset","scatter","grain"]})");
    // A document sets everything it does not name back to its default, so the
    // built-in look applied before it leaves no trace.
    ASSERT_EQ(brasswick({"render", "in.png", "doc.png", "--look", "Night halation", "--look-file", "look.json"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.png", "set.png", "--set", "exposure=1", "--set", "grain=0", "--off", "scatter",
                         "--order", "print,glue,squash"})
                  .status,
              0);
    ASSERT_EQ(brasswick({"render", "in.png", "plain.png"}).status, 0);
    EXPECT_EQ(meanDifference(read("doc.png"), read("set.png")), 0.0);
    EXPECT_GT(meanDifference(read("doc.png"), read("plain.png")), 0.01);
}

// A look document given on the command line says what the reader passed
// over or changed, a line each, and renders what it could read: a misspelt
// slider (with the nearest key), a member this version does not know, a
// value clamped into its range. render and export-lut alike.
TEST_F(CliRender, LookDocumentSaysWhatItIgnoredOrChanged) {
    write("in.png", testPicture(64, 48, Depth::u8));
    writeText("look.json", R"({"params":{"exposre":2,"exposure":99,"grain":0},"version":7})");
    Outcome r = brasswick({"render", "in.png", "doc.png", "--look-file", "look.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "brasswick: warning: look.json: \"version\" is not part of a look document: ignored\n"
              "brasswick: warning: look.json: params.exposure 99 is outside -3 to 3: clamped to 3\n"
              "brasswick: warning: look.json: params.exposre is not a slider: ignored; did you mean \"exposure\"?\n");
    ASSERT_EQ(brasswick({"render", "in.png", "set.png", "--set", "exposure=3", "--set", "grain=0"}).status, 0);
    EXPECT_EQ(meanDifference(read("doc.png"), read("set.png")), 0.0);
    r = brasswick({"export-lut", "--look-file", "look.json", "look.cube"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("brasswick: warning: look.json: params.exposre is not a slider: ignored; did you mean \"exposure\"?"),
              std::string::npos)
        << r.err;
}

TEST_F(CliRender, TimeOfAStillMovesTheGrain) {
    write("in.png", testPicture(64, 48, Depth::u8));
    ASSERT_EQ(brasswick({"render", "in.png", "t0.png"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.png", "t0again.png", "--time", "0"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.png", "t1.png", "--time", "0.5"}).status, 0);
    EXPECT_EQ(meanDifference(read("t0.png"), read("t0again.png")), 0.0);
    EXPECT_GT(meanDifference(read("t0.png"), read("t1.png")), 0.001);
}

TEST_F(CliRender, SixteenBitPngKeepsItsDepth) {
    write("in16.png", testPicture(64, 48, Depth::u16));
    const Outcome r = brasswick({"render", "in16.png", "out16.png", "--set", "mix=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(storedFormat(path("out16.png")), OIIO::TypeDesc::UINT16);
    // The After Effects 16-bit layout holds 32769 levels: well within 1/32768 of the source.
    const Picture a = read("in16.png"), b = read("out16.png");
    double worst = 0.0;
    for (std::size_t i = 0; i < a.px.size(); ++i) worst = std::max(worst, std::abs(double(a.px[i]) - b.px[i]));
    EXPECT_LT(worst, 1.0 / 32768.0 + 1.0 / 65535.0);
}

TEST_F(CliRender, TenBitDpxStaysTenBit) {
    Picture p = testPicture(64, 48, Depth::u16);
    p.bits = 10;
    write("in.dpx", p);
    const Outcome r = brasswick({"render", "in.dpx", "out.dpx"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto in = OIIO::ImageInput::open(path("out.dpx"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_int_attribute("oiio:BitsPerSample", 0), 10);
}

TEST_F(CliRender, ArtistAndColourProfileTravelWithThePicture) {
    {
        const Picture p = testPicture(64, 48, Depth::u8);
        auto out = OIIO::ImageOutput::create("tif");
        OIIO::ImageSpec spec(64, 48, 3, OIIO::TypeDesc::UINT8);
        spec.attribute("Artist", "A. Photographer");
        const unsigned char profile[] = {1, 2, 3, 4, 5, 6, 7, 8};
        spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, sizeof profile), profile);
        ASSERT_TRUE(out->open(path("in.tif"), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.px.data(), 4 * sizeof(float)));
        ASSERT_TRUE(out->close());
    }
    const Outcome r = brasswick({"render", "in.tif", "out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto in = OIIO::ImageInput::open(path("out.tif"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("Artist"), "A. Photographer");
    const OIIO::ParamValue* icc = in->spec().find_attribute("ICCProfile");
    ASSERT_NE(icc, nullptr);
    EXPECT_EQ(icc->type().size(), 8u);
}

// A camera's picture carries Exif tags; every format that holds them gets a
// file that opens, of the picture's size, with the tags kept. (A TIFF written
// with them through the library's file proxy lost its own size tags.)
TEST_F(CliRender, ExifTagsTravelIntoAFileThatOpens) {
    {
        const Picture p = testPicture(64, 48, Depth::u8);
        auto out = OIIO::ImageOutput::create("jpg");
        OIIO::ImageSpec spec(64, 48, 3, OIIO::TypeDesc::UINT8);
        spec.attribute("Exif:DateTimeOriginal", "2009:02:21 08:32:04");
        spec.attribute("Exif:ExposureTime", 0.004f);
        ASSERT_TRUE(out->open(path("camera.jpg"), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.px.data(), 4 * sizeof(float)));
        ASSERT_TRUE(out->close());
    }
    for (const char* name : {"out.tif", "out.jpg", "out.exr"}) {
        SCOPED_TRACE(name);
        const Outcome r = brasswick({"render", "camera.jpg", name});
        ASSERT_EQ(r.status, 0) << r.err;
        auto in = OIIO::ImageInput::open(path(name));
        ASSERT_TRUE(in) << OIIO::geterror();
        EXPECT_EQ(in->spec().width, 64);
        EXPECT_EQ(in->spec().height, 48);
        EXPECT_EQ(in->spec().get_string_attribute("Exif:DateTimeOriginal"), "2009:02:21 08:32:04");
    }
}

TEST_F(CliRender, FloatExrKeepsValuesAboveOne) {
    write("hdr.exr", testPicture(64, 48, Depth::f32, 4.0f));
    // "display": the values as they are, not scene light through a view.
    const Outcome r = brasswick({"render", "hdr.exr", "out.exr", "--set", "mix=0", "--input-space", "display"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(storedFormat(path("out.exr")), OIIO::TypeDesc::FLOAT);
    const Picture out = read("out.exr");
    EXPECT_FLOAT_EQ(out.row(0)[(63) * 4], 4.0f);  // top right: red at 4
    EXPECT_LT(meanDifference(out, read("hdr.exr")), 1e-7);
    // The 16-bit layout clamps, which is why float input goes through the float one.
    ASSERT_EQ(brasswick({"render", "hdr.exr", "clamped.exr", "--set", "mix=0", "--layout", "ae16", "--input-space",
                         "display"}).status, 0);
    EXPECT_LE(read("clamped.exr").row(0)[63 * 4], 1.0f);
}

TEST_F(CliRender, LutLoadsThroughTheEffectAndFollowsItsPosition) {
    write("in.png", testPicture(64, 48, Depth::u8));
    // A 2-point cube that swaps red and blue.
    writeText("swap.cube", "LUT_3D_SIZE 2\n0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n");
    auto run = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", "in.png", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return brasswick(args);
    };
    // Mix 0 shows the source after a LUT placed before the look.
    ASSERT_EQ(run("before.png", {"--lut", "swap.cube", "--lut-position", "before", "--set", "mix=0"}).status, 0);
    ASSERT_EQ(run("off.png", {"--lut", "swap.cube", "--lut-position", "off", "--set", "mix=0"}).status, 0);
    const Picture in = read("in.png"), before = read("before.png"), off = read("off.png");
    EXPECT_LT(meanDifference(off, in), 1e-6);
    const float* top = before.row(0) + 63 * 4;  // top right of the ramp: red 1, green 0
    EXPECT_NEAR(top[0], 0.5f, 0.01f);
    EXPECT_NEAR(top[2], 1.0f, 0.01f);
}

TEST_F(CliRender, SoftwareGpuDeviceAgreesWithTheSoftwareRenderer) {
    write("in.png", testPicture(64, 48, Depth::u8));
    Outcome r = brasswick({"render", "in.png", "gpu.png", "--gpu", "software", "--look", "Squashed print"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = brasswick({"render", "in.png", "cpu.png", "--gpu", "off", "--look", "Squashed print"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(meanDifference(read("gpu.png"), read("cpu.png")), 0.004);
}

// --gpu vulkan renders on any Vulkan device (lavapipe in CI) like the
// software renderer; with no device it is an error that leaves no output,
// while --gpu auto falls back to the software renderer; a frame wider than the
// device's textures is refused, not cropped.
TEST_F(CliRender, VulkanDeviceByNameAndItsFailures) {
    // The driver's shader cache goes into this test's folder, not ~/.cache.
    ::setenv("MESA_SHADER_CACHE_DIR", path("cache").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
    Outcome r = brasswick({"gpus"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out.find("No Vulkan device") != std::string::npos) GTEST_SKIP() << "no Vulkan device: " << r.out;

    write("in.png", testPicture(64, 48, Depth::u8));
    r = brasswick({"render", "in.png", "vk.png", "--gpu", "vulkan", "--look", "Night halation"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = brasswick({"render", "in.png", "cpu.png", "--gpu", "off", "--look", "Night halation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(meanDifference(read("vk.png"), read("cpu.png")), 0.004);

    write("wide.png", testPicture(16385, 1, Depth::u8));
    r = brasswick({"render", "wide.png", "wide-out.png", "--gpu", "vulkan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("larger than this GPU's textures"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("wide-out.png"));

    ::setenv("VK_ICD_FILENAMES", path("no-such-driver.json").c_str(), 1);
    r = brasswick({"render", "in.png", "none.png", "--gpu", "vulkan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--gpu vulkan: No Vulkan device"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("none.png"));
    r = brasswick({"render", "in.png", "auto.png", "--gpu", "auto", "--look", "Night halation"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(meanDifference(read("auto.png"), read("cpu.png")), 0.0);
    r = brasswick({"gpus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No Vulkan device\n");
    ::unsetenv("VK_ICD_FILENAMES");
    ::unsetenv("MESA_SHADER_CACHE_DIR");
    ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(CliRender, ChartAndContactSheet) {
    ASSERT_EQ(brasswick({"chart", "chart.exr", "--size", "96x54"}).status, 0);
    const Picture chart = read("chart.exr");
    EXPECT_EQ(chart.w, 96);
    float brightest = 0.0f;
    for (float v : chart.px) brightest = std::max(brightest, v);
    EXPECT_GE(brightest, 4.0f);  // highlights above 1 for Scatter

    const Outcome r = brasswick({"sheet", "chart.exr", "sheet.png", "--width", "48", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture sheet = read("sheet.png");
    // Source and five looks, three to a row: two rows of 48-pixel pictures.
    EXPECT_GT(sheet.w, 3 * 48);
    EXPECT_GT(sheet.h, 2 * 27);
}

// --quality sets a still format's own scale; without it the writer's
// default stands (a PNG at level 0 is stored, not compressed; a JPEG at
// quality 5 is a fraction of one at the default 98).
TEST_F(CliRender, QualitySetsTheStillFormatsOwnScale) {
    write("in.png", testPicture(96, 64, Depth::u8));
    const auto size = [&](const std::string& name) { return std::filesystem::file_size(path(name)); };
    for (const auto& args : std::vector<std::vector<std::string>>{{"render", "in.png", "default.png"},
                                                                  {"render", "in.png", "stored.png", "--quality", "0"},
                                                                  {"render", "in.png", "default.jpg"},
                                                                  {"render", "in.png", "rough.jpg", "--quality", "5"}}) {
        const Outcome r = brasswick(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_GT(size("stored.png"), 96u * 64u * 3u);
    EXPECT_LT(size("default.png"), size("stored.png"));
    EXPECT_LT(size("rough.jpg") * 2, size("default.jpg"));
    EXPECT_EQ(read("stored.png").px, read("default.png").px);  // lossless either way
}

// --save-look writes the look the render used; read back with --look-file
// (and the same LUT) it renders the same bytes. Each case moves one part of
// the look away from a built-in one.
TEST_F(CliRender, SavedLookRendersTheSameFrame) {
    write("in.png", testPicture(64, 40, Depth::u16));
    std::string cube = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube += std::to_string(0.2 + 0.6 * r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    writeText("warm.cube", cube);
    const struct {
        const char* what;
        std::vector<std::string> look;
        std::vector<std::string> again;  // besides --look-file
    } cases[] = {
        {"built-in look", {"--look", "Pushed tungsten"}, {}},
        {"sliders, switches and order",
         {"--look", "Night halation", "--set", "grain=0.2", "--set", "exposure=-0.4", "--off", "glue", "--on", "offset",
          "--order", "grain,print,squash"},
         {}},
        {"LUT before, half", {"--lut", "warm.cube", "--lut-position", "before", "--lut-amount", "0.5"}, {"--lut", "warm.cube"}},
        // A LUT switched off is no part of the look: the document places none.
        {"LUT turned off", {"--lut", "warm.cube", "--lut-position", "off"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", "in.png", "first.png", "--time", "0.25", "--save-look", "look.json", "-y", "-q"};
        args.insert(args.end(), c.look.begin(), c.look.end());
        Outcome r = brasswick(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        args = {"render", "in.png", "again.png", "--time", "0.25", "--look-file", "look.json", "-y", "-q"};
        args.insert(args.end(), c.again.begin(), c.again.end());
        r = brasswick(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        std::ifstream a(path("first.png"), std::ios::binary), b(path("again.png"), std::ios::binary);
        const std::string first((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
        const std::string again((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(first == again) << c.what;
        // Saved again from the document, the document is the same (one case
        // with a LUT is enough: the writer is the same for all).
        if (c.again.empty()) {
            std::ifstream d(path("look.json"));
            const std::string doc((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
            EXPECT_EQ(doc.find("\"lut\""), std::string::npos) << c.what << ": " << doc;
            continue;
        }
        args = {"render", "in.png", "third.png", "--look-file", "look.json", "--save-look", "look2.json", "-y", "-q"};
        args.insert(args.end(), c.again.begin(), c.again.end());
        ASSERT_EQ(brasswick(args).status, 0);
        std::ifstream d1(path("look.json")), d2(path("look2.json"));
        const std::string doc1((std::istreambuf_iterator<char>(d1)), std::istreambuf_iterator<char>());
        const std::string doc2((std::istreambuf_iterator<char>(d2)), std::istreambuf_iterator<char>());
        EXPECT_EQ(doc1, doc2) << c.what;
        EXPECT_NE(doc1.find("\"lut\":{\"position\":\"before\",\"amount\":0.5,\"file\":\"warm.cube\"}"), std::string::npos) << doc1;
    }
}

// The look is saved with the render, all or nothing: a render that fails
// leaves no document, an existing one stays without --overwrite, and the
// look document read is never the one written.
TEST_F(CliRender, SavedLookGoesInPlaceWithTheOutput) {
    write("in.png", testPicture(32, 24, Depth::u8));
    writeText("old.json", "{\"params\":{}}");
    Outcome r = brasswick({"render", "in.png", "out.png", "--save-look", "old.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("old.json exists; add --overwrite"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out.png"));
    r = brasswick({"render", "in.png", "out.png", "--look-file", "old.json", "--save-look", "old.json", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("never writes its input"), std::string::npos) << r.err;
    r = brasswick({"render", "missing.png", "out.png", "--save-look", "new.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.png", "old.json"}));
}

}  // namespace
}  // namespace bwk::cli::test
