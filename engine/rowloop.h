// The row loop of the pixel passes, for the files built with the pixel
// passes' options (engine/CMakeLists.txt), which honour its simd pragma.
#pragma once

namespace bwk {

// Runs body(x) for x in [0, n) as one vector loop. On x86-64 ELF builds it
// is built three times, for AVX-512 (16 lanes), AVX2 (8) and the baseline,
// and chosen when the program loads. Vector lanes round as scalars do and
// the pixel passes never fuse a multiply and an add (-ffp-contract=off;
// AVX-512 brings fused instructions with it), so all three give the same
// values.
// clang cannot clone templates, so its builds (the fuzz targets) keep one;
// so do ThreadSanitizer builds, whose runtime is not up yet when the loader
// runs the clone chooser.
// BWK_ROW_WIDEST_AVX2 and BWK_ROW_WIDEST_BASELINE (the BWK_ROW_WIDEST build
// option) leave out the wider builds, so that one machine can measure the
// narrower ones; they change no value.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(BWK_ROW_WIDEST_BASELINE)
#if defined(BWK_ROW_WIDEST_AVX2)
#define BWK_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BWK_ROW_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#else
#define BWK_ROW_CLONES
#endif
template <class Body>
BWK_ROW_CLONES void rowLoop(int n, Body body) {
#pragma omp simd
    for (int x = 0; x < n; ++x) body(x);
}

}  // namespace bwk
