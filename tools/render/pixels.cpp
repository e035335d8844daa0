/*
 * Converts frames row by row between raw pipe buffers, float pictures and host worlds, in both
 * directions. The 16-bit pipe paths look integer world values up in shared tables, built once from
 * the host's own row functions; float worlds are computed directly. Planar float frames are only
 * reordered for prFloat worlds, and pass through a per-thread RGBA row for the other layouts. Rows
 * are handed to parallelRows, and each one writes only its own part of the destination, so the
 * workers need no locks. The destination must have its full size before the rows start.
 */
#include "tools/render/pixels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/buf.h"

namespace bwk::cli {

namespace {

using inproc::Layout;
using inproc::World;

// A float on the 16-bit pipe: clamped to 0..1 (NaN to 0), scaled, rounded
// half away from zero (exact in double for every value in range).
inline std::uint16_t pipe16(float v) {
    // NaN fails the first comparison and so lands on 0, which keeps the cast below defined. At the
    // top, 1.0 gives 65535.5, which truncates to 65535 and still fits; 0.5 gives 32767.5 and
    // becomes 32768.
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<std::uint16_t>(static_cast<double>(v * 65535.0f) + 0.5);
}

// The division's rounding error is far below half a step, so pipe16 brings every value back to the
// same integer.
inline float fromPipe16(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }

// Byte offsets of R, G, B, A inside a world pixel, in channel units.
std::array<int, 4> channelsAt(Layout l) {
    // Indexed by R, G, B, A, the result gives the slot in the world pixel. Here alpha comes first,
    // so red goes to slot 1 and alpha to slot 0; the layouts below are stored B, G, R, A.
    if (l == Layout::ae8 || l == Layout::ae16) return {1, 2, 3, 0};
    return {2, 1, 0, 3};
}

// Integer conversions as tables, each entry made by the host's own row
// conversions, so that a table lookup is that conversion bit for bit.
struct Tables {
    // The tables indexed by 16-bit values hold 65536 entries and from8 holds 256, so no input can
    // fall outside and lookups need no range check.
    std::vector<std::uint8_t> pipeTo8;      // 16-bit pipe value -> 8-bit world value
    std::vector<std::uint16_t> pipeTo16;    // 16-bit pipe value -> After Effects 16-bit value
    std::vector<std::uint16_t> from8;       // 8-bit world value -> 16-bit pipe value
    std::vector<std::uint16_t> from16;      // After Effects 16-bit value (any) -> 16-bit pipe value

    // Feeds the host a row with one grey pixel per possible value, then reads one channel of each
    // pixel as the table entry. That single table then serves all four channels.
    Tables() {
        constexpr int kAll = 65536;
        std::vector<float> rgba(static_cast<std::size_t>(kAll) * 4);
        for (int v = 0; v < kAll; ++v)
            for (int c = 0; c < 4; ++c) rgba[static_cast<std::size_t>(v) * 4 + c] = fromPipe16(static_cast<std::uint16_t>(v));
        std::vector<unsigned char> row8(static_cast<std::size_t>(kAll) * 4), row16(static_cast<std::size_t>(kAll) * 8);
        inproc::rowToWorld(rgba.data(), kAll, Layout::ae8, row8.data());
        inproc::rowToWorld(rgba.data(), kAll, Layout::ae16, row16.data());
        pipeTo8.resize(kAll);
        pipeTo16.resize(kAll);
        for (int v = 0; v < kAll; ++v) {
            // Byte 1 of an ae8 pixel is red, as in channelsAt; for ae16 below, red starts at byte
            // 2 of the 8-byte pixel.
            pipeTo8[static_cast<std::size_t>(v)] = row8[static_cast<std::size_t>(v) * 4 + 1];
            std::memcpy(&pipeTo16[static_cast<std::size_t>(v)], &row16[static_cast<std::size_t>(v) * 8 + 2], 2);
        }
        // Back: every world value through the host's conversion to floats, then onto the pipe.
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c) row8[static_cast<std::size_t>(v) * 4 + c] = static_cast<unsigned char>(v);
        // The row buffers are reused for the way back; 256 pixels fill only their start, and the
        // loop below reads no further.
        inproc::rowFromWorld(row8.data(), 256, Layout::ae8, rgba.data());
        from8.resize(256);
        for (int v = 0; v < 256; ++v) from8[static_cast<std::size_t>(v)] = pipe16(rgba[static_cast<std::size_t>(v) * 4]);
        for (int v = 0; v < kAll; ++v)
            for (int c = 0; c < 4; ++c) {
                const auto u = static_cast<std::uint16_t>(v);
                std::memcpy(&row16[static_cast<std::size_t>(v) * 8 + c * 2], &u, 2);
            }
        inproc::rowFromWorld(row16.data(), kAll, Layout::ae16, rgba.data());
        from16.resize(kAll);
        for (int v = 0; v < kAll; ++v) from16[static_cast<std::size_t>(v)] = pipe16(rgba[static_cast<std::size_t>(v) * 4]);
    }
};

const Tables& tables() {
    // Built on the first call, and the language makes that safe between threads. The converters
    // fetch it before starting their rows, so workers share a finished, read-only object.
    static const Tables t;
    return t;
}

// The float RGBA row a conversion without its own path goes through.
std::vector<float>& scratchRow(int w) {
    // One buffer per thread, so parallel rows never share it. It keeps old contents between calls:
    // a caller must fill all w * 4 floats, and the next call on the same thread reuses it.
    thread_local std::vector<float> row;
    row.resize(static_cast<std::size_t>(w) * 4);
    return row;
}

}  // namespace

void pipeToWorld(const unsigned char* pipe, PipeFormat f, World& world) {
    const int w = world.width, h = world.height;
    const Layout l = world.layout;
    const std::array<int, 4> at = channelsAt(l);
    const Tables& t = tables();
    // Widened before multiplying, so large frames don't overflow int. At 1920 x 1080 a plane is
    // 8294400 bytes.
    const std::size_t plane = static_cast<std::size_t>(w) * h * 4;  // bytes of one float plane
    parallelRows(h, [&](int y) {
        unsigned char* row = world.row(y);
        if (f == PipeFormat::rgba64) {
            // Pipe rows are packed without padding, 8 bytes a pixel, while a world's rows are
            // found through row().
            const unsigned char* src = pipe + static_cast<std::size_t>(y) * w * 8;
            thread_local std::vector<std::uint16_t> in;
            in.resize(static_cast<std::size_t>(w) * 4);
            // Copied into a 16-bit buffer first, because the byte pointer promises no alignment
            // for 16-bit reads.
            std::memcpy(in.data(), src, in.size() * 2);
            if (l == Layout::ae8 || l == Layout::pr8) {
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) row[x * 4 + at[c]] = t.pipeTo8[in[static_cast<std::size_t>(x) * 4 + c]];
            } else if (l == Layout::ae16) {
                auto* out = reinterpret_cast<std::uint16_t*>(row);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) out[x * 4 + at[c]] = t.pipeTo16[in[static_cast<std::size_t>(x) * 4 + c]];
            } else {
                auto* out = reinterpret_cast<float*>(row);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) out[x * 4 + at[c]] = fromPipe16(in[static_cast<std::size_t>(x) * 4 + c]);
            }
            return;
        }
        // Planes G, B, R, A.
        const std::size_t off = static_cast<std::size_t>(y) * w * 4;
        const float* g = reinterpret_cast<const float*>(pipe + off);
        const float* b = reinterpret_cast<const float*>(pipe + plane + off);
        const float* r = reinterpret_cast<const float*>(pipe + 2 * plane + off);
        const float* a = reinterpret_cast<const float*>(pipe + 3 * plane + off);
        // Plain copies in B, G, R, A order, so values outside 0..1 pass unchanged.
        if (l == Layout::prFloat) {
            auto* out = reinterpret_cast<float*>(row);
            for (int x = 0; x < w; ++x) {
                out[x * 4 + 0] = b[x];
                out[x * 4 + 1] = g[x];
                out[x * 4 + 2] = r[x];
                out[x * 4 + 3] = a[x];
            }
            return;
        }
        std::vector<float>& rgba = scratchRow(w);
        for (int x = 0; x < w; ++x) {
            rgba[static_cast<std::size_t>(x) * 4 + 0] = r[x];
            rgba[static_cast<std::size_t>(x) * 4 + 1] = g[x];
            rgba[static_cast<std::size_t>(x) * 4 + 2] = b[x];
            rgba[static_cast<std::size_t>(x) * 4 + 3] = a[x];
        }
        inproc::rowToWorld(rgba.data(), w, l, row);
    });
}

void worldToPipe(const World& world, PipeFormat f, unsigned char* pipe) {
    const int w = world.width, h = world.height;
    const Layout l = world.layout;
    const std::array<int, 4> at = channelsAt(l);
    const Tables& t = tables();
    const std::size_t plane = static_cast<std::size_t>(w) * h * 4;
    parallelRows(h, [&](int y) {
        const unsigned char* row = world.row(y);
        if (f == PipeFormat::rgba64) {
            thread_local std::vector<std::uint16_t> out;
            out.resize(static_cast<std::size_t>(w) * 4);
            if (l == Layout::ae8 || l == Layout::pr8) {
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = t.from8[row[x * 4 + at[c]]];
            } else if (l == Layout::ae16) {
                const auto* in = reinterpret_cast<const std::uint16_t*>(row);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = t.from16[in[x * 4 + at[c]]];
            } else {
                // Floats have no table: pipe16 clamps here, so anything above 1 arrives as 65535.
                const auto* in = reinterpret_cast<const float*>(row);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = pipe16(in[x * 4 + at[c]]);
            }
            std::memcpy(pipe + static_cast<std::size_t>(y) * w * 8, out.data(), out.size() * 2);
            return;
        }
        const std::size_t off = static_cast<std::size_t>(y) * w * 4;
        // The planes are written in place as floats, so `pipe` must be aligned for float; the
        // offsets are multiples of 4 and keep that alignment.
        float* g = reinterpret_cast<float*>(pipe + off);
        float* b = reinterpret_cast<float*>(pipe + plane + off);
        float* r = reinterpret_cast<float*>(pipe + 2 * plane + off);
        float* a = reinterpret_cast<float*>(pipe + 3 * plane + off);
        if (l == Layout::prFloat) {
            const auto* in = reinterpret_cast<const float*>(row);
            for (int x = 0; x < w; ++x) {
                b[x] = in[x * 4 + 0];
                g[x] = in[x * 4 + 1];
                r[x] = in[x * 4 + 2];
                a[x] = in[x * 4 + 3];
            }
            return;
        }
        std::vector<float>& tmp = scratchRow(w);
        inproc::rowFromWorld(row, w, l, tmp.data());
        const float* rgba = tmp.data();
        for (int x = 0; x < w; ++x) {
            r[x] = rgba[x * 4 + 0];
            g[x] = rgba[x * 4 + 1];
            b[x] = rgba[x * 4 + 2];
            a[x] = rgba[x * 4 + 3];
        }
    });
}

void pictureToWorld(const Picture& pic, World& world) {
    // If the sizes differ, only the common top left part is converted and the rest of the world
    // keeps what it held.
    const int w = std::min(pic.w, world.width), h = std::min(pic.h, world.height);
    parallelRows(h, [&](int y) { inproc::rowToWorld(pic.row(y), w, world.layout, world.row(y)); });
}

void worldToPicture(const World& world, Picture& pic) {
    pic.w = world.width;
    pic.h = world.height;
    // Must come before the parallel rows, which write into this storage; resizing during them
    // would move it.
    pic.px.resize(static_cast<std::size_t>(pic.w) * pic.h * 4);
    parallelRows(world.height, [&](int y) { inproc::rowFromWorld(world.row(y), world.width, world.layout, pic.row(y)); });
}

}  // namespace bwk::cli
