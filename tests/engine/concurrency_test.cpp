// Several renders at once: render keeps no state between calls that one
// call could disturb in another, so each frame rendered beside seven others
// equals the same frame rendered alone, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/looks.h"
#include "engine/render.h"

namespace bwk {
namespace {

Image picture(int w, int h, int seed) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < img.px.size(); ++i)
        img.px[i] = i % 4 == 3 ? 0.5f + 0.5f * std::sin(0.01f * i) : 0.5f + 0.6f * std::sin(0.013f * i * (seed + 1));
    return img;
}

// A 4-point LUT that darkens and swaps red and blue.
Lut swapLut() {
    Lut lut;
    lut.size = 4;
    for (int b = 0; b < 4; ++b)
        for (int g = 0; g < 4; ++g)
            for (int r = 0; r < 4; ++r) lut.data.insert(lut.data.end(), {0.3f * b, 0.3f * g, 0.3f * r});
    return lut;
}

struct Job {
    Image src;
    Params look;
    const Lut* lut;
    double time;
    Image alone;
};

// Eight jobs: every built-in look, a few switched sections and orders, sizes
// from one row to more than 32 rows (so the row workers start).
std::vector<Job> jobs(const Lut& lut) {
    const std::pair<int, int> sizes[] = {{40, 36}, {64, 48}, {1, 70}, {70, 1}, {33, 33}, {17, 45}, {50, 40}, {3, 64}};
    std::vector<Job> out;
    for (int k = 0; k < 8; ++k) {
        Job j;
        j.src = picture(sizes[k].first, sizes[k].second, k);
        EXPECT_TRUE(paramsFromJson(kBwkPresets[k % kBwkPresetCount].doc, j.look));
        if (k >= 5) {
            j.look.order[0] = Section::grain;
            j.look.order[5] = Section::offset;
            j.look.on[static_cast<int>(Section::glue)] = false;
        }
        j.look.lutPos = k % 3;
        j.lut = k % 2 ? &lut : nullptr;
        j.time = 0.25 * k;
        out.push_back(std::move(j));
    }
    return out;
}

TEST(Concurrency, EightRendersAtOnceEqualEachRenderedAlone) {
    const Lut lut = swapLut();
    std::vector<Job> all = jobs(lut);
    for (Job& j : all) render(j.src, j.alone, j.look, j.lut, j.time);

    std::vector<Image> got(all.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < all.size(); ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < 2; ++round) render(all[k].src, got[k], all[k].look, all[k].lut, all[k].time);
        });
    for (std::thread& t : threads) t.join();

    for (std::size_t k = 0; k < all.size(); ++k) {
        ASSERT_EQ(got[k].px.size(), all[k].alone.px.size()) << k;
        EXPECT_EQ(std::memcmp(got[k].px.data(), all[k].alone.px.data(), got[k].px.size() * sizeof(float)), 0) << k;
    }
}

}  // namespace
}  // namespace bwk
