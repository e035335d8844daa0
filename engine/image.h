// Frames and LUTs exchanged between the host adapter and both renderers.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace bwk {

// An allocator whose elements start out unwritten: a frame or buffer that
// is about to be overwritten completely is then first touched by the
// workers writing it, not zero-filled on the calling thread beforehand (at
// 4K a frame is 133 MB: zeroing it and faulting its pages in on one thread
// took longer than converting it on every core).
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// RGBA float values of a frame; growing leaves the new ones unset.
using FrameValues = std::vector<float, Uninitialised<float>>;

// RGBA floats, row-major, row 0 at the bottom of the picture, display-referred.
struct Image {
    std::int32_t w = 0;
    std::int32_t h = 0;
    FrameValues px;  // w * h * 4
};

// A parsed LUT, always a 3D grid. size < 2 means no usable LUT.
// Triple (r, g, b) starts at 3 * ((b * size + g) * size + r): red runs fastest.
struct Lut {
    std::int32_t size = 0;
    std::vector<float> data;  // 3 * size^3
    float domainMin[3] = {0.0f, 0.0f, 0.0f};
    float domainMax[3] = {1.0f, 1.0f, 1.0f};
};

inline bool usable(const Lut* lut) { return lut != nullptr && lut->size >= 2; }

// The value itself when finite, else +0 (infinities and NaN alike).
inline float finiteOrZero(float v) {
    // Not finite: the bits without the sign at or above those of +infinity.
    return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) >= 0x7f800000u ? 0.0f : v;
}

// Replaces every non-finite value (alpha included) by +0 and returns how many.
int scrub(Image& img);

}  // namespace bwk
