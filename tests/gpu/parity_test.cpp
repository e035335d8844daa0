// The GPU renderer on the software device against the software renderer:
// the same frame, look, LUT and time give the same picture up to the half
// precision of the GPU's intermediate textures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/looks.h"
#include "engine/render.h"
#include "gpu/gpu.h"
#include "gpu_test_util.h"

#ifdef BWK_HAVE_OIIO
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#endif

#ifdef BWK_HAVE_JPEG
#include <csetjmp>
#include <jpeglib.h>
#endif

namespace bwk {
namespace {

#ifdef BWK_HAVE_JPEG
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Decodes a JPEG at an eighth of its size (the decoder's own DCT scaling),
// then halves it with a 2 x 2 box: a small frame of a real photograph.
bool readSmallJpeg(const std::string& path, Image& img) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    std::vector<unsigned char> rgb;
    int w = 0, h = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(f);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 8;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    w = static_cast<int>(info.output_width);
    h = static_cast<int>(info.output_height);
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(info.output_scanline) * w * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(f);

    img.w = w / 2;
    img.h = h / 2;
    img.px.assign(static_cast<std::size_t>(img.w) * img.h * 4, 1.0f);
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < img.w; ++x) {
            for (int c = 0; c < 3; ++c) {
                float s = 0.0f;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        s += rgb[(static_cast<std::size_t>(2 * y + dy) * w + 2 * x + dx) * 3 + c];
                    }
                }
                // Row 0 of a frame is the bottom of the picture.
                img.px[(static_cast<std::size_t>(img.h - 1 - y) * img.w + x) * 4 + c] = s / (4.0f * 255.0f);
            }
        }
    }
    return true;
}
#endif

// A 17-point cube with a gentle S-curve, a warm cast and some cross-talk.
Lut gradeLut() {
    Lut lut;
    lut.size = 17;
    lut.data.resize(3 * 17 * 17 * 17);
    for (int b = 0; b < 17; ++b) {
        for (int g = 0; g < 17; ++g) {
            for (int r = 0; r < 17; ++r) {
                const float in[3] = {r / 16.0f, g / 16.0f, b / 16.0f};
                float* o = lut.data.data() + 3 * ((b * 17 + g) * 17 + r);
                for (int c = 0; c < 3; ++c) {
                    const float x = in[c];
                    const float s = x * x * (3.0f - 2.0f * x);
                    o[c] = 0.7f * s + 0.3f * x + 0.05f * (in[(c + 1) % 3] - 0.5f);
                }
                o[0] *= 1.04f;
                o[2] *= 0.93f;
            }
        }
    }
    return lut;
}

struct Case {
    std::string name;
    Params params;
    bool withLut = false;
};

// Every built-in look, LUT placements and the grain-only view; on frames of
// ordinary display values also each section alone and reordered chains. Those
// stay off bright frames: with Squash off, Scatter and Glue lift linear light
// of a few hundred in display values past the largest half float, which the
// GPU's textures hold at 65504 while the software renderer's rows do not.
std::vector<Case> cases(bool bright) {
    std::vector<Case> out;
    for (const LookPreset& preset : kBwkPresets) {
        Params p;
        EXPECT_TRUE(paramsFromJson(preset.doc, p)) << preset.name;
        out.push_back({preset.name, p});
    }
    Params before;  // every section on, the LUT before the look, blended
    before.lutPos = 1;
    before.lutAmt = 0.8f;
    before.jitter = 1.5f;
    before.fringe = 2.0f;
    before.rX = 1.0f;
    before.bY = -1.0f;
    out.push_back({"every section, LUT before", before, true});
    Params after;  // every section on, the LUT after the look
    after.lutPos = 2;
    after.mix = 0.85f;
    out.push_back({"every section, LUT after", after, true});
    Params solo;  // the grain-only view
    solo.grainSolo = true;
    out.push_back({"grain only", solo});
    if (bright) return out;

    // Each movable section alone (Input and Output always run), with the
    // sliders that move pixels around turned up so Offset does something.
    for (int s = 0; s < kSectionCount; ++s) {
        const Section section = static_cast<Section>(s);
        if (!isMovable(section)) continue;
        Params alone;
        for (int k = 0; k < kSectionCount; ++k)
            if (isMovable(static_cast<Section>(k))) alone.on[k] = k == s;
        alone.jitter = 1.5f;
        alone.fringe = 2.0f;
        alone.gX = -1.5f;
        out.push_back({std::string(sectionName(section)) + " alone", alone});
    }

    // The chain reversed, with the LUT on either side of it.
    Params reversed;
    for (int k = 0; k < kSlotCount; ++k) reversed.order[k] = static_cast<Section>(kSlotCount - k);
    out.push_back({"reversed order", reversed});
    reversed.lutPos = 1;
    out.push_back({"reversed, LUT before", reversed, true});
    reversed.lutPos = 2;
    reversed.lutAmt = 0.6f;
    out.push_back({"reversed, LUT after", reversed, true});

    // An order naming a section twice, as a pasted document may: the reader's
    // chain rule decides what runs, and both renderers must run the same.
    Params repeated;
    EXPECT_TRUE(paramsFromJson(R"({"params":{"grain":0.08},"order":["grain","grain","print","glue","offset","print"]})",
                               repeated));
    out.push_back({"repeated order", repeated});
    return out;
}

Image photo() {
    Image img;
#ifdef BWK_HAVE_JPEG
    const std::string path = std::string(BWK_SHARED_DIR) + "/images/oiio_tahoe-gps_2048x1536.jpg";
    if (std::filesystem::exists(path) && readSmallJpeg(path, img)) return img;
#endif
    return img;
}

// A dark ramp holding bright spots whose display values reach 1000: far
// beyond the largest half float once in linear light (display 107 already is).
Image brightSpots(int w, int h) {
    Image img = test::rampImage(w, h);
    const float spots[][4] = {{0.25f, 0.3f, 1000.0f, 3.0f}, {0.7f, 0.6f, 110.0f, 2.0f}, {0.5f, 0.8f, 300.0f, 1.5f}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* p = img.px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            for (int c = 0; c < 3; ++c) p[c] *= 0.3f;
            for (const auto& s : spots) {
                const float dx = x - s[0] * w, dy = y - s[1] * h;
                const float v = s[2] * std::exp(-0.5f * (dx * dx + dy * dy) / (s[3] * s[3]));
                p[0] += v;
                p[1] += 0.9f * v;
                p[2] += 0.7f * v;
            }
        }
    }
    return img;
}

// The StillLife plate (scene-linear, highlights near 100) read as display
// values, as a float frame reaches the effect untransformed: an eighth of its size.
Image stillLife() {
    Image img;
#ifdef BWK_HAVE_OIIO
    const std::string path = std::string(BWK_SHARED_DIR) + "/images/openexr_StillLife_1240x846_hdr.exr";
    if (!std::filesystem::exists(path)) return img;
    OIIO::ImageBuf full(path);
    if (!full.read(0, 0, true, OIIO::TypeDesc::FLOAT)) return img;
    const OIIO::ROI roi(0, full.spec().width / 8, 0, full.spec().height / 8, 0, 1, 0, 4);
    OIIO::ImageBuf small = OIIO::ImageBufAlgo::resize(full, "box", 0.0f, roi);
    img.w = roi.width();
    img.h = roi.height();
    img.px.assign(static_cast<std::size_t>(img.w) * img.h * 4, 1.0f);
    std::vector<float> rows(img.px.size());
    small.get_pixels(roi, OIIO::TypeDesc::FLOAT, rows.data());
    const int nc = std::min(full.spec().nchannels, 4);
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < img.w; ++x) {
            const float* s = rows.data() + (static_cast<std::size_t>(y) * img.w + x) * 4;
            float* d = img.px.data() + (static_cast<std::size_t>(img.h - 1 - y) * img.w + x) * 4;
            for (int c = 0; c < std::min(nc, 3); ++c) d[c] = std::isfinite(s[c]) ? s[c] : 0.0f;
        }
    }
#endif
    return img;
}

// Half-precision intermediates keep about three decimal digits (a relative
// step of 2^-11 near 1). The largest difference seen is about 6e-4 in display
// values and the mean about 6e-5; the bounds leave a margin of three to four.
constexpr float kTolerance = 0.002f;
constexpr float kMeanTolerance = 0.0002f;

// The renderer on each device: "software" (the kernel source run as C++) and
// "vulkan" (the SPIR-V twins on a Vulkan driver, lavapipe in CI), with the
// validation layer silent throughout.
class GpuParity : public testing::TestWithParam<std::string> {
protected:
    void compare(const Image& src, const std::string& what, bool bright = false);
};

void GpuParity::compare(const Image& src, const std::string& what, bool bright) {
    test::AnyGpu gpu(GetParam());
    if (gpu.g == nullptr) GTEST_SKIP() << "no Vulkan device: " << gpu.problem;
    ASSERT_TRUE(gpu.g->ok) << gpu.g->error;
    const Lut lut = gradeLut();
    for (const Case& c : cases(bright)) {
        SCOPED_TRACE(what + ": " + c.name);
        const double time = 0.125;
        Image cpu, gpuOut;
        render(src, cpu, c.params, c.withLut ? &lut : nullptr, time);
        std::string err;
        ASSERT_TRUE(renderOn(*gpu.g, src, gpuOut, c.params, c.withLut ? &lut : nullptr, time, &err)) << err;
        ASSERT_EQ(gpuOut.w, cpu.w);
        ASSERT_EQ(gpuOut.h, cpu.h);
        ASSERT_EQ(gpuOut.px.size(), cpu.px.size());
        float worst = 0.0f;
        double sum = 0.0;
        for (std::size_t i = 0; i < cpu.px.size(); ++i) {
            ASSERT_TRUE(std::isfinite(gpuOut.px[i])) << i;
            // Above 1 (a float frame's superwhites) the step of half precision grows
            // with the value: differences there count relative to it.
            const float d = std::fabs(gpuOut.px[i] - cpu.px[i]) / std::max(1.0f, std::fabs(cpu.px[i]));
            worst = std::max(worst, d);
            sum += d;
        }
        const double mean = sum / static_cast<double>(cpu.px.size());
        std::printf("%-8s %-28s %-28s largest %.6f mean %.7f\n", GetParam().c_str(), what.c_str(), c.name.c_str(),
                    worst, mean);
        EXPECT_LE(worst, kTolerance);
        EXPECT_LE(mean, kMeanTolerance);
    }
    for (const std::string& m : gpu.messages()) ADD_FAILURE() << "Vulkan validation: " << m;
}

TEST_P(GpuParity, RealPhotographEveryLook) {
    const Image src = photo();
    if (src.w == 0) GTEST_SKIP() << "no photograph (needs libjpeg and " BWK_SHARED_DIR "/images)";
    compare(src, "photo " + std::to_string(src.w) + "x" + std::to_string(src.h));
}

TEST_P(GpuParity, BrightSpotsEveryLook) {
    compare(brightSpots(64, 48), "bright spots 64x48", true);
}

TEST_P(GpuParity, StillLifePlateEveryLook) {
    const Image src = stillLife();
    if (src.w == 0) GTEST_SKIP() << "no StillLife plate (needs OpenImageIO and " BWK_SHARED_DIR "/images)";
    compare(src, "StillLife " + std::to_string(src.w) + "x" + std::to_string(src.h), true);
}

TEST_P(GpuParity, SyntheticFrameWithOddSizeEveryLook) {
    compare(test::rampImage(75, 41), "ramp 75x41");
}

INSTANTIATE_TEST_SUITE_P(Devices, GpuParity, testing::Values("software", "vulkan"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace bwk
