// Renders a run of frames through the software renderer and reports the time
// each took, for perf/compare.sh. The source pictures are raw planar float
// frames (ffmpeg's gbrpf32le) read from standard input before the clock
// starts; the run cycles through them with the time moving 1/24 s a frame,
// so grain and jitter change every frame as in playback.
//
//   render_frames WIDTH HEIGHT FRAMES SOURCES [LOOK [VIEW]]
//
// LOOK is "default" (every section on, grain on) or the name of a built-in
// look. VIEW is "plain" (the default), "lut-before" or "lut-after" (a
// 33-point warming cube at that place) or "grain-only". Prints one line:
// frames, median, min and max ms per frame, and the mean.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/buf.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "perf/test_frame.h"

namespace {

// One planar float frame from in, laid out as RGBA (alpha 1), plane by plane
// so that no second copy of the frame is held.
bool readFrame(std::FILE* in, int w, int h, bwk::Image& img) {
    img.w = w;
    img.h = h;
    img.px.assign(static_cast<std::size_t>(w) * h * 4, 1.0f);
    std::vector<float> row(static_cast<std::size_t>(w));
    // gbrp: green, blue, red planes, top row first; the renderer's rows run
    // from the bottom.
    const int channel[3] = {1, 2, 0};
    for (int plane = 0; plane < 3; ++plane) {
        for (int y = 0; y < h; ++y) {
            if (std::fread(row.data(), sizeof(float), row.size(), in) != row.size()) return false;
            float* d = img.px.data() + static_cast<std::size_t>(h - 1 - y) * w * 4 + channel[plane];
            for (int x = 0; x < w; ++x) d[4 * x] = row[static_cast<std::size_t>(x)];
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: render_frames WIDTH HEIGHT FRAMES SOURCES [LOOK] < frames.raw\n");
        return 2;
    }
    const int w = std::atoi(argv[1]);
    const int h = std::atoi(argv[2]);
    const int frames = std::atoi(argv[3]);
    const int sources = std::atoi(argv[4]);
    const std::string look = argc > 5 ? argv[5] : "default";
    const std::string view = argc > 6 ? argv[6] : "plain";
    if (w <= 0 || h <= 0 || frames <= 0 || sources <= 0) {
        std::fprintf(stderr, "render_frames: sizes and counts must be positive\n");
        return 2;
    }

    bwk::Params p;  // the default look: every section on, grain on
    if (look != "default") {
        bool found = false;
        for (const bwk::LookPreset& preset : bwk::kBwkPresets) {
            if (look == preset.name) found = bwk::paramsFromJson(preset.doc, p);
        }
        if (!found) {
            std::fprintf(stderr, "render_frames: no look called \"%s\"\n", look.c_str());
            return 2;
        }
    }

    bwk::Lut cube;
    if (view == "lut-before" || view == "lut-after") {
        cube = bwk::bench::testCube();
        p.lutPos = view == "lut-before" ? 1 : 2;
    } else if (view == "grain-only") {
        p.grainSolo = true;
    } else if (view != "plain") {
        std::fprintf(stderr, "render_frames: no view called \"%s\"\n", view.c_str());
        return 2;
    }
    const bwk::Lut* lut = cube.size > 0 ? &cube : nullptr;

    std::vector<bwk::Image> src(static_cast<std::size_t>(sources));
    for (bwk::Image& img : src) {
        if (!readFrame(stdin, w, h, img)) {
            std::fprintf(stderr, "render_frames: short input\n");
            return 1;
        }
    }

    bwk::Image out;
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        bwk::render(src[static_cast<std::size_t>(i % sources)], out, p, lut, i / 24.0);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double total = 0.0;
    for (double m : ms) total += m;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("frames %d median %.2f min %.2f max %.2f mean %.2f ms threads %u\n", frames,
                sorted[sorted.size() / 2], sorted.front(), sorted.back(), total / frames, bwk::hardwareThreads());
    return 0;
}
