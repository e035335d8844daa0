/*
 * Paints a synthetic test picture and writes it as a still. makeChart lays out its bands as
 * fractions of the height and width, so the same layout scales to any size, and later shapes are
 * drawn over earlier ones. Values are floats and go above 1 in the highlights. runChart chooses
 * the stored depth from the file's extension and writes through Staging, which puts the finished
 * file in place only at commit.
 */
#include "tools/pictures/chart.h"

#include <algorithm>
#include <cmath>

#include "tools/cli/interrupt.h"
#include "tools/cli/options.h"
#include "tools/colour/colour.h"
#include "tools/media/media.h"
#include "tools/media/source.h"
#include "tools/pictures/font.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

// The 24 patches of the usual colour checker, as 8-bit sRGB.
const unsigned char kPatches[24][3] = {
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
};

// Paints a rectangle whose right and bottom edges are excluded, so neighbours can share an edge.
// Corners are clamped to the picture, and a rectangle with its edges reversed or equal paints
// nothing.
void fill(Picture& p, int x0, int y0, int x1, int y1, float r, float g, float b) {
    x0 = std::clamp(x0, 0, p.w);
    x1 = std::clamp(x1, 0, p.w);
    y0 = std::clamp(y0, 0, p.h);
    y1 = std::clamp(y1, 0, p.h);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            float* d = p.row(y) + x * 4;
            d[0] = r;
            d[1] = g;
            d[2] = b;
            d[3] = 1.0f;
        }
}

// Fully saturated colour for a hue h from 0 to 1. Each channel follows the same trapezoid, shifted
// by its k: at h = 0, t is 5, 3 and 1, which gives 1, 0, 0, or red, and at h = 1/3 it gives green.
void hueColour(float h, float rgb[3]) {
    const float k[3] = {5.0f, 3.0f, 1.0f};
    for (int c = 0; c < 3; ++c) {
        const float t = std::fmod(k[c] + h * 6.0f, 6.0f);
        rgb[c] = 1.0f - std::max(0.0f, std::min({t, 4.0f - t, 1.0f}));
    }
}

}  // namespace

Picture makeChart(int w, int h) {
    Picture p;
    p.resize(w, h);
    p.channels = 3;
    p.depth = Depth::f32;
    // Besides the dark background this sets alpha to 1 everywhere. The loops below that write
    // pixels directly set only the three colours and depend on it.
    fill(p, 0, 0, w, h, 0.06f, 0.06f, 0.06f);

    const int m = std::max(2, h / 40);  // margin
    auto yAt = [&](double f) { return static_cast<int>(std::lround(f * h)); };
    auto xAt = [&](double f) { return static_cast<int>(std::lround(f * w)); };

    // Smooth grey ramp, then 11 grey steps.
    for (int y = m; y < yAt(0.14); ++y)
        for (int x = m; x < w - m; ++x) {
            // The extra -1 makes the last column exactly 1. At 1280x720 the margin is 18, so x
            // runs from 18 to 1261 and is divided by 1243. The max keeps the divisor above zero on
            // tiny charts.
            const float v = static_cast<float>(x - m) / static_cast<float>(std::max(1, w - 2 * m - 1));
            float* d = p.row(y) + x * 4;
            d[0] = d[1] = d[2] = v;
        }
    for (int s = 0; s < 11; ++s) {
        // Multiplying before dividing spreads the rounding over the steps, and each step ends
        // exactly where the next begins.
        const int x0 = m + (w - 2 * m) * s / 11, x1 = m + (w - 2 * m) * (s + 1) / 11;
        const float v = static_cast<float>(s) / 10.0f;
        fill(p, x0, yAt(0.14), x1, yAt(0.24), v, v, v);
    }

    // Colour patches, 6 x 4, on the left.
    const int py0 = yAt(0.27), py1 = yAt(0.72), px0 = m, px1 = xAt(0.6);
    for (int k = 0; k < 24; ++k) {
        const int c = k % 6, r = k / 6;
        const int x0 = px0 + (px1 - px0) * c / 6, x1 = px0 + (px1 - px0) * (c + 1) / 6;
        const int y0 = py0 + (py1 - py0) * r / 4, y1 = py0 + (py1 - py0) * (r + 1) / 4;
        // Inset on each side of a patch, which leaves the background visible as a frame. At
        // 1280x720 a cell is 125 pixels wide and the inset is 8.
        const int g = std::max(1, (x1 - x0) / 14);
        fill(p, x0 + g, y0 + g, x1 - g, y1 - g, kPatches[k][0] / 255.0f, kPatches[k][1] / 255.0f,
             kPatches[k][2] / 255.0f);
    }

    // Highlights on black: discs of 1, 2, 4 and 8, and thin bright lines.
    const int hx0 = xAt(0.62), hx1 = w - m, hy0 = py0, hy1 = py1;
    fill(p, hx0, hy0, hx1, hy1, 0.0f, 0.0f, 0.0f);
    const float levels[4] = {1.0f, 2.0f, 4.0f, 8.0f};
    const float rad = std::max(1.5f, static_cast<float>(std::min(hx1 - hx0, hy1 - hy0)) * 0.07f);
    for (int k = 0; k < 4; ++k) {
        // Centres sit in the middle of four equal columns, 30% down the panel. The 0.5 added to x
        // and y below measures from pixel centres, which keeps the discs symmetrical.
        const float cx = hx0 + (hx1 - hx0) * (k + 0.5f) / 4.0f, cy = hy0 + (hy1 - hy0) * 0.3f;
        for (int y = hy0; y < hy1; ++y)
            for (int x = hx0; x < hx1; ++x)
                if ((x + 0.5f - cx) * (x + 0.5f - cx) + (y + 0.5f - cy) * (y + 0.5f - cy) <= rad * rad) {
                    float* d = p.row(y) + x * 4;
                    d[0] = levels[k];
                    // Green and blue are lowered a little to make the discs warm: the brightest is
                    // 8, 7.36 and 6.4.
                    d[1] = levels[k] * 0.92f;
                    d[2] = levels[k] * 0.8f;
                }
    }
    for (int k = 0; k < 5; ++k) {
        const int x = hx0 + (hx1 - hx0) * (k + 1) / 6;
        // Integer division gives the five lines widths of 1, 1, 2, 2 and 3 pixels.
        fill(p, x, hy0 + (hy1 - hy0) * 6 / 10, x + 1 + k / 2, hy1 - m, 2.0f, 2.0f, 2.0f);
    }

    // Hue sweep fading to grey.
    const int sy0 = yAt(0.75), sy1 = yAt(0.87);
    for (int y = sy0; y < sy1; ++y) {
        const float sat = 1.0f - static_cast<float>(y - sy0) / static_cast<float>(std::max(1, sy1 - sy0));
        for (int x = m; x < w - m; ++x) {
            float rgb[3];
            // No -1 in this divisor: hue wraps round, so a last column at exactly 1 would repeat
            // the red of the first.
            hueColour(static_cast<float>(x - m) / static_cast<float>(std::max(1, w - 2 * m)), rgb);
            float* d = p.row(y) + x * 4;
            // Moves each channel towards 0.5 as sat falls from 1 in the top row to just above 0 in
            // the bottom one.
            for (int c = 0; c < 3; ++c) d[c] = 0.5f + (rgb[c] - 0.5f) * sat;
        }
    }

    // Fine lines: stripes of 1, 2 and 4 pixels, black and white, then a
    // white-on-black label with hard edges.
    const int ly0 = yAt(0.9), ly1 = h - m;
    // A quarter of the width, in fact: three blocks of stripes and a fourth for the label. Each
    // stripe block stops m short to leave a gap.
    const int third = (w - 2 * m) / 4;
    for (int k = 0; k < 3; ++k) {
        const int width = 1 << k;
        for (int x = m + third * k; x < m + third * (k + 1) - m; ++x) {
            // Stripe phase counts from the picture's left edge, not from the block, so a block may
            // open with a partial stripe.
            const float v = ((x / width) % 2) ? 1.0f : 0.0f;
            fill(p, x, ly0, x + 1, ly1, v, v, v);
        }
    }
    fill(p, m + third * 3, ly0, w - m, ly1, 0.0f, 0.0f, 0.0f);
    // A whole-number scale keeps the glyph edges on pixel boundaries. The 4 added to the height
    // reserves some space above and below the text.
    const int scale = std::max(1, (ly1 - ly0) / (kGlyphH + 4));
    const float white[3] = {1.0f, 1.0f, 1.0f};
    const std::string label = "BRASSWICK";
    const int tw = textWidth(label, scale);
    drawText(p, m + third * 3 + std::max(0, (w - m - (m + third * 3) - tw) / 2),
             ly0 + std::max(0, (ly1 - ly0 - kGlyphH * scale) / 2), label, scale, white);
    return p;
}

int runChart(const Options& o, const volatile std::sig_atomic_t& stop) {
    const std::string& outPath = o.paths[0];
    // Tested before anything is staged, so a clip or sequence name fails without creating a file.
    if (outputKind(outPath) != FileKind::still) throw Failure("the chart is a picture: name a .exr, .png, .tif, ...");
    Staging staging(o.overwrite);
    const std::string temp = staging.add(outPath);
    Picture chart = makeChart(o.chartW, o.chartH);
    chart.colourSpace = kDisplaySpace;  // a float chart holds display values too
    std::string e = extensionOf(outPath);
    e = lower(e);
    // Half float keeps the highlights above 1 in an OpenEXR. PNG, TIFF and DPX get 16 bits for a
    // smooth ramp, and other formats such as JPEG get 8.
    if (e == ".exr") chart.depth = Depth::half;
    else if (e == ".png" || e == ".tif" || e == ".tiff" || e == ".dpx") chart.depth = Depth::u16;
    else chart.depth = Depth::u8;
    writeStill(temp, outPath, chart);
    // The last chance to stop: it comes after the slow write but before commit, so an interrupted
    // run doesn't replace the target.
    interrupt::checkStop(stop);
    staging.commit();
    return 0;
}

}  // namespace bwk::cli
