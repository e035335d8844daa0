// Row workers, bilinear sampling, scrub, the sRGB curves and the blur.
#include "engine/buf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/sections.h"

namespace bwk {
namespace {

// Pins the hardware thread count for one test and restores it afterwards.
struct PinThreads {
    explicit PinThreads(unsigned n) { setHardwareThreadsForTesting(n); }
    // Writes 0 rather than the count that was set before, so pins do not nest: after an inner one
    // ends, an outer one no longer holds.
    ~PinThreads() { setHardwareThreadsForTesting(0); }
};

// Both vectors grow under one lock, so rows[k] and ids[k] describe the same call. Rows of one
// thread appear in the order it ran them; rows of different threads interleave in the order they
// got the lock.
struct RowLog {
    std::mutex m;
    std::vector<int> rows;
    std::vector<std::thread::id> ids;
    void add(int i) {
        std::lock_guard lock(m);
        rows.push_back(i);
        ids.push_back(std::this_thread::get_id());
    }
};

// ------------------------------------------------------------ parallelRows

TEST(ParallelRows, NoRowsCallsNothingAndStartsNoWorker) {
    PinThreads pin(8);
    // The workers outlive a pass, so earlier tests may have started some. Only the difference from
    // this reading says anything about the pass below.
    const auto before = workersStarted();
    int calls = 0;
    parallelRows(0, [&](int) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(workersStarted(), before);
}

TEST(ParallelRows, RunsOnTheCallingThreadInOrder) {
    struct Case {
        int n;
        unsigned threads;
    };
    // Two ways to stay on the caller: few rows (31, one below the 32 that the next test expects on
    // workers, however many threads there are) or a single hardware thread, even with 1000 rows.
    for (const Case c : {Case{31, 64}, Case{1, 8}, Case{1000, 1}}) {
        PinThreads pin(c.threads);
        const auto before = workersStarted();
        RowLog log;
        parallelRows(c.n, [&](int i) { log.add(i); });
        // Fatal on purpose: the loop below indexes rows and ids up to n, and a shorter log would
        // be read past its end.
        ASSERT_EQ(static_cast<int>(log.rows.size()), c.n) << "n " << c.n;
        for (int i = 0; i < c.n; ++i) {
            EXPECT_EQ(log.rows[i], i);
            EXPECT_EQ(log.ids[i], std::this_thread::get_id());
        }
        EXPECT_EQ(workersStarted(), before) << "n " << c.n << " threads " << c.threads;
    }
}

TEST(ParallelRows, HandsRowsToAtMostMinOfRowsAndThreadsWorkersAndCallsEveryRowOnce) {
    struct Case {
        int n;
        unsigned threads;
        unsigned workers;
    };
    // The bound is the smaller of rows and threads: min(32, 2) = 2, min(40, 64) = 40, min(1081, 8)
    // = 8. 1081 is 270 chunks of four plus one row, so the last chunk is a partial one.
    for (const Case c : {Case{32, 2, 2}, Case{40, 64, 40}, Case{1081, 8, 8}}) {
        PinThreads pin(c.threads);
        // The first pass may start workers; the same pass again finds them
        // waiting and starts none.
        for (int pass = 0; pass < 2; ++pass) {
            const auto before = workersStarted();
            RowLog log;
            parallelRows(c.n, [&](int i) { log.add(i); });
            if (pass == 0) {
                // An upper bound only, because workers left waiting by an earlier test or case are
                // used again and fewer new ones are needed.
                EXPECT_LE(workersStarted() - before, c.workers) << "n " << c.n;
            } else {
                EXPECT_EQ(workersStarted(), before) << "n " << c.n << ": the workers persist";
            }

            std::vector<int> seen(c.n, 0);
            // Keyed by chunk number, row / 4. emplace leaves an existing entry alone, so the
            // iterator it returns gives the thread that first ran a row of the chunk, and later
            // rows are compared with that.
            std::map<int, std::thread::id> chunkThread;
            std::map<std::thread::id, int> lastRow;
            for (std::size_t k = 0; k < log.rows.size(); ++k) {
                const int r = log.rows[k];
                ++seen[r];
                EXPECT_NE(log.ids[k], std::this_thread::get_id()) << "the caller only hands over and waits";
                // A chunk of four rows belongs to one worker, which runs it in order.
                auto [it, fresh] = chunkThread.emplace(r / 4, log.ids[k]);
                EXPECT_EQ(it->second, log.ids[k]) << "row " << r;
                auto last = lastRow.find(log.ids[k]);
                // Order is checked only inside a chunk. A worker that ran 4 to 7 may go on with
                // 20: 7 / 4 = 1 and 20 / 4 = 5 differ, so the jump is accepted.
                if (last != lastRow.end() && last->second / 4 == r / 4) {
                    EXPECT_EQ(last->second + 1, r);
                }
                lastRow[log.ids[k]] = r;
            }
            // lastRow has one key for each thread that ran a row, so its size is the number of
            // workers that took part.
            EXPECT_LE(lastRow.size(), c.workers) << "n " << c.n;
            for (int i = 0; i < c.n; ++i) EXPECT_EQ(seen[i], 1) << "row " << i;
        }
    }
}

TEST(ParallelRows, AWorkerThatCannotStartIsReportedBeforeAnyRowRuns) {
    // More workers than any pass has asked for yet, so the pool must start some.
    PinThreads pin(200);
    setWorkerStartFailureForTesting(EAGAIN);
    int calls = 0;
    try {
        parallelRows(400, [&](int) { ++calls; });
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("thread constructor failed"), std::string::npos) << e.what();
        EXPECT_EQ(e.code().value(), EAGAIN);
    }
    // Cleared before the second pass, which shows that a failed start leaves the pool usable: the
    // same request now runs all 400 rows.
    setWorkerStartFailureForTesting(0);
    EXPECT_EQ(calls, 0);
    std::atomic<int> after{0};
    parallelRows(400, [&](int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 400);
}

TEST(ParallelRows, AnExceptionFromARowReachesTheCaller) {
    PinThreads pin(8);
    // 100 rows on 8 threads go to workers, so the exception has to be carried from a worker to the
    // caller; leaving a thread's function uncaught, it would end the process.
    EXPECT_THROW(parallelRows(100,
                              [](int i) {
                                  if (i == 57) throw std::bad_alloc();
                              }),
                 std::bad_alloc);
    // A further full pass proves that the failed one left nothing behind that makes workers skip
    // rows.
    std::atomic<int> after{0};
    parallelRows(100, [&](int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100);
}

TEST(ParallelRows, APassStartedOnAWorkerRunsThereInOrder) {
    PinThreads pin(8);
    std::atomic<int> nestedOnOtherThreads{0};
    std::atomic<int> outOfOrder{0};
    parallelRows(64, [&](int) {
        const auto self = std::this_thread::get_id();
        // A plain int is enough here, since each outer row has its own and the inner rows must run
        // on that same thread. The 40 inner rows would be enough to be handed out if the pass were
        // not nested.
        int expect = 0;
        parallelRows(40, [&](int j) {
            if (std::this_thread::get_id() != self) nestedOnOtherThreads.fetch_add(1);
            if (j != expect++) outOfOrder.fetch_add(1);
        });
    });
    EXPECT_EQ(nestedOnOtherThreads.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
}

// ------------------------------------------------------------- Buf::sample

Buf ramp(int w, int h) {
    Buf b;
    b.reset(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = b.at(x, y);
            // Channel 0 depends on x alone and channel 1 on y alone, so a test can check one axis
            // without caring about the other. Channel 3 differs for every pixel up to 100 columns
            // wide, which exposes swapped axes or a wrong neighbour.
            p[0] = static_cast<float>(x) * 1.5f + 0.25f;
            p[1] = static_cast<float>(y) * -2.0f;
            p[2] = static_cast<float>(x * 7 + y * 3 % 5);
            p[3] = static_cast<float>(x + 100 * y);
        }
    return b;
}

TEST(BufSample, PixelCentreReturnsThePixel) {
    for (const auto& [w, h] : {std::pair{1, 1}, {3, 2}, {7, 5}, {16, 9}, {33, 17}}) {
        const Buf b = ramp(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float s[4];
                b.sample((static_cast<float>(x) + 0.5f) / static_cast<float>(w),
                         (static_cast<float>(y) + 0.5f) / static_cast<float>(h), s);
                // Compared exactly, also for widths such as 3 and 7 where (x + 0.5) / w has no
                // exact float: the rounding error must not blend in a trace of the neighbouring
                // pixel.
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(s[c], b.at(x, y)[c]) << w << "x" << h << " at " << x << "," << y;
            }
    }
}

TEST(BufSample, EdgesRepeatTheOuterColumnsAndRows) {
    const Buf b = ramp(6, 4);
    const float v = 0.5f;  // between rows 1 and 2
    float s[4], inner[4];
    // -1e30 lies far outside the range of int, so the coordinate has to be limited before it
    // becomes a pixel index.
    for (const float u : {0.0f, -3.0f, -1e30f}) {
        b.sample(u, v, s);
        b.sample(0.5f / 6.0f, v, inner);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(s[c], inner[c]) << "u " << u;
        EXPECT_FLOAT_EQ(s[0], b.at(0, 0)[0]);
        EXPECT_FLOAT_EQ(s[1], (b.at(0, 1)[1] + b.at(0, 2)[1]) * 0.5f);
    }
    // 1 - 0.5 / 6 is the centre of the last column; everything to the right of it must give the
    // same value. In channel 3, rows 1 and 2 hold 105 and 205 there, so 155 is expected.
    for (const float u : {1.0f, 1.0f - 0.5f / 6.0f, 7.0f, 1e30f}) {
        b.sample(u, v, s);
        EXPECT_FLOAT_EQ(s[0], b.at(5, 0)[0]) << "u " << u;
        EXPECT_FLOAT_EQ(s[3], (b.at(5, 1)[3] + b.at(5, 2)[3]) * 0.5f) << "u " << u;
    }
    b.sample(0.25f, 2.0f, s);
    EXPECT_FLOAT_EQ(s[1], b.at(0, 3)[1]);
    b.sample(0.25f, -2.0f, s);
    EXPECT_FLOAT_EQ(s[1], b.at(0, 0)[1]);
}

TEST(BufSample, InterpolatesHalfwayBetweenCentres) {
    const Buf b = ramp(4, 4);
    float s[4];
    b.sample(0.5f, 0.5f, s);  // the meeting point of pixels 1 and 2 on both axes
    // 0.5 * 4 - 0.5 = 1.5 on both axes, so the four pixels weigh a quarter each: (101 + 102 + 201
    // + 202) / 4 = 151.5.
    const float expect = (b.at(1, 1)[3] + b.at(2, 1)[3] + b.at(1, 2)[3] + b.at(2, 2)[3]) / 4.0f;
    EXPECT_FLOAT_EQ(s[3], expect);
}

TEST(BufSample, OneByOneReturnsItsPixelEverywhere) {
    Buf b;
    b.reset(1, 1);
    const float px[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::copy(px, px + 4, b.at(0, 0));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With one pixel every neighbour is that pixel, so the result must be exact for any position.
    // The NaN pair requires that neither the index nor the blend weights take the NaN over.
    for (const auto& [u, v] : {std::pair{0.5f, 0.5f}, {0.0f, 1.0f}, {-5.0f, 9.0f}, {0.9f, 0.1f}, {nan, nan}}) {
        float s[4];
        b.sample(u, v, s);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(s[c], px[c]);
    }
}

TEST(BufSample, EmptyBufferReadsNothing) {
    Buf b;
    // Filled with nines so that the zeros expected below can only come from sample writing them.
    float s[4] = {9, 9, 9, 9};
    b.sample(0.5f, 0.5f, s);
    for (float c : s) EXPECT_EQ(c, 0.0f);
}

// ------------------------------------------------------------------- scrub

TEST(Scrub, CountsAndZeroesNonFiniteValuesOnly) {
    Image empty;
    EXPECT_EQ(scrub(empty), 0);

    const float inf = std::numeric_limits<float>::infinity();
    Image img;
    img.w = 2;
    img.h = 1;
    img.px = {-inf, 1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 2.0f, -0.0f, 1.0f};
    EXPECT_EQ(scrub(img), 2);
    EXPECT_EQ(img.px[0], 0.0f);
    // -0.0f == 0.0f holds, so the comparison above cannot tell them apart; the sign bit shows that
    // -inf became a positive zero.
    EXPECT_FALSE(std::signbit(img.px[0]));
    EXPECT_EQ(img.px[3], 0.0f);
    EXPECT_FALSE(std::signbit(img.px[3]));
    EXPECT_EQ(img.px[1], 1.5f);
    EXPECT_EQ(img.px[2], -0.25f);
    EXPECT_TRUE(std::signbit(img.px[6]));  // finite values stay as they are

    // The largest and the smallest positive float are finite and must survive, which rules out a
    // magnitude limit or flushing tiny values to zero. Only the infinity and the negative NaN
    // count.
    img.px = {inf, -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
              std::numeric_limits<float>::denorm_min(), 0, 0, 0, 0};
    EXPECT_EQ(scrub(img), 2);
    EXPECT_EQ(img.px[2], std::numeric_limits<float>::max());
    EXPECT_EQ(img.px[3], std::numeric_limits<float>::denorm_min());
}

// ----------------------------------------------------------- sRGB curves

TEST(TransferCurves, KnownValuesAndRoundTrip) {
    EXPECT_EQ(toLin(-0.5f), 0.0f);
    EXPECT_EQ(toSrgb(-0.5f), 0.0f);
    // 0.04 lies on the straight part of the sRGB curve, below its 0.04045 threshold, where
    // decoding is a plain division.
    EXPECT_FLOAT_EQ(toLin(0.04f), 0.04f / 12.92f);
    EXPECT_NEAR(toLin(1.0f), 1.0f, 1e-6);
    // Values above 1 follow the power curve instead of being clipped: ((2 + 0.055) / 1.055) ^ 2.4
    // is about 4.954.
    EXPECT_NEAR(toLin(2.0f), 4.954, 0.001);
    EXPECT_NEAR(toSrgb(toLin(2.0f)), 2.0f, 1e-5);
    for (float c = 0.0f; c <= 1.5f; c += 0.01f) EXPECT_NEAR(toSrgb(toLin(c)), c, 2e-6) << c;
}

// -------------------------------------------------------------------- blur

TEST(Blur, SigmaAndStepFollowTheFrameWidth) {
    struct Case {
        float radius;
        int width;
        float sigma;
        float step;
    };
    // The sigmas equal radius / 4 * width / 1920, so 70 at 3840 gives 17.5 * 2 = 35. The steps
    // equal sigma / 8 but not less than one texel: 17.5 / 8 = 2.1875, while 4 / 8 is raised to 1.
    for (const Case c : {Case{16, 1920, 4.0f, 1.0f}, Case{70, 1920, 17.5f, 2.1875f}, Case{16, 3840, 8.0f, 1.0f},
                         Case{70, 3840, 35.0f, 4.375f}, Case{2, 480, 0.125f, 1.0f}}) {
        EXPECT_FLOAT_EQ(chainSigma(c.radius, c.width), c.sigma) << c.radius << " at " << c.width;
        EXPECT_FLOAT_EQ(blurStep(c.sigma), c.step) << c.radius << " at " << c.width;
    }
    EXPECT_FLOAT_EQ(24 * blurStep(17.5f), 52.5f);  // the bloom's reach in texels
}

TEST(Blur, BelowHalfATexelIsACopy) {
    const Buf src = ramp(9, 5);
    Buf dst;
    for (const bool horizontal : {true, false}) {
        // chainSigma(2, 480) is 0.125, under the half texel. dst starts empty, so blur must also
        // give it the source's size.
        blur(src, dst, horizontal, chainSigma(2, 480));
        EXPECT_EQ(dst.w, src.w);
        EXPECT_EQ(dst.h, src.h);
        EXPECT_EQ(dst.px, src.px);
    }
}

TEST(Blur, KeepsAConstantImageAndSpreadsAnImpulseEvenly) {
    Buf flat;
    // At sigma 17.5 the vertical pass reaches 52.5 texels, more than the 36 rows, so every row
    // takes samples beyond an edge. The image stays constant only if those repeat the edge and the
    // weights sum to one.
    flat.reset(40, 36);
    for (std::size_t i = 0; i < flat.px.size(); ++i) flat.px[i] = i % 4 == 3 ? 1.0f : 0.3f;
    Buf dst;
    blur(flat, dst, false, 17.5f);
    for (float f : dst.px) EXPECT_TRUE(std::fabs(f - 0.3f) < 1e-6f || std::fabs(f - 1.0f) < 1e-6f);

    Buf spot;
    spot.reset(61, 3);
    // Column 30 is the middle of 0 to 60, so x mirrors to 60 - x. At sigma 4 the step is 1 and the
    // reach 24 texels, which keeps the spread within columns 6 to 54 and loses no mass at the
    // edges.
    spot.at(30, 1)[0] = 1.0f;
    blur(spot, dst, true, 4.0f);
    float mass = 0.0f;
    for (int x = 0; x < 61; ++x) {
        mass += dst.at(x, 1)[0];
        EXPECT_NEAR(dst.at(x, 1)[0], dst.at(60 - x, 1)[0], 1e-6f);
        EXPECT_EQ(dst.at(x, 0)[0], 0.0f);  // rows do not mix in a horizontal pass
    }
    EXPECT_NEAR(mass, 1.0f, 1e-5f);
    EXPECT_NEAR(dst.at(30, 1)[0], 1.0f / (4.0f * std::sqrt(2.0f * 3.14159265f)), 1e-4f);
    // Four texels are one sigma here, where a Gaussian has fallen to exp(-0.5), about 0.607 of its
    // peak.
    EXPECT_NEAR(dst.at(34, 1)[0] / dst.at(30, 1)[0], std::exp(-0.5f), 1e-4f);
}

}  // namespace
}  // namespace bwk
