// Host time of a frame or of a still, as current_time / time_scale: what
// render and the bench give the effect, so that both show the same grain.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "tools/media/picture.h"

namespace bwk::cli {

// Frame `number` of a clip or sequence at `rate`: number / rate.
inline void frameTime(long number, const Rate& rate, std::int32_t& value, std::uint32_t& scale) {
    long long v = 0;
    const bool overflow = __builtin_mul_overflow(static_cast<long long>(number), static_cast<long long>(rate.den), &v);
    if (overflow || v > INT32_MAX || v < INT32_MIN || rate.num <= 0 || rate.num > static_cast<std::int64_t>(UINT32_MAX))
        throw Failure("frame " + std::to_string(number) + " at " + rateText(rate) +
                      " frames a second is beyond the host's clock");
    value = static_cast<std::int32_t>(v);
    scale = static_cast<std::uint32_t>(rate.num);
}

// A still at `t` seconds.
inline void stillTime(double t, std::int32_t& value, std::uint32_t& scale) {
    scale = t * 1e6 < 2.0e9 ? 1000000u : 1000u;
    value = static_cast<std::int32_t>(std::llround(t * scale));
}

}  // namespace bwk::cli
