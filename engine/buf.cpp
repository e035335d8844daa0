#include "engine/buf.h"

#include <bit>
#include <cstring>

namespace bwk {

namespace {
std::atomic<unsigned> gThreadsOverride{0};
}  // namespace

unsigned hardwareThreads() {
    const unsigned pinned = gThreadsOverride.load(std::memory_order_relaxed);
    return pinned != 0 ? pinned : std::thread::hardware_concurrency();
}

void setHardwareThreadsForTesting(unsigned n) { gThreadsOverride.store(n, std::memory_order_relaxed); }

std::atomic<std::uint64_t>& workersStartedCounter() {
    static std::atomic<std::uint64_t> started{0};
    return started;
}

std::uint64_t workersStarted() { return workersStartedCounter().load(); }

int scrub(Image& img) {
    int replaced = 0;
    for (float& f : img.px) {
        // Not finite: the bits without the sign at or above those of +infinity.
        if ((std::bit_cast<std::uint32_t>(f) & 0x7fffffffu) >= 0x7f800000u) {
            f = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

void blur(const Buf& src, Buf& dst, bool horizontal, float sigma) {
    dst.reset(src.w, src.h);
    if (sigma < 0.5f) {
        dst.px = src.px;
        return;
    }
    constexpr int kTaps = 49;  // i = -24 ... 24
    const float st = std::max(3.0f * sigma / 24.0f, 1.0f);
    float offset[kTaps];
    float weight[kTaps];
    float total = 0.0f;
    for (int t = 0; t < kTaps; ++t) {
        const float x = static_cast<float>(t - 24) * st;
        offset[t] = x;
        weight[t] = std::exp(-0.5f * x * x / (sigma * sigma));
        total += weight[t];
    }
    const float du = horizontal ? 1.0f / static_cast<float>(src.w) : 0.0f;
    const float dv = horizontal ? 0.0f : 1.0f / static_cast<float>(src.h);
    const float fw = static_cast<float>(src.w);
    const float fh = static_cast<float>(src.h);
    parallelRows(src.h, [&](int y) {
        const float v = (static_cast<float>(y) + 0.5f) / fh;
        for (int x = 0; x < src.w; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / fw;
            float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            float s[4];
            for (int t = 0; t < kTaps; ++t) {
                src.sample(u + offset[t] * du, v + offset[t] * dv, s);
                for (int c = 0; c < 4; ++c) sum[c] += weight[t] * s[c];
            }
            float* o = dst.at(x, y);
            for (int c = 0; c < 4; ++c) o[c] = sum[c] / total;
        }
    });
}

}  // namespace bwk
