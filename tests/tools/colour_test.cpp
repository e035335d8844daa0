// Colour-managed sources: our OpenColorIO config, the camera spaces' known
// code values, the default input handling of float OpenEXR, the raw
// "display" input, and round trips through an input and output space.
#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <OpenImageIO/imageio.h>

#include "engine/buf.h"
#include "engine/cube.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "run.h"
#include "tests/gpu/gpu_test_util.h"
#include "tools/colour/colour.h"

namespace OCIO = OCIO_NAMESPACE;

namespace bwk::cli::test {
namespace {

using CliColour = ToolTest;

const char* const kEverySectionOff[] = {"--off", "offset", "--off", "scatter", "--off", "squash",
                                        "--off", "glue",   "--off", "print",   "--off", "grain"};

std::vector<std::string> args(std::initializer_list<std::string> first, bool sectionsOff = false) {
    std::vector<std::string> a(first);
    if (sectionsOff) a.insert(a.end(), std::begin(kEverySectionOff), std::end(kEverySectionOff));
    return a;
}

TEST(OurConfig, PassesOcioCheck) {
    if (!haveProgram("ociocheck")) GTEST_SKIP() << "ociocheck is not installed (opencolorio-tools)";
    const std::string dir = std::filesystem::temp_directory_path().string();
    const Outcome r = runProgram({"ociocheck", "--iconfig", BWK_OCIO_CONFIG}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("passed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

// The 18 % grey code value each camera publishes for its curve, to linear
// light (ACES2065-1; grey stays grey through every gamut's matrix).
TEST(OurConfig, CameraSpacesTakeTheirGreyCodeToEighteenPercent) {
    const OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(BWK_OCIO_CONFIG);
    const struct {
        const char* space;
        float code;
    } cases[] = {
        {"ARRI LogC3 (EI800) AWG", 0.3910f},     // ARRI: 0.391 at EI 800
        {"Sony S-Log3 S-Gamut3", 420.0f / 1023},  // Sony: code 420 of 1023
        {"Sony S-Log3 S-Gamut3.Cine", 420.0f / 1023},
        {"Panasonic V-Log V-Gamut", 0.4233f},     // Panasonic: 0.423
        {"RED Log3G10 REDWideGamutRGB", 1.0f / 3},  // RED: one third
        {"Canon Log 2 Cinema Gamut", (0.392f * 876 + 64) / 1023},  // Canon: 39.2 % on the video scale
        {"Canon Log 3 Cinema Gamut", 0.3434f},
        {"ACEScct", (std::log2(0.18f) + 9.72f) / 17.52f},  // the ACEScct formula
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        float rgb[3] = {c.code, c.code, c.code};
        config->getProcessor(c.space, "ACES2065-1")->getDefaultCPUProcessor()->applyRGB(rgb);
        for (float v : rgb) EXPECT_NEAR(v, 0.18f, 0.18f * 0.006f);
    }
}

// A neutral scene-linear ramp, 0 and then 10^-3 to 1000 in even steps of
// log, as a float OpenEXR without metadata: the default handling takes it as
// scene-linear Rec.709 through the view's highlight roll-off.
Picture neutralRamp(int w, int h) {
    Picture p;
    p.resize(w, h);
    p.channels = 3;
    p.depth = Depth::f32;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = x == 0 ? 0.0f : std::pow(10.0f, -3.0f + 6.0f * static_cast<float>(x - 1) / (w - 2));
            float* d = p.row(y) + x * 4;
            d[0] = d[1] = d[2] = v;
            d[3] = 1.0f;
        }
    return p;
}

// A frame of the command-line host (top row first) as the renderers' frame.
Image imageOf(const Picture& p) {
    Image img;
    img.w = p.w;
    img.h = p.h;
    img.px.resize(p.px.size());
    for (int y = 0; y < p.h; ++y)
        std::copy(p.row(y), p.row(y) + 4 * p.w, img.px.begin() + static_cast<std::ptrdiff_t>(p.h - 1 - y) * 4 * p.w);
    return img;
}

// The ramp with the default handling of a float OpenEXR without metadata,
// through every built-in look on both renderers.
TEST(ColourRender, NeutralSceneRampStaysMonotonicAndNeutralInEveryLook) {
    const int w = 160, h = 6;
    Picture ramp = neutralRamp(w, h);
    Options o;
    o.quiet = true;
    ColourSource src;
    src.floatExr = true;
    ColourPipeline(o, src).toEffect(ramp);
    const Image in = imageOf(ramp);
    bwk::test::SoftGpu gpu;
    ASSERT_TRUE(gpu.g.ok) << gpu.g.error;
    for (const LookPreset& preset : kBwkPresets) {
        Params params;
        ASSERT_TRUE(paramsFromJson(preset.doc, params));
        // Offset, Scatter, Grain, local squash and the vignette work across
        // the frame or over time, not on a pixel's colour.
        params.on[static_cast<int>(Section::offset)] = false;
        params.on[static_cast<int>(Section::scatter)] = false;
        params.on[static_cast<int>(Section::grain)] = false;
        params.detail = 0.0f;
        params.vignette = 0.0f;
        for (const bool onGpu : {false, true}) {
            SCOPED_TRACE(std::string(preset.name) + (onGpu ? ", GPU" : ", software"));
            Image out;
            if (onGpu) {
                std::string err;
                ASSERT_TRUE(renderOn(gpu.g, in, out, params, nullptr, 0.0, &err)) << err;
            } else {
                render(in, out, params, nullptr, 0.0);
            }
            const float* row = out.px.data() + static_cast<std::size_t>(h / 2) * w * 4;
            float lastY = -1.0f, worstDrop = 0.0f, worstChroma = 0.0f, worstTurn = 0.0f, lastHue = 0.0f;
            bool hueKnown = false;
            for (int x = 0; x < w; ++x) {
                const float* p = row + x * 4;
                for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(p[c])) << x;
                const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                worstDrop = std::max(worstDrop, lastY - y);
                lastY = std::max(lastY, y);
                const float cb = (p[2] - y) / 1.8556f, cr = (p[0] - y) / 1.5748f;
                const float chroma = std::sqrt(cb * cb + cr * cr);
                worstChroma = std::max(worstChroma, chroma);
                // Hue from one step to the next, where there is colour enough to have one.
                if (chroma > 0.01f) {
                    const float hue = std::atan2(cr, cb);
                    if (hueKnown) {
                        float turn = std::fabs(hue - lastHue);
                        turn = std::min(turn, 6.2831853f - turn);
                        worstTurn = std::max(worstTurn, turn);
                    }
                    lastHue = hue;
                    hueKnown = true;
                } else {
                    hueKnown = false;
                }
            }
            const float* top = row + (w - 1) * 4;
            const float topY = 0.2126f * top[0] + 0.7152f * top[1] + 0.0722f * top[2];
            std::printf("%-16s %-9s largest drop %.5f, chroma %.4f, hue step %.1f deg; top %.3f %.3f %.3f\n",
                        preset.name, onGpu ? "GPU" : "software", worstDrop, worstChroma, worstTurn * 57.29578f, top[0], top[1], top[2]);
            EXPECT_LE(worstDrop, 0.002f);       // monotonic up to half precision
            EXPECT_LE(worstChroma, 0.06f);      // a look's tint, never a colour of its own
            EXPECT_LE(worstTurn, 0.5f);         // no hue flips from one step to the next
            EXPECT_GT(topY, 0.5f);              // no black highlights
        }
    }
}

// Without metadata a float plate is taken as scene-linear, said once; with
// "display" it takes the raw float path bit for bit, the one a Radiance HDR
// (never colour-managed by default) takes. The output space is written into
// the EXR and read back from it.
TEST_F(CliColour, DefaultsDisplayInputAndMetadata) {
    Picture plate = neutralRamp(48, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 48; ++x) plate.row(y)[x * 4 + 1] *= 0.5f + 0.06f * y;
    // Radiance HDR holds floats in its own rounding: the EXR gets the same values.
    write("plate.hdr", plate);
    plate = read("plate.hdr");
    plate.depth = Depth::f32;
    write("plate.exr", plate);
    Outcome r = brasswick({"render", "plate.exr", "managed.exr", "--set", "mix=0", "--output-space", "display"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("taken as Linear Rec.709 (sRGB)"), std::string::npos) << r.err;
    r = brasswick({"render", "plate.exr", "raw.exr", "--look", "Glue", "--input-space", "display"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(brasswick({"render", "plate.hdr", "raw-hdr.exr", "--look", "Glue"}).status, 0);
    const Picture raw = read("raw.exr"), fromHdr = read("raw-hdr.exr");
    ASSERT_EQ(raw.px.size(), fromHdr.px.size());
    EXPECT_EQ(std::memcmp(raw.px.data(), fromHdr.px.data(), raw.px.size() * sizeof(float)), 0);

    std::vector<std::string> a = args({"render", "plate.exr", "log.exr", "--quiet", "--output-space", "logc3"}, true);
    r = brasswick(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // --quiet
    auto in = OIIO::ImageInput::open(path("log.exr"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("colorSpace"), "ARRI LogC3 (EI800) AWG");
    in.reset();
    // Read back as LogC3, without a word: the display picture the plate gave.
    r = brasswick({"render", "log.exr", "again.exr", "--set", "mix=0", "--output-space", "display"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(meanDifference(read("again.exr"), read("managed.exr")), 0.001);
    EXPECT_GT(meanDifference(read("managed.exr"), plate), 0.05);
}

// A float OpenEXR made from a float OpenEXR goes back to the input's space,
// said like the input's note and written into the file; "display" keeps
// display values; a non-EXR output and --quiet say nothing of it.
TEST_F(CliColour, FloatExrReturnsToTheInputsSpace) {
    Picture plate = neutralRamp(48, 8);
    plate.depth = Depth::f32;
    write("plate.exr", plate);
    Outcome r = brasswick({"render", "plate.exr", "back.exr", "--set", "mix=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("back.exr: float OpenEXR written in Linear Rec.709 (sRGB), the input's space "
                         "(--output-space display keeps display values)"),
              std::string::npos)
        << r.err;
    auto in = OIIO::ImageInput::open(path("back.exr"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("colorSpace"), "Linear Rec.709 (sRGB)");
    in.reset();
    // With the effect mixed out, the plate comes back through the view and
    // its inverse, from where the view's toe lets go to where its shoulder
    // reaches display white.
    const Picture back = read("back.exr");
    ASSERT_EQ(back.px.size(), plate.px.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < plate.px.size(); ++i)
        if (i % 4 != 3 && plate.px[i] >= 0.02f && plate.px[i] <= 4.0f)
            worst = std::max(worst, std::fabs(back.px[i] - plate.px[i]) / plate.px[i]);
    EXPECT_LT(worst, 0.01f);
    ASSERT_EQ(brasswick({"render", "plate.exr", "shown.exr", "--set", "mix=0", "--output-space", "display"}).status, 0);
    in = OIIO::ImageInput::open(path("shown.exr"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("colorSpace"), "display");
    in.reset();
    EXPECT_GT(meanDifference(read("shown.exr"), plate), 0.05);
    // A tagged ACEScg plate comes back as ACEScg.
    ASSERT_EQ(brasswick({"render", "plate.exr", "cg.exr", "--set", "mix=0", "--output-space", "acescg", "-q"}).status, 0);
    r = brasswick({"render", "cg.exr", "cg-back.exr", "--look", "Glue", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    in = OIIO::ImageInput::open(path("cg-back.exr"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("colorSpace"), "ACEScg");
    in.reset();
    // Into a 16-bit TIFF: display values, as before.
    r = brasswick({"render", "plate.exr", "shown.tif", "--set", "mix=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("written in"), std::string::npos) << r.err;
}

// Input space -> display rendering -> effect with every section off -> the
// rendering's inverse -> the same space: the input comes back.
TEST(ColourRender, RoundTripThroughMatchingSpacesReturnsTheInput) {
    // From about four stops under grey (the view's toe crushes deeper blacks
    // to display 0) to where its shoulder reaches display white.
    const struct {
        const char* space;
        float lo, hi;  // code values or linear light
    } cases[] = {
        {"logc3", 0.25f, 0.70f},   {"slog3", 0.25f, 0.68f},  {"vlog", 0.25f, 0.70f},
        {"log3g10", 0.15f, 0.60f}, {"clog2", 0.25f, 0.70f},  {"clog3", 0.20f, 0.62f},
        {"ACEScct", 0.30f, 0.62f}, {"lin_rec709", 0.02f, 4.0f}, {"ACEScg", 0.02f, 4.0f},
    };
    Picture pic;
    pic.resize(40, 6);
    pic.channels = 3;
    pic.depth = Depth::f32;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        const bool linear = c.lo < 0.05f;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 40; ++x) {
                float* d = pic.row(y) + x * 4;
                const float t = x / 39.0f;
                const float v = linear ? c.lo * std::pow(c.hi / c.lo, t) : c.lo + (c.hi - c.lo) * t;
                d[0] = v;
                d[1] = linear ? v * (0.8f + 0.04f * y) : v * (0.94f + 0.02f * y);  // some colour too
                d[2] = linear ? v * 0.85f : v * 0.96f;
                d[3] = 1.0f;
            }
        Options o;
        o.inputSpace = o.outputSpace = c.space;
        const ColourPipeline colour(o, ColourSource{});
        Picture work = pic;
        colour.toEffect(work);
        Params params;  // every section off: display values in, the same out
        for (Section sec : {Section::offset, Section::scatter, Section::squash, Section::glue, Section::print,
                            Section::grain})
            params.on[static_cast<int>(sec)] = false;
        Image done;
        render(imageOf(work), done, params, nullptr, 0.0);
        Picture out = pic;
        for (int y = 0; y < out.h; ++y)
            std::copy(done.px.begin() + static_cast<std::ptrdiff_t>(out.h - 1 - y) * 4 * out.w,
                      done.px.begin() + static_cast<std::ptrdiff_t>(out.h - y) * 4 * out.w, out.row(y));
        colour.fromEffect(out);
        float worst = 0.0f;
        for (std::size_t i = 0; i < pic.px.size(); ++i) {
            const float d = std::fabs(out.px[i] - pic.px[i]) / (linear ? pic.px[i] : 1.0f);
            worst = std::max(worst, d);
        }
        std::printf("%-12s round trip: largest %s difference %.6f\n", c.space, linear ? "relative" : "code",
                    worst);
        // A tenth of a percent of the code range (about a hundredth of a stop), or 1 % of light.
        EXPECT_LE(worst, linear ? 0.01f : 0.001f);
    }
}

// export-lut bakes the input transform: with the look mixed out the LUT is
// the rendering alone; a scene-linear input gets a log-encoded domain.
TEST_F(CliColour, ExportLutBakesTheInputSpace) {
    Outcome r = brasswick(
        {"export-lut", "--look", "Clean", "--set", "mix=0", "--input-space", "logc3", "--size", "65", "log.cube"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(path("log.cube"));
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("# Input: ARRI LogC3 (EI800) AWG values 0 to 1."), std::string::npos) << text.str();
    Lut lut;
    std::string err;
    ASSERT_TRUE(parseCube(text.str(), lut, &err)) << err;
    Options o;
    o.inputSpace = "logc3";
    for (const float code : {0.2f, 0.391f, 0.6f}) {
        Picture grey;
        grey.resize(1, 1);
        grey.px = {code, code, code, 1.0f};
        ColourPipeline(o, ColourSource{}).toEffect(grey);
        const V3 l = lutLookup(lut, {code, code, code});
        EXPECT_NEAR(l.r, grey.px[0], 0.003f) << code;
        EXPECT_NEAR(l.g, grey.px[1], 0.003f) << code;
        EXPECT_NEAR(l.b, grey.px[2], 0.003f) << code;
    }
    r = brasswick({"export-lut", "--look", "Clean", "--input-space", "lin_rec709", "lin.cube"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Input: ACEScct code values 0 to 1, a log-encoded domain"), std::string::npos) << r.out;
}

TEST_F(CliColour, UnknownSpaceAndUnreadableConfigAreRefused) {
    write("in.png", testPicture(16, 8, Depth::u8));
    Outcome r = brasswick({"render", "in.png", "out.png", "--input-space", "LogC9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no colour space \"LogC9\""), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out.png"));
    r = brasswick({"render", "in.png", "out.png", "--input-space", "logc3", "--ocio", "missing.ocio"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("can't use the OpenColorIO config missing.ocio"), std::string::npos) << r.err;
    r = brasswick({"spaces"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"ACEScg", "ARRI LogC3 (EI800) AWG", "Sony S-Log3 S-Gamut3", "Panasonic V-Log V-Gamut",
                             "RED Log3G10 REDWideGamutRGB", "Canon Log 2 Cinema Gamut", "sRGB - Display"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

// Through the view one NaN or infinite channel used to black out the whole
// pixel, and scene values from about 5e22 up came out near black: each
// channel is made one the view takes first (NaN 0, beyond +-65504 that).
TEST_F(CliColour, ABadChannelLeavesItsPixelVisibleAndHugeValuesWhite) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Pairs: a pixel with a bad channel, and the pixel it must render as.
    const float pairs[][2][3] = {
        {{nan, 0.18f, 0.18f}, {0.0f, 0.18f, 0.18f}},
        {{1e30f, 1e30f, 1e30f}, {65504.0f, 65504.0f, 65504.0f}},
        {{inf, 0.18f, 0.18f}, {65504.0f, 0.18f, 0.18f}},
        {{0.18f, 6e22f, 0.18f}, {0.18f, 65504.0f, 0.18f}},
        {{0.5f, 0.5f, -1e30f}, {0.5f, 0.5f, -65504.0f}},
    };
    constexpr int kPairs = static_cast<int>(std::size(pairs));
    Picture plate;
    plate.resize(2 * kPairs, 1);
    plate.channels = 3;
    plate.depth = Depth::f32;
    for (int k = 0; k < kPairs; ++k)
        for (int i = 0; i < 2; ++i) {
            float* d = plate.row(0) + (2 * k + i) * 4;
            std::copy(pairs[k][i], pairs[k][i] + 3, d);
            d[3] = 1.0f;
        }
    write("bad.exr", plate);
    const Outcome r = brasswick({"render", "bad.exr", "out.exr", "--set", "mix=0", "--output-space", "display", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture out = read("out.exr");
    ASSERT_EQ(out.w, 2 * kPairs);
    for (int k = 0; k < kPairs; ++k) {
        const float* bad = out.row(0) + 2 * k * 4;
        const float* like = bad + 4;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(bad[c], like[c], 1e-3f) << "pair " << k << " channel " << c;
    }
    const float* nanPixel = out.row(0);
    EXPECT_GT(nanPixel[1], 0.2f);  // the other channels still show
    const float* huge = out.row(0) + 2 * 4;
    for (int c = 0; c < 3; ++c) EXPECT_GT(huge[c], 0.95f);  // 1e30 is white
}

// The same on the shared HDR test frames: BrightRingsNanInf's pixels with a
// NaN or +Inf channel keep their other channels; WideFloatRange's values past
// 65504 are white, not black.
TEST_F(CliColour, SharedFramesWithBadValuesKeepTheirPixels) {
    const std::string rings = std::string(BWK_SHARED_DIR) + "/images/openexr_BrightRingsNanInf_800x800_synthetic.exr";
    const std::string wide = std::string(BWK_SHARED_DIR) + "/images/openexr_WideFloatRange_synthetic.exr";
    if (!std::filesystem::exists(rings) || !std::filesystem::exists(wide))
        GTEST_SKIP() << "the shared HDR test frames are not at " << BWK_SHARED_DIR << "/images";
    ASSERT_EQ(brasswick({"render", rings, "rings.exr", "--set", "mix=0", "--output-space", "display", "--quiet"}).status, 0);
    ASSERT_EQ(brasswick({"render", wide, "wide.exr", "--set", "mix=0", "--output-space", "display", "--quiet"}).status, 0);

    const Picture ringsIn = readStill(rings), ringsOut = read("rings.exr");
    ASSERT_EQ(ringsIn.px.size(), ringsOut.px.size());
    int checked = 0;
    for (std::size_t i = 0; i < ringsIn.px.size(); i += 4) {
        const float* v = &ringsIn.px[i];
        const bool bad = std::any_of(v, v + 3, [](float x) { return std::isnan(x) || x == INFINITY; });
        const bool someGood = std::any_of(v, v + 3, [](float x) { return std::isfinite(x) && x > 0.0f; });
        const bool negativeInf = std::any_of(v, v + 3, [](float x) { return x == -INFINITY; });
        if (!bad || !someGood || negativeInf) continue;
        ++checked;
        const float* o = &ringsOut.px[i];
        EXPECT_GT(std::max({o[0], o[1], o[2]}), 0.3f) << "pixel " << i / 4;
    }
    EXPECT_GT(checked, 0);

    const Picture wideIn = readStill(wide), wideOut = read("wide.exr");
    ASSERT_EQ(wideIn.px.size(), wideOut.px.size());
    int huge = 0;
    for (std::size_t i = 0; i < wideIn.px.size(); i += 4) {
        if (!(wideIn.px[i] >= 65504.0f)) continue;
        ++huge;
        const float* o = &wideOut.px[i];
        EXPECT_GT(std::min({o[0], o[1], o[2]}), 0.95f) << "pixel " << i / 4 << " from " << wideIn.px[i];
    }
    EXPECT_GT(huge, 0);
}

// A float OpenEXR naming a colour space the config lacks: the note names it.
TEST_F(CliColour, AnUnknownFileSpaceIsNamed) {
    Picture plate = neutralRamp(8, 2);
    write("plain.exr", plate);
    auto in = OIIO::ImageInput::open(path("plain.exr"));
    ASSERT_TRUE(in);
    OIIO::ImageSpec spec = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()));
    in.reset();
    spec.attribute("colorSpace", "Studio\nLog 9");
    auto out = OIIO::ImageOutput::create(path("tagged.exr"));
    ASSERT_TRUE(out && out->open(path("tagged.exr"), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
    out->close();
    const Outcome r = brasswick({"render", "tagged.exr", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tagged.exr: float OpenEXR in the colour space \"Studio\\nLog 9\", which the OpenColorIO "
                         "config doesn't have; taken as Linear Rec.709 (sRGB)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A config whose colour spaces read LUT files, as studio configs do, still
// works: a .cube (identity, 2 points) and a 1D .spi1d beside the config.
TEST_F(CliColour, AConfigWithLutFilesStillWorks) {
    std::string config = ourConfigSearching(BWK_OCIO_CONFIG, "luts");
    ASSERT_FALSE(config.empty());
    config += "\n  - !<ColorSpace>\n    name: Studio\n    to_scene_reference: !<GroupTransform>\n      children:\n"
              "        - !<FileTransform> {src: identity.cube, interpolation: linear}\n"
              "        - !<FileTransform> {src: curve.spi1d, interpolation: linear}\n"
              "        - !<ColorSpaceTransform> {src: ACEScg, dst: ACES2065-1}\n";
    std::filesystem::create_directories(path("luts"));
    writeText("studio.ocio", config);
    writeText("luts/identity.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    writeText("luts/curve.spi1d", "Version 1\nFrom 0.0 1.0\nLength 2\nComponents 1\n{\n0.0\n1.0\n}\n");
    write("plate.exr", testPicture(16, 4, Depth::f32));  // within the tables' 0 to 1
    Outcome r = brasswick({"render", "plate.exr", "studio.exr", "--ocio", "studio.ocio", "--input-space", "Studio",
                           "--set", "mix=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = brasswick({"render", "plate.exr", "acescg.exr", "--input-space", "ACEScg", "--set", "mix=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(meanDifference(read("studio.exr"), read("acescg.exr")), 0.002);
}

}  // namespace
}  // namespace bwk::cli::test
