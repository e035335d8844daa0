// Weighted sums of rows, the blurs' inner loop: every value of a row of RGBA
// pixels becomes w_0 s_0 + w_1 s_1 + ..., summed from the first tap to the
// last in single precision. The taps go a block at a time, the block's
// running sum held in registers across its taps, and the row is read and
// written once a block instead of once a tap; each value still adds its
// taps one by one in ascending order, so the bits are those of adding row
// after row into memory. For the files built with the pixel passes' options.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/rowloop.h"

namespace bwk {

// How a sum begins and ends: plain (the first tap's product itself, the sum
// as it stands) or as the grain blur has it (from 0 + the first product;
// at the end R, G and B divided by their totals, alpha 1).
enum class Weighing { plain, grain };

inline constexpr int kWeighBlock = 8;

// Taps [0, B) of a block into the pixels-wide row d: src[t] is tap t's row,
// wt[t] its four weights (R, G, B, alpha); Start: the block begins the sum;
// Last: it ends it (divided by total in the grain's way). The row goes four
// pixels at a time, each value in a lane of its own: a pixel's four values
// side by side take their own weights, and the sums stay in registers.
template <Weighing K, int B, bool Start, bool Last>
BWK_ROW_CLONES void weighBlock(int pixels, float* __restrict d, const float* const* src, const float (*wt)[4],
                               const float* total) {
    constexpr int kLanes = 16;  // four pixels
    const float* __restrict s[B];
    float w[B][kLanes];
    for (int t = 0; t < B; ++t) {
        s[t] = src[t];
        for (int j = 0; j < kLanes; ++j) w[t][j] = wt[t][j % 4];
    }
    float div[kLanes];
    for (int j = 0; j < kLanes; ++j) div[j] = K == Weighing::grain && Last && j % 4 < 3 ? total[j % 4] : 1.0f;
    auto value = [&](std::size_t i, int j) __attribute__((always_inline)) {
        float a;
        if constexpr (!Start) {
            a = d[i] + w[0][j] * s[0][i];
        } else if constexpr (K == Weighing::grain) {
            a = 0.0f + w[0][j] * s[0][i];
        } else {
            a = w[0][j] * s[0][i];
        }
        for (int t = 1; t < B; ++t) a += w[t][j] * s[t][i];
        if constexpr (K == Weighing::grain && Last) {
            d[i] = j % 4 == 3 ? 1.0f : a / div[j];
        } else {
            d[i] = a;
        }
    };
    const std::size_t n = 4 * static_cast<std::size_t>(pixels);
    std::size_t i0 = 0;
    for (; i0 + kLanes <= n; i0 += kLanes) {
#pragma omp simd
        for (int j = 0; j < kLanes; ++j) value(i0 + static_cast<std::size_t>(j), j);
    }
    for (int j = 0; i0 + static_cast<std::size_t>(j) < n; ++j) value(i0 + static_cast<std::size_t>(j), j);
}

template <Weighing K, bool Start, bool Last>
void weighSome(int b, int pixels, float* d, const float* const* src, const float (*wt)[4], const float* total) {
    switch (b) {
        case 1: return weighBlock<K, 1, Start, Last>(pixels, d, src, wt, total);
        case 2: return weighBlock<K, 2, Start, Last>(pixels, d, src, wt, total);
        case 3: return weighBlock<K, 3, Start, Last>(pixels, d, src, wt, total);
        case 4: return weighBlock<K, 4, Start, Last>(pixels, d, src, wt, total);
        case 5: return weighBlock<K, 5, Start, Last>(pixels, d, src, wt, total);
        case 6: return weighBlock<K, 6, Start, Last>(pixels, d, src, wt, total);
        case 7: return weighBlock<K, 7, Start, Last>(pixels, d, src, wt, total);
        default: return weighBlock<K, kWeighBlock, Start, Last>(pixels, d, src, wt, total);
    }
}

// d (pixels RGBA pixels) = the weighted sum of taps rows: tap(t) gives tap
// t's row, weights(t, w) writes its four weights to w; total: the grain's
// three divisors (unused for plain sums). taps >= 1.
template <Weighing K, class Tap, class Weights>
void weighTaps(int pixels, float* d, int taps, Tap tap, Weights weights, const float* total = nullptr) {
    const float* src[kWeighBlock];
    float wt[kWeighBlock][4];
    for (int t0 = 0; t0 < taps; t0 += kWeighBlock) {
        const int b = std::min(kWeighBlock, taps - t0);
        for (int t = 0; t < b; ++t) {
            src[t] = tap(t0 + t);
            weights(t0 + t, wt[t]);
        }
        const bool start = t0 == 0, last = t0 + b == taps;
        if (start && last) {
            weighSome<K, true, true>(b, pixels, d, src, wt, total);
        } else if (start) {
            weighBlock<K, kWeighBlock, true, false>(pixels, d, src, wt, total);
        } else if (last) {
            weighSome<K, false, true>(b, pixels, d, src, wt, total);
        } else {
            weighBlock<K, kWeighBlock, false, false>(pixels, d, src, wt, total);
        }
    }
}

}  // namespace bwk
