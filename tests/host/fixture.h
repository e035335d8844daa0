// Shared pieces of the host tests: an in-process host around the linked
// effect, stored LUT records built byte by byte, and frame helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/image.h"
#include "host/effect.h"
#include "host/inproc/host.h"

namespace bwk::test {

using inproc::App;
using inproc::Frame;
using inproc::Host;
using inproc::HostTime;
using inproc::Layout;
using inproc::World;

// A host that has run global and parameter set-up.
struct EffectHost {
    explicit EffectHost(App app = App::afterEffects) : host(PluginDataEntryFunction2, EffectMain, app) { host.setUp(); }
    int at(int id) const { return host.indexOfId(id); }
    void set(int id, double v) { host.setValue(at(id), v); }
    Host host;
};

// A stored LUT record written field by field: magic, version, size, domain,
// a 128-byte name, then the table.
inline std::vector<unsigned char> lutRecord(std::int32_t size, const std::vector<float>& table, const char* name = "",
                                            const float dmin[3] = nullptr, const float dmax[3] = nullptr,
                                            std::uint32_t magic = 0x42574B4Cu) {
    static const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    std::vector<unsigned char> r(164 + 4 * table.size(), 0);
    const std::uint32_t version = 1;
    std::memcpy(&r[0], &magic, 4);
    std::memcpy(&r[4], &version, 4);
    std::memcpy(&r[8], &size, 4);
    std::memcpy(&r[12], dmin ? dmin : zero, 12);
    std::memcpy(&r[24], dmax ? dmax : one, 12);
    std::strncpy(reinterpret_cast<char*>(&r[36]), name, 127);
    if (!table.empty()) std::memcpy(&r[164], table.data(), 4 * table.size());
    return r;
}

// A size-point cube whose every entry is (r, g, b).
inline std::vector<float> constantTable(int size, float r, float g, float b) {
    std::vector<float> t;
    for (int i = 0; i < size * size * size; ++i) t.insert(t.end(), {r, g, b});
    return t;
}

// A cube that swaps red and blue and darkens a little: easy to see.
inline std::vector<float> swapTable(int size) {
    std::vector<float> t;
    for (int b = 0; b < size; ++b)
        for (int g = 0; g < size; ++g)
            for (int r = 0; r < size; ++r) {
                const float k = 1.0f / (size - 1);
                t.insert(t.end(), {0.9f * b * k, 0.9f * g * k, 0.9f * r * k});
            }
    return t;
}

inline Lut lutOf(int size, std::vector<float> table) {
    Lut l;
    l.size = size;
    l.data = std::move(table);
    return l;
}

// A frame with a smooth, varied picture: gradients in each channel, alpha 1.
inline Frame testFrame(int w, int h, float alpha = 1.0f) {
    Frame f = inproc::makeFrame(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = f.at(x, y);
            p[0] = (x + 0.5f) / w;
            p[1] = (y + 0.5f) / h;
            p[2] = 0.5f + 0.45f * ((x * 7 + y * 3) % 11 - 5) / 5.0f;
            p[3] = alpha;
        }
    return f;
}

// Between the host's top-first frames and the engine's bottom-first images.
inline Image toImage(const Frame& f) {
    Image img;
    img.w = f.w;
    img.h = f.h;
    img.px.resize(f.rgba.size());
    for (int y = 0; y < f.h; ++y)
        std::memcpy(&img.px[static_cast<std::size_t>(f.h - 1 - y) * f.w * 4], f.at(0, y), sizeof(float) * f.w * 4);
    return img;
}

inline Frame toFrame(const Image& img) {
    Frame f = inproc::makeFrame(img.w, img.h);
    for (int y = 0; y < img.h; ++y)
        std::memcpy(f.at(0, y), &img.px[static_cast<std::size_t>(img.h - 1 - y) * img.w * 4], sizeof(float) * img.w * 4);
    return f;
}

// A frame as a world of an integer layout would hold it, read back as floats.
inline Frame quantised(const Frame& f, Layout layout) {
    World w = inproc::makeWorld(layout, f.w, f.h);
    inproc::frameToWorld(f, w);
    return inproc::worldToFrame(w);
}

// Largest absolute difference between two frames of the same size.
inline float maxDiff(const Frame& a, const Frame& b) {
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.h, b.h);
    if (a.rgba.size() != b.rgba.size()) return 1e30f;
    float m = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        const float d = a.rgba[i] > b.rgba[i] ? a.rgba[i] - b.rgba[i] : b.rgba[i] - a.rgba[i];
        if (!(d <= m)) m = d;
    }
    return m;
}

inline bool sameBits(const Frame& a, const Frame& b) {
    return a.w == b.w && a.h == b.h && std::memcmp(a.rgba.data(), b.rgba.data(), sizeof(float) * a.rgba.size()) == 0;
}

}  // namespace bwk::test
