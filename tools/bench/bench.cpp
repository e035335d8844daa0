// brasswick bench: the HTTP server behind the look editor page.
//
// The page holds the look; every preview request carries it as a look
// document, which goes into the effect through "Paste from bench" exactly as
// a pasted document would, and the frame is rendered through the effect as
// render does. The only state kept between requests is the LUT the effect
// stores and the footage in memory.
#include "tools/bench/bench.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/json.h"
#include "engine/looks.h"
#include "host/inproc/host.h"
#include "tools/bench/bench_http.h"
#include "tools/pictures/chart.h"
#include "tools/media/clip.h"
#include "tools/colour/colour.h"
#include "tools/render/effect_host.h"
#include "tools/render/host_time.h"
#include "tools/media/media.h"

namespace bwk::cli {

namespace web {
extern const char* const kIndexHtml;
extern const char* const kBenchJs;
extern const char* const kBenchCss;
}  // namespace web

namespace {

// Request bodies: the largest .cube files (65 points) are about 8 MiB of text.
constexpr std::size_t kMaxUpload = 32u << 20;
// A look document with every member is about 2 KiB.
constexpr std::size_t kMaxDocument = 64u << 10;
// Footage kept in memory for the time scrubber: at most a quarter of the
// machine's memory, within these bounds.
constexpr std::size_t kMinFrameBudget = std::size_t{1} << 30;
constexpr std::size_t kMaxFrameBudget = std::size_t{16} << 30;
// The page's icon: a film frame with its sprocket holes.
constexpr const char* kFavicon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><rect width=\"16\" height=\"16\" rx=\"2\" "
    "fill=\"#b5893c\"/><rect x=\"3\" y=\"4\" width=\"10\" height=\"8\" fill=\"#1d1d1f\"/>"
    "<path d=\"M1 2h1v1H1zM1 6h1v1H1zM1 10h1v1H1zM1 14h1v-1H1zM14 2h1v1h-1zM14 6h1v1h-1zM14 10h1v1h-1zM14 13h1v1h-1z\" "
    "fill=\"#1d1d1f\"/></svg>";
constexpr double kStillSeconds = 10.0;                    // scrubber length for a still


std::string jsonNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);  // the table's floats, as written there
    return buf;
}

// A query parameter as a finite number within [lo, hi]; `def` when absent.
double queryNumber(const http::Request& req, const char* name, double def, double lo, double hi) {
    if (!req.has(name)) return def;
    const std::string text = req.param(name);
    double v = 0.0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
        throw Failure(std::string("the parameter ") + name + " is not a number");
    return std::clamp(v, lo, hi);
}

// A frame of footage as the bench keeps it between previews: a still as its
// floats; a clip's or sequence's frames compact, 8-bit samples for 8-bit
// sources and half floats for deeper ones, without the alpha when it is
// opaque. Unpacked into floats when a preview asks for the frame.
struct StoredFrame {
    enum class Form { f32, u8, f16 };
    Form form = Form::f32;
    int w = 0, h = 0;
    int stored = 4;           // samples a pixel in `bytes`: 3 or 4
    int channels = 4;         // the picture's own channels (3 or 4)
    Depth depth = Depth::u8;  // the picture's own depth
    std::vector<unsigned char> bytes;
    Picture pic;  // Form::f32 only

    std::size_t size() const { return form == Form::f32 ? pic.px.size() * sizeof(float) : bytes.size(); }
};

const char* formName(StoredFrame::Form f) {
    switch (f) {
        case StoredFrame::Form::u8: return "8-bit";
        case StoredFrame::Form::f16: return "half float";
        case StoredFrame::Form::f32: break;
    }
    return "float";
}

// Runs band(y0, y1) over rows [0, h) in a few bands on their own threads.
template <class Band>
void inBands(int h, const Band& band) {
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(band, h * t / threads, h * (t + 1) / threads);
    band(0, h / threads);
    for (std::thread& t : pool) t.join();
}

// The float of an 8-bit sample: the value an 8-bit file's reader gives.
const std::array<float, 256>& byteFloats() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(b) / 255.0f;
        return t;
    }();
    return table;
}

StoredFrame storeFrame(Picture&& p, bool compact) {
    StoredFrame f;
    f.w = p.w;
    f.h = p.h;
    f.channels = p.channels;
    f.depth = p.depth;
    if (!compact) {
        f.form = StoredFrame::Form::f32;
        f.pic = std::move(p);
        return f;
    }
    f.form = p.depth == Depth::u8 ? StoredFrame::Form::u8 : StoredFrame::Form::f16;
    bool opaque = true;
    for (std::size_t i = 3; i < p.px.size() && opaque; i += 4) opaque = p.px[i] == 1.0f;
    f.stored = opaque ? 3 : 4;
    const std::size_t n = static_cast<std::size_t>(p.w) * p.h;
    const std::size_t sample = f.form == StoredFrame::Form::u8 ? 1 : 2;
    f.bytes.resize(n * f.stored * sample);
    inBands(p.h, [&](int y0, int y1) {
        for (std::size_t i = static_cast<std::size_t>(y0) * p.w, end = static_cast<std::size_t>(y1) * p.w; i < end; ++i)
            for (int c = 0; c < f.stored; ++c) {
                const float v = p.px[i * 4 + c];
                const std::size_t at = i * f.stored + c;
                if (f.form == StoredFrame::Form::u8) {
                    f.bytes[at] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
                } else {
                    const _Float16 half = static_cast<_Float16>(v);
                    std::memcpy(&f.bytes[at * 2], &half, 2);
                }
            }
    });
    return f;
}

// The frame as the effect's host reads it: RGBA floats.
Picture unpackFrame(const StoredFrame& f) {
    if (f.form == StoredFrame::Form::f32) return f.pic;
    Picture p;
    p.resize(f.w, f.h);
    p.channels = f.channels;
    p.depth = f.depth;
    const std::array<float, 256>& floats = byteFloats();
    inBands(f.h, [&](int y0, int y1) {
        for (std::size_t i = static_cast<std::size_t>(y0) * f.w, end = static_cast<std::size_t>(y1) * f.w; i < end; ++i) {
            float* d = &p.px[i * 4];
            d[3] = 1.0f;
            for (int c = 0; c < f.stored; ++c) {
                const std::size_t at = i * f.stored + c;
                if (f.form == StoredFrame::Form::u8) {
                    d[c] = floats[f.bytes[at]];
                } else {
                    _Float16 half;
                    std::memcpy(&half, &f.bytes[at * 2], 2);
                    d[c] = static_cast<float>(half);
                }
            }
        }
    });
    return p;
}

// The memory the bench keeps footage in: a quarter of the machine's.
std::size_t frameBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const std::size_t total = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                                                        : kMinFrameBudget * 4;
    return std::clamp(total / 4, kMinFrameBudget, kMaxFrameBudget);
}

// The footage the bench shows: a still, or the frames of a sequence or a
// clip that fit in the memory it keeps (the first ones).
struct Footage {
    std::vector<StoredFrame> frames;
    Rate rate;
    bool still = true;
    std::string name;
    long total = 1;          // frames in the sequence or the clip (-1: not known)
    std::size_t bytes = 0;   // what the frames held take
    std::size_t budget = 0;  // what they may take
};

Footage loadFootage(const Options& o) {
    Footage f;
    f.budget = frameBudget();
    if (o.paths.empty()) {
        f.name = "test chart";
        Picture chart = makeChart(960, 540);
        chart.depth = Depth::u8;
        chart.channels = 3;
        f.frames.push_back(storeFrame(std::move(chart), false));
        return f;
    }
    const std::string& path = o.paths[0];
    f.name = baseName(path);
    // False once the frame would not fit: the frames before it are held.
    auto keep = [&](Picture&& p) {
        StoredFrame s = storeFrame(std::move(p), true);
        if (f.bytes + s.size() > f.budget) return false;
        f.bytes += s.size();
        f.frames.push_back(std::move(s));
        return true;
    };
    Pattern pattern;
    if (parsePattern(path, pattern)) {
        f.still = false;
        f.rate = o.fps.value_or(Rate{24, 1});
        const std::vector<long> numbers = listFrames(pattern);
        f.total = static_cast<long>(numbers.size());
        for (long n : numbers) {
            Picture p = readStill(frameName(pattern, n));
            if (!f.frames.empty() && (p.w != f.frames[0].w || p.h != f.frames[0].h)) break;
            if (!keep(std::move(p))) break;
        }
        if (f.frames.empty()) throw Failure("can't read " + path + ": no frames found");
        return f;
    }
    if (isStillName(path)) {
        f.frames.push_back(storeFrame(readStill(path), false));
        return f;
    }
    const ClipInfo info = probeClip(path);
    f.still = false;
    f.rate = o.fps.value_or(info.rate);
    f.total = info.frames;
    ClipReader reader(path, info);
    Picture p;
    bool whole = true;
    while (reader.next(p)) {
        if (!keep(std::move(p))) {
            whole = false;
            break;
        }
        p = Picture();
    }
    reader.close();
    if (f.frames.empty()) throw Failure("can't read " + path + ": no frames");
    if (whole) f.total = static_cast<long>(f.frames.size());
    return f;
}

// One line on what the footage held is of the whole, when it is not all of it.
std::string heldNote(const Footage& f) {
    const long held = static_cast<long>(f.frames.size());
    if (f.still || held == f.total) return std::string();
    char gib[64];
    std::snprintf(gib, sizeof gib, "%.1f GiB", static_cast<double>(f.budget) / 1073741824.0);
    const double rate = f.rate.value();
    char secs[64];
    std::snprintf(secs, sizeof secs, "%.1f s", static_cast<double>(held) / rate);
    std::string of = f.total > 0 ? " of " + std::to_string(f.total) : "";
    return "holding the first " + std::to_string(held) + of + " frames (" + secs + "), " + formName(f.frames[0].form) +
           ": the bench keeps footage in " + gib + " of memory";
}

// A float sample as an 8-bit value, rounded the way render writes an 8-bit
// still (half away from zero, then clamped).
inline unsigned char toByte(float v) {
    float s = v * 255.0f;
    s += s < 0.0f ? -0.5f : 0.5f;
    return static_cast<unsigned char>(std::clamp(s, 0.0f, 255.0f));
}

// A picture as opaque RGBA bytes, the form the page puts on its canvas.
std::string rgbaBytes(const Picture& pic) {
    std::string out(static_cast<std::size_t>(pic.w) * pic.h * 4, '\0');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    const float* p = pic.px.data();
    for (std::size_t i = 0, n = out.size(); i < n; i += 4) {
        d[i] = toByte(p[i]);
        d[i + 1] = toByte(p[i + 1]);
        d[i + 2] = toByte(p[i + 2]);
        d[i + 3] = 255;
    }
    return out;
}

// A rectangle of a frame in pixels, top row first.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// An output world, or the rectangle `r` of it, as opaque RGBA bytes, the
// same values rgbaBytes gives for the picture render would make of it. 8-bit
// After Effects worlds (A, R, G, B) are moved byte for byte; other layouts go
// through the host's floats, a row at a time.
std::string rgbaBytes(const inproc::World& w, Rect r) {
    std::string out(static_cast<std::size_t>(r.w) * r.h * 4, '\0');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    const int bpp = inproc::bytesPerPixel(w.layout);
    std::vector<float> floats(w.layout == inproc::Layout::ae8 ? 0 : static_cast<std::size_t>(r.w) * 4);
    for (int y = 0; y < r.h; ++y) {
        const unsigned char* s = w.row(r.y + y) + static_cast<std::size_t>(r.x) * bpp;
        unsigned char* o = d + static_cast<std::size_t>(y) * r.w * 4;
        if (w.layout == inproc::Layout::ae8) {
            for (int x = 0; x < r.w; ++x, s += 4, o += 4) {
                o[0] = s[1];
                o[1] = s[2];
                o[2] = s[3];
                o[3] = 255;
            }
            continue;
        }
        inproc::rowFromWorld(s, r.w, w.layout, floats.data());
        for (int x = 0; x < r.w; ++x, o += 4) {
            o[0] = toByte(floats[x * 4]);
            o[1] = toByte(floats[x * 4 + 1]);
            o[2] = toByte(floats[x * 4 + 2]);
            o[3] = 255;
        }
    }
    return out;
}

std::string rgbaBytes(const inproc::World& w) { return rgbaBytes(w, Rect{0, 0, w.width, w.height}); }

// The "region" parameter, X,Y,W,H in pixels of a w x h frame, cut to the
// frame; the whole frame when absent.
Rect queryRegion(const http::Request& req, int w, int h) {
    if (!req.has("region")) return Rect{0, 0, w, h};
    const std::string text = req.param("region");
    long v[4] = {0, 0, 0, 0};
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    for (int k = 0; k < 4; ++k) {
        if (k && (p == end || *p++ != ',')) throw Failure("the parameter region is not X,Y,W,H");
        auto [next, ec] = std::from_chars(p, end, v[k]);
        if (ec != std::errc() || v[k] < 0 || v[k] > 1000000) throw Failure("the parameter region is not X,Y,W,H");
        p = next;
    }
    if (p != end) throw Failure("the parameter region is not X,Y,W,H");
    Rect r;
    r.x = static_cast<int>(std::min<long>(v[0], w));
    r.y = static_cast<int>(std::min<long>(v[1], h));
    r.w = static_cast<int>(std::min<long>(v[2], w - r.x));
    r.h = static_cast<int>(std::min<long>(v[3], h - r.y));
    if (r.w <= 0 || r.h <= 0) throw Failure("the region lies outside the frame");
    return r;
}

// The source pixels [a, b) that output pixel i covers when a line `size`
// long is scaled by 1 / `scale` (at least one pixel, never past the end).
inline std::pair<int, int> footprint(int i, double scale, int size) {
    const int a = static_cast<int>(i * scale);
    return {a, std::max(a + 1, std::min(size, static_cast<int>((i + 1) * scale)))};
}

// The height of a w-wide picture scaled from fullW x fullH.
int scaledHeight(int fullW, int fullH, int w) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(fullH) * w / fullW)));
}

// The 8-bit After Effects world (A, R, G, B) of `full` scaled to w x h, each
// pixel the average of the source pixels its footprint covers, in bands of
// rows on a few threads: drafts and playback change frames often, and this is
// all their source costs. Rounded as the host rounds floats into bytes.
inproc::World draftWorld(const Picture& full, int w, int h) {
    inproc::World world = inproc::makeWorld(inproc::Layout::ae8, w, h);
    const double sx = static_cast<double>(full.w) / w, sy = static_cast<double>(full.h) / h;
    inBands(h, [&](int y0, int y1) {
        std::vector<double> acc(4);
        for (int y = y0; y < y1; ++y) {
            const auto [ya, yb] = footprint(y, sy, full.h);
            unsigned char* row = world.row(y);
            for (int x = 0; x < w; ++x) {
                const auto [xa, xb] = footprint(x, sx, full.w);
                std::fill(acc.begin(), acc.end(), 0.0);
                for (int v = ya; v < yb; ++v) {
                    const float* p = full.row(v) + static_cast<std::size_t>(xa) * 4;
                    for (int u = xa; u < xb; ++u, p += 4)
                        for (int c = 0; c < 4; ++c) acc[c] += std::clamp(p[c], 0.0f, 1.0f);
                }
                const double n = static_cast<double>((yb - ya) * (xb - xa));
                const auto byte = [&](int c) { return static_cast<unsigned char>(acc[c] / n * 255.0 + 0.5); };
                row[x * 4 + 0] = byte(3);
                row[x * 4 + 1] = byte(0);
                row[x * 4 + 2] = byte(1);
                row[x * 4 + 3] = byte(2);
            }
        }
    });
    return world;
}

// Opaque RGBA bytes of a w x h picture of 8-bit pixels reduced to sw x sh,
// each pixel the mean of the bytes its footprint covers, rounded half up: a
// full frame as it is shown at the size the page gives it, without the other
// bytes travelling. rows(v) is row v, four bytes a pixel, red at `red` and
// green and blue after it (RGBA bytes, or an 8-bit world's A, R, G, B).
template <class Rows>
std::string reducedRgba(const Rows& rows, int red, int w, int h, int sw, int sh) {
    std::string out(static_cast<std::size_t>(sw) * sh * 4, '\0');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    const double sx = static_cast<double>(w) / sw, sy = static_cast<double>(h) / sh;
    inBands(sh, [&](int y0, int y1) {
        std::vector<std::uint32_t> column(static_cast<std::size_t>(w) * 3);  // a band of source rows, summed
        for (int y = y0; y < y1; ++y) {
            const auto [ya, yb] = footprint(y, sy, h);
            std::fill(column.begin(), column.end(), 0u);
            for (int v = ya; v < yb; ++v) {
                const unsigned char* p = rows(v) + red;
                for (int u = 0; u < w; ++u, p += 4) {
                    column[u * 3] += p[0];
                    column[u * 3 + 1] += p[1];
                    column[u * 3 + 2] += p[2];
                }
            }
            unsigned char* o = d + static_cast<std::size_t>(y) * sw * 4;
            for (int x = 0; x < sw; ++x, o += 4) {
                const auto [xa, xb] = footprint(x, sx, w);
                std::uint32_t acc[3] = {0, 0, 0};
                for (int u = xa; u < xb; ++u)
                    for (int c = 0; c < 3; ++c) acc[c] += column[u * 3 + c];
                const std::uint32_t n = static_cast<std::uint32_t>((yb - ya) * (xb - xa));
                for (int c = 0; c < 3; ++c) o[c] = static_cast<unsigned char>((2 * acc[c] + n) / (2 * n));
                o[3] = 255;
            }
        }
    });
    return out;
}

std::string reducedRgba(const std::string& rgba, int w, int h, int sw, int sh) {
    const auto* s = reinterpret_cast<const unsigned char*>(rgba.data());
    return reducedRgba([&](int v) { return s + static_cast<std::size_t>(v) * w * 4; }, 0, w, h, sw, sh);
}

// An output world reduced likewise, straight from an 8-bit world's rows.
std::string reducedRgba(const inproc::World& world, int sw, int sh) {
    if (world.layout != inproc::Layout::ae8) return reducedRgba(rgbaBytes(world), world.width, world.height, sw, sh);
    return reducedRgba([&](int v) { return world.row(v); }, 1, world.width, world.height, sw, sh);
}


// A scope of a rendered frame: counts of pixels, w x h cells, the first row
// the top of the scope, as the page draws it (little-endian 32-bit each).
//   waveform   256 columns (or the frame's width when smaller) x 256 levels
//              of luma, the brightest row on top
//   parade     the same for red, green and blue side by side (3w x 256)
//   vectorscope 256 x 256 of Cb across and Cr up, the centre neutral
//   histogram  256 values x 4 rows: red, green, blue and luma
// Luma is Rec. 709's, from the 8-bit values the frame is shown with:
// Y = (2126 R + 7152 G + 722 B) / 10000, rounded; Cb = (B - Y) / 1.8556 and
// Cr = (R - Y) / 1.5748 over 255, in 256 cells from -0.5 to 0.5.
struct Scope {
    int w = 0, h = 0;
    std::vector<std::uint32_t> counts;
};

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Where a pixel of 8-bit values goes in the vectorscope: (Cb cell, Cr cell).
inline std::pair<int, int> chromaCell(int r, int g, int b) {
    const std::int64_t y = 2126 * r + 7152 * g + 722 * b;  // luma x 10000
    const auto cell = [](std::int64_t d, std::int64_t k) {
        return static_cast<int>(std::clamp<std::int64_t>(128 + floorDiv(d * 256, k * 255), 0, 255));
    };
    return {cell(b * 10000 - y, 18556), cell(r * 10000 - y, 15748)};
}

template <class Rows>
Scope scopeOfRows(const Rows& rows, int red, int w, int h, const std::string& kind) {
    Scope s;
    const int cols = std::min(w, 256);
    enum { waveform, parade, vectorscope, histogram } k = waveform;
    if (kind == "waveform") {
        s.w = cols, s.h = 256;
    } else if (kind == "parade") {
        s.w = 3 * cols, s.h = 256, k = parade;
    } else if (kind == "vectorscope") {
        s.w = 256, s.h = 256, k = vectorscope;
    } else if (kind == "histogram") {
        s.w = 256, s.h = 4, k = histogram;
    } else {
        throw Failure("the scope is waveform, parade, vectorscope or histogram");
    }
    s.counts.assign(static_cast<std::size_t>(s.w) * s.h, 0u);
    std::mutex sum;
    inBands(h, [&](int y0, int y1) {
        std::vector<std::uint32_t> c(s.counts.size(), 0u);
        for (int y = y0; y < y1; ++y) {
            const unsigned char* p = rows(y) + red;
            for (int x = 0; x < w; ++x, p += 4) {
                const int r = p[0], g = p[1], b = p[2];
                const int col = static_cast<int>(static_cast<std::int64_t>(x) * cols / w);
                const int luma = (2126 * r + 7152 * g + 722 * b + 5000) / 10000;
                if (k == waveform) {
                    ++c[static_cast<std::size_t>(255 - luma) * s.w + col];
                } else if (k == parade) {
                    ++c[static_cast<std::size_t>(255 - r) * s.w + col];
                    ++c[static_cast<std::size_t>(255 - g) * s.w + cols + col];
                    ++c[static_cast<std::size_t>(255 - b) * s.w + 2 * cols + col];
                } else if (k == vectorscope) {
                    const auto [u, v] = chromaCell(r, g, b);
                    ++c[static_cast<std::size_t>(255 - v) * 256 + u];
                } else {
                    ++c[r];
                    ++c[256 + g];
                    ++c[512 + b];
                    ++c[768 + luma];
                }
            }
        }
        std::lock_guard<std::mutex> lock(sum);
        for (std::size_t i = 0; i < c.size(); ++i) s.counts[i] += c[i];
    });
    return s;
}

// The scope of the rectangle `r` of an output world, from its 8-bit values.
Scope scopeOf(const inproc::World& world, Rect r, const std::string& kind) {
    if (world.layout == inproc::Layout::ae8)
        return scopeOfRows([&](int v) { return world.row(r.y + v) + static_cast<std::size_t>(r.x) * 4; }, 1, r.w, r.h,
                           kind);
    const std::string rgba = rgbaBytes(world, r);
    const auto* d = reinterpret_cast<const unsigned char*>(rgba.data());
    return scopeOfRows([&](int v) { return d + static_cast<std::size_t>(v) * r.w * 4; }, 0, r.w, r.h, kind);
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A .cube file's bytes as a path the effect's own reader can open: an
// anonymous in-memory file, gone with the descriptor.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& bytes) {
        fd_ = ::memfd_create("bench-lut", MFD_CLOEXEC);
        if (fd_ < 0) throw Failure("can't hold the LUT in memory");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw Failure("can't hold the LUT in memory");
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    std::string name() const { return std::to_string(fd_); }

private:
    int fd_ = -1;
};

// A file name from the page, for messages only: its last component, printable
// bytes, at most 127 of them.
std::string displayName(const std::string& name) {
    std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    std::string out;
    for (const unsigned char c : base)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    if (out.size() > 127) out.resize(127);
    return out.empty() ? std::string("LUT") : out;
}

// The previews in the order the pages asked for them: each page (client)
// numbers its previews, and one that a newer preview of the same page
// overtook is not wanted any more.
class PreviewOrder {
public:
    void note(const std::string& client, double seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A few pages at a time; a page forgotten here only loses the dropping.
        if (latest_.size() >= 64 && latest_.find(client) == latest_.end()) latest_.clear();
        double& latest = latest_[client];
        latest = std::max(latest, seq);
    }
    bool overtaken(const std::string& client, double seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = latest_.find(client);
        return it != latest_.end() && seq < it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, double> latest_;  // newest preview asked for, by page
};

// What the footage says of its colour (the chart is display values).
ColourSource benchColourSource(const Options& o) {
    ColourSource c;
    if (o.paths.empty()) return c;
    Pattern pattern;
    if (parsePattern(o.paths[0], pattern)) {
        const std::vector<long> numbers = listFrames(pattern);
        if (!numbers.empty()) return colourSourceOf(frameName(pattern, numbers[0]));
    } else if (isStillName(o.paths[0])) {
        return colourSourceOf(o.paths[0]);
    }
    c.name = o.paths[0];
    return c;
}

// One frame of the footage at one width, as the effect reads it: the
// picture and its input world.
struct Source {
    std::size_t frame = SIZE_MAX;
    int width = 0;
    Picture pic;
    inproc::World world;
    std::string rgba;  // the picture as the page shows it, made when asked for
};

// The footage held in memory, its colour space, and the source frames made
// from it: one for the full frame and one for drafts, each kept while
// previews ask for the same frame at the same size. The caller holds the
// lock of the effect a source frame is for.
class FootageFrames {
public:
    explicit FootageFrames(const Options& o)
        : footage_(loadFootage(o)), options_(o), colourSource_(benchColourSource(o)), colour_(o, colourSource_) {}

    const Footage& footage() const { return footage_; }
    const ColourPipeline& colour() const { return colour_; }
    std::string heldNote() const { return bwk::cli::heldNote(footage_); }

    // Frame `n` of the footage (clamped to the frames held) and its host
    // time; a still's frames are only times, for the grain.
    std::size_t frameAt(long n, std::int32_t& value, std::uint32_t& scale) const {
        if (footage_.still) {
            stillTime(static_cast<double>(n) / footage_.rate.value(), value, scale);
            return 0;
        }
        n = std::clamp(n, 0L, static_cast<long>(footage_.frames.size()) - 1);
        frameTime(n, footage_.rate, value, scale);
        return static_cast<std::size_t>(n);
    }

    // The frame a request names: "frame" (its index), or "time" in seconds,
    // taken to the nearest frame (a time written with a few decimals lands
    // on its frame, never the one before).
    long requestedFrame(const http::Request& req) const {
        if (req.has("frame")) return static_cast<long>(queryNumber(req, "frame", 0.0, 0.0, 1e9));
        const double t = queryNumber(req, "time", 0.0, 0.0, 86400.0);
        return std::lround(t * footage_.rate.value());
    }

    // The colour pipeline of another input space (as --input-space), made
    // without holding a lock; takeColour puts it in place.
    ColourPipeline colourFor(const std::string& inputSpace) const {
        Options o = options_;
        o.inputSpace = inputSpace;
        o.quiet = true;
        return ColourPipeline(o, colourSource_);
    }
    // With the locks of both effects held.
    void takeColour(const ColourPipeline& chosen) {
        colour_ = chosen;
        full_.frame = draft_.frame = SIZE_MAX;  // every source frame is made again
    }

    // The source frame `k` at `width` pixels across (the full frame when it
    // is as wide). Every change to what the effect is given starts here.
    Source& source(std::size_t k, int width) {
        const StoredFrame& stored = footage_.frames[k];
        const bool whole = width >= stored.w;
        Source& s = whole ? full_ : draft_;
        if (whole) width = stored.w;
        if (s.frame == k && s.width == width) return s;
        s.frame = SIZE_MAX;
        s.rgba.clear();
        // A still is kept as its floats, read in place; compact frames are unpacked.
        Picture unpacked;
        if (stored.form != StoredFrame::Form::f32) unpacked = unpackFrame(stored);
        const Picture& full = stored.form == StoredFrame::Form::f32 ? stored.pic : unpacked;
        const inproc::Layout layout = EffectHost::worldLayout(std::nullopt, full.depth);
        // A chosen colour space: the frame (a draft after its resize) goes
        // through the colour pipeline, as render gives it to the effect.
        const bool managed = colour_.transformsInput();
        if (!whole && layout == inproc::Layout::ae8 && !managed) {
            const int h = scaledHeight(full.w, full.h, width);
            s.world = draftWorld(full, width, h);
            s.pic = Picture();  // the picture, for the split, only when asked for
            s.pic.w = width;
            s.pic.h = h;
        } else {
            if (whole) {
                s.pic = stored.form == StoredFrame::Form::f32 ? full : std::move(unpacked);
            } else {
                s.pic = resizePicture(full, width, scaledHeight(full.w, full.h, width));
                s.pic.depth = full.depth;
            }
            if (managed) colour_.toEffect(s.pic);
            inproc::Frame f;
            f.w = s.pic.w;
            f.h = s.pic.h;
            f.rgba.assign(s.pic.px.begin(), s.pic.px.end());
            s.world = inproc::makeWorld(layout, f.w, f.h);
            inproc::frameToWorld(f, s.world);
        }
        s.frame = k;
        s.width = width;
        return s;
    }

private:
    Footage footage_;
    Options options_;
    ColourSource colourSource_;
    ColourPipeline colour_;  // the source's colour space into the effect's display values
    Source full_, draft_;    // the last source frames asked for
};

// The parts of /api/info, each a JSON value.
std::string slidersJson(const std::vector<SliderInfo>& sliders) {
    std::string j = "[";
    bool first = true;
    for (const SliderInfo& s : sliders) {
        j += std::string(first ? "" : ",") + "{\"key\":" + jsonString(s.key) + ",\"name\":" + jsonString(s.name) +
             ",\"min\":" + jsonNumber(s.min) + ",\"max\":" + jsonNumber(s.max) +
             ",\"step\":" + jsonNumber(kSliders[s.index].step) + ",\"def\":" + jsonNumber(s.def) +
             ",\"precision\":" + std::to_string(s.precision) +
             ",\"section\":" + std::to_string(static_cast<int>(s.section)) + "}";
        first = false;
    }
    return j + "]";
}

std::string sectionsJson() {
    std::string j = "[";
    for (const SectionInfo& s : kSections)
        j += std::string(&s != kSections.data() ? "," : "") + "{\"id\":" +
             std::to_string(static_cast<int>(s.section)) + ",\"name\":" + jsonString(s.name) +
             ",\"title\":" + jsonString(s.title) + ",\"movable\":" + (isMovable(s.section) ? "true" : "false") + "}";
    return j + "]";
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string j = "[";
    for (std::size_t k = 0; k < items.size(); ++k) j += (k ? "," : "") + jsonString(items[k]);
    return j + "]";
}

std::string sourceJson(const FootageFrames& frames) {
    const Footage& footage = frames.footage();
    const StoredFrame& f0 = footage.frames[0];
    const double seconds =
        footage.still ? kStillSeconds : static_cast<double>(footage.frames.size()) / footage.rate.value();
    return "{\"name\":" + jsonString(footage.name) + ",\"width\":" + std::to_string(f0.w) +
           ",\"height\":" + std::to_string(f0.h) + ",\"frames\":" + std::to_string(footage.frames.size()) +
           ",\"still\":" + (footage.still ? "true" : "false") + ",\"fps\":" + jsonNumber(footage.rate.value()) +
           ",\"seconds\":" + jsonNumber(seconds) + ",\"total\":" + std::to_string(footage.total) +
           ",\"stored\":" + jsonString(formName(f0.form)) + ",\"held\":" + jsonString(frames.heldNote()) + "}";
}

// What a preview request asks for (see Bench::render).
struct PreviewAsk {
    long frame = 0;
    int width = 0;           // a draft that wide; the full frame when as wide
    bool grainOnly = false;
    double seq = 0.0;
    std::string client;
};

PreviewAsk previewAsk(const http::Request& req, const FootageFrames& frames) {
    PreviewAsk a;
    a.frame = frames.requestedFrame(req);
    a.width = static_cast<int>(queryNumber(req, "width", 1e9, 16.0, 1e9));
    a.grainOnly = queryNumber(req, "grainOnly", 0.0, 0.0, 1.0) != 0.0;
    // Each page numbers its previews; one that a newer preview of the same
    // page overtook while it waited is not wanted any more.
    a.seq = queryNumber(req, "seq", 0.0, 0.0, 9e15);
    a.client = req.param("client");
    if (a.client.size() > 64) a.client.resize(64);
    return a;
}

// The part of a source frame a preview sends, and at what size.
struct PreviewShape {
    Rect region;          // the whole frame unless a region was asked for
    bool cut = false;     // region=: a rectangle of the full frame
    int shown = 0, shownH = 0;
    bool reduced = false;  // shown=: the full frame reduced to shown across
};

PreviewShape previewShape(const http::Request& req, const Source& in, bool whole) {
    PreviewShape s;
    s.cut = req.has("region");
    // Zoomed in, the page asks for what it shows: a rectangle of the full
    // frame. The effect is told it is the part wanted: what reaches across
    // the frame is still made whole, the rest only for the part's rows; only
    // the rectangle travels.
    if (s.cut && !whole) throw Failure("a region is cut from the full frame only");
    s.region = queryRegion(req, in.pic.w, in.pic.h);
    // Fitted to a smaller view, the page asks for the full frame as it is
    // shown: rendered whole, reduced to the width it takes there.
    s.shown = req.has("shown") && whole ? static_cast<int>(queryNumber(req, "shown", 0.0, 16.0, in.pic.w)) : in.pic.w;
    if (req.has("shown") && s.cut) throw Failure("a region is never reduced");
    s.shownH = scaledHeight(in.pic.w, in.pic.h, s.shown);
    s.reduced = s.shown < in.pic.w;
    return s;
}

// The source frame as the page shows it, without the effect.
void sendSource(Source& in, const PreviewShape& shape, http::Response& res) {
    if (in.rgba.empty()) in.rgba = in.pic.px.empty() ? rgbaBytes(in.world) : rgbaBytes(in.pic);
    if (shape.reduced)
        return res.set(reducedRgba(in.rgba, in.pic.w, in.pic.h, shape.shown, shape.shownH), "application/octet-stream");
    if (!shape.cut) return res.set(in.rgba, "application/octet-stream");
    const Rect& region = shape.region;
    std::string cut;
    cut.reserve(static_cast<std::size_t>(region.w) * region.h * 4);
    for (int y = region.y; y < region.y + region.h; ++y)
        cut.append(in.rgba, (static_cast<std::size_t>(y) * in.pic.w + region.x) * 4,
                   static_cast<std::size_t>(region.w) * 4);
    res.set(std::move(cut), "application/octet-stream");
}

// The scope of a rendered frame (the part in view when zoomed in), after
// the pixels in the body.
void appendScope(const inproc::World& out, const Rect& region, const std::string& kind, http::Response& res) {
    const Scope scope = scopeOf(out, region, kind);
    res.headers.emplace_back("X-Bench-Scope", kind + " " + std::to_string(scope.w) + "x" + std::to_string(scope.h));
    res.body.append(reinterpret_cast<const char*>(scope.counts.data()), scope.counts.size() * sizeof(std::uint32_t));
}

class Bench {
public:
    explicit Bench(const Options& o) : frames_(o), spaces_(spaceNames(o)) {}

    void routes(http::Server& svr, int port) {
        port_ = port;
        svr.maxBody = kMaxUpload;
        svr.admit = [this](const http::Request& req, http::Response& res) { return admit(req, res); };
        // Only the page's own files; no request names a file on disk.
        auto asset = [](const char* text, const char* type) {
            return [text, type](const http::Request&, http::Response& res) {
                res.headers.emplace_back("Cache-Control", "no-store");
                res.headers.emplace_back("X-Content-Type-Options", "nosniff");
                // Its own files and previews only, and never inside another site's frame.
                res.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' blob:; connect-src 'self' blob:; frame-ancestors 'none'");
                res.set(text, type);
            };
        };
        svr.get("/", asset(web::kIndexHtml, "text/html; charset=utf-8"));
        svr.get("/bench.js", asset(web::kBenchJs, "text/javascript; charset=utf-8"));
        svr.get("/bench.css", asset(web::kBenchCss, "text/css; charset=utf-8"));
        svr.get("/favicon.svg", asset(kFavicon, "image/svg+xml"));
        svr.get("/favicon.ico", asset(kFavicon, "image/svg+xml"));
        svr.get("/api/info", guarded([this](const http::Request&, http::Response& res) { info(res); }));
        svr.post("/api/render", guarded([this](const http::Request& req, http::Response& res) {
                     render(req, res, true);
                 }));
        svr.get("/api/source", guarded([this](const http::Request& req, http::Response& res) {
                    render(req, res, false);
                }));
        svr.post("/api/document", guarded([this](const http::Request& req, http::Response& res) {
                     load(req, res);
                 }));
        svr.post("/api/look", guarded([this](const http::Request& req, http::Response& res) {
                     look(req, res);
                 }));
        svr.post("/api/lut", guarded([this](const http::Request& req, http::Response& res) {
                     lut(req, res);
                 }));
        svr.post("/api/space", guarded([this](const http::Request& req, http::Response& res) {
                     space(req, res);
                 }));
    }

    std::string heldNote() const { return frames_.heldNote(); }

    // The first preview costs what every later one saves: the source frame
    // in the effect's layout, and the effect's and renderer's buffers at
    // full size. Made before the page asks.
    void warm() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::int32_t tv = 0;
        std::uint32_t ts = 1;
        Source& in = frames_.source(frames_.frameAt(0, tv, ts), frames_.footage().frames[0].w);
        out_ = inproc::makeWorld(in.world.layout, in.world.width, in.world.height);
        fx_.render(in.world, out_, tv, ts);
    }

private:
    static http::Handler guarded(http::Handler h) {
        return [h](const http::Request& req, http::Response& res) {
            try {
                h(req, res);
            } catch (const std::exception& e) {
                res.status = 400;
                res.set("{\"message\":" + jsonString(e.what()) + "}", "application/json");
            }
        };
    }

    // Requests from the page itself only: the loopback Host this bench
    // listens on (a page on another name that resolves here is refused), and
    // no other site's page through the user's browser.
    bool admit(const http::Request& req, http::Response& res) const {
        const auto refuse = [&](const std::string& why) {
            res.status = 403;
            res.set(why + "\n", "text/plain");
            return false;
        };
        if (!benchHostAllowed(req.header("host"), port_))
            return refuse("This bench answers only to http://127.0.0.1:" + std::to_string(port_) + "/");
        if (!req.header("origin").empty()) {
            const std::string origin = req.header("origin");
            const std::string prefix = "http://";
            if (origin.rfind(prefix, 0) != 0 || !benchHostAllowed(origin.substr(prefix.size()), port_))
                return refuse("Requests from other pages are refused");
        }
        if (req.header("sec-fetch-site") == "cross-site") return refuse("Requests from other pages are refused");
        return true;
    }

    static bool documentTooLarge(const http::Request& req, http::Response& res) {
        if (req.body.size() <= kMaxDocument) return false;
        res.status = 413;
        res.set("{\"message\":\"That text is too long for a look document.\"}", "application/json");
        return true;
    }

    void info(http::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string j = "{\"sliders\":" + slidersJson(fx_.sliders()) + ",\"sections\":" + sectionsJson() +
                              ",\"looks\":" + jsonList(fx_.lookNames()) + ",\"document\":" + lookDocument(Params{}) +
                              ",\"source\":" + sourceJson(frames_) +
                              ",\"inputSpace\":" + jsonString(frames_.colour().inputName()) +
                              ",\"spaces\":" + jsonList(spaces_) + ",\"maxUpload\":" + std::to_string(kMaxUpload) +
                              ",\"maxDocument\":" + std::to_string(kMaxDocument) + "}";
        res.headers.emplace_back("Cache-Control", "no-store");
        res.set(j, "application/json");
    }

    // Not an error: the page asked for something newer, and 204 says there
    // is no picture for this one.
    static void superseded(http::Response& res) {
        res.status = 204;
        res.headers.emplace_back("X-Bench-Superseded", "1");
        res.set(std::string(), "application/json");
    }

    // POST /api/render: the look document in the body, the frame as opaque
    // RGBA bytes, top row first (X-Bench-Size: WxH). Query: time, width (a
    // draft that wide), region=X,Y,W,H (that part of the full frame,
    // X-Bench-Region: X,Y), shown=W (the full frame reduced to W across, as
    // a view that size shows it), draft=1 (sent even when overtaken), grainOnly,
    // client and seq (the page and its numbering of previews).
    // GET /api/source: the same frame without the effect.
    void render(const http::Request& req, http::Response& res, bool withLook) {
        if (withLook && documentTooLarge(req, res)) return;
        const PreviewAsk ask = previewAsk(req, frames_);
        if (withLook) order_.note(ask.client, ask.seq);
        std::int32_t tv = 0;
        std::uint32_t ts = 1;
        const std::size_t k = frames_.frameAt(ask.frame, tv, ts);
        // Drafts have an effect of their own: a draft never waits for a full
        // frame still rendering (which it makes stale anyway).
        const bool whole = ask.width >= frames_.footage().frames[k].w;
        const bool draft = !whole || queryNumber(req, "draft", 0.0, 0.0, 1.0) != 0.0;
        std::lock_guard<std::mutex> lock(whole ? mutex_ : draftMutex_);
        if (withLook && order_.overtaken(ask.client, ask.seq)) return superseded(res);
        const auto t0 = std::chrono::steady_clock::now();
        Source& in = frames_.source(k, ask.width);
        const double sourceMs = msSince(t0);
        const PreviewShape shape = previewShape(req, in, whole);
        frameHeaders(ask.frame, k, shape, res);
        if (!withLook) return sendSource(in, shape, res);
        EffectHost& fx = whole ? fx_ : draftFx_;
        inproc::World& out = whole ? out_ : draftOut_;
        // A document without "lut" leaves the LUT off.
        fx.setLutPosition(1);
        const std::string msg = fx.tryPasteLook(req.body);
        if (!msg.empty()) return refused(req.body, msg, res);
        fx.setGrainOnly(ask.grainOnly);
        const auto t1 = std::chrono::steady_clock::now();
        renderPart(fx, in, shape, tv, ts, out);
        const double renderMs = msSince(t1);
        // A full frame overtaken while it rendered would only be thrown away;
        // a draft (smaller, or at full size while zoomed in) is the newest
        // picture the page can have, so it goes.
        if (order_.overtaken(ask.client, ask.seq) && !draft) return superseded(res);
        const auto t2 = std::chrono::steady_clock::now();
        res.set(shape.reduced ? reducedRgba(out, shape.shown, shape.shownH) : rgbaBytes(out, shape.region),
                "application/octet-stream");
        const double packMs = msSince(t2);
        // The scope the page shows, of the full-resolution frame just rendered.
        const auto t3 = std::chrono::steady_clock::now();
        if (!draft && req.has("scope")) appendScope(out, shape.region, req.param("scope"), res);
        char timing[200];
        std::snprintf(timing, sizeof timing, "source;dur=%.1f, render;dur=%.1f, pack;dur=%.1f, scope;dur=%.1f", sourceMs,
                      renderMs, packMs, msSince(t3));
        res.headers.emplace_back("Server-Timing", timing);
    }

    // The headers that say which frame, what size and which part is sent.
    void frameHeaders(long n, std::size_t k, const PreviewShape& shape, http::Response& res) const {
        res.headers.emplace_back("Cache-Control", "no-store");
        res.headers.emplace_back("X-Bench-Frame", std::to_string(frames_.footage().still ? n : static_cast<long>(k)));
        res.headers.emplace_back("X-Bench-Size", shape.reduced
                                                     ? std::to_string(shape.shown) + "x" + std::to_string(shape.shownH)
                                                     : std::to_string(shape.region.w) + "x" + std::to_string(shape.region.h));
        if (shape.cut)
            res.headers.emplace_back("X-Bench-Region",
                                     std::to_string(shape.region.x) + "," + std::to_string(shape.region.y));
    }

    // The effect's render of the source frame into out (the rows of the
    // region only, when one was asked for).
    static void renderPart(EffectHost& fx, const Source& in, const PreviewShape& shape, std::int32_t tv,
                           std::uint32_t ts, inproc::World& out) {
        if (out.layout != in.world.layout || out.width != in.world.width || out.height != in.world.height)
            out = inproc::makeWorld(in.world.layout, in.world.width, in.world.height);
        const Rect& r = shape.region;
        const PF_LRect part = shape.cut ? PF_LRect{r.x, r.y, r.x + r.w, r.y + r.h} : PF_LRect{};
        fx.render(in.world, out, tv, ts, part);
    }

    // A document the effect refused, in the bench's words, with the
    // effect's own message beside them.
    static void refused(const std::string& text, const std::string& effectMessage, http::Response& res) {
        res.status = 422;
        res.set("{\"message\":" + jsonString(lookRefusal(text)) + ",\"effect\":" + jsonString(effectMessage) + "}",
                "application/json");
    }

    // The controls after the effect took a look, read as a render reads
    // them, as a whole document naming the .cube last loaded; with `notes`
    // on what the effect made of the text it was given.
    void answerDocument(http::Response& res, const std::vector<std::string>& notes = {}) {
        Lut lut;
        const std::string doc = lookDocument(fx_.look(lut), lutName_);
        std::string j = "{\"document\":" + jsonString(doc) + ",\"notes\":[";
        for (std::size_t k = 0; k < notes.size(); ++k) j += (k ? "," : "") + jsonString(notes[k]);
        res.headers.emplace_back("Cache-Control", "no-store");
        res.set(j + "]}", "application/json");
    }

    // POST /api/document: any text; the effect pastes it as "Paste from bench" does.
    void load(const http::Request& req, http::Response& res) {
        if (documentTooLarge(req, res)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        fx_.setLutPosition(1);
        const std::string msg = fx_.tryPasteLook(req.body);
        if (!msg.empty()) {
            refused(req.body, msg, res);
            return;
        }
        answerDocument(res, lookNotes(req.body));
    }

    // POST /api/look?name=NAME: a built-in look through the "Preset" popup.
    void look(const http::Request& req, http::Response& res) {
        if (documentTooLarge(req, res)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The page's current look first, so that what a built-in look leaves
        // alone (the LUT placement) stays as the page has it.
        if (!req.body.empty()) {
            fx_.setLutPosition(1);
            fx_.tryPasteLook(req.body);
        }
        fx_.chooseLook(req.param("name"));
        answerDocument(res);
    }

    // POST /api/lut?name=FILE.cube: the file's bytes, read by the effect's
    // "Load .cube..." and stored in it.
    void lut(const http::Request& req, http::Response& res) {
        const std::string name = displayName(req.param("name"));
        std::scoped_lock lock(mutex_, draftMutex_);
        MemoryFile file(req.body);
        std::string msg;
        try {
            msg = fx_.loadCube(file.path());
            draftFx_.loadCube(file.path());
        } catch (const Failure& f) {
            res.status = 422;
            res.set("{\"message\":" + jsonString(f.what()) + "}", "application/json");
            return;
        }
        // The effect names the file it read; the page knows it by the name chosen.
        const std::string shown = "Loaded " + file.name() + " (";
        if (msg.rfind(shown, 0) == 0) msg = "Loaded " + name + " (" + msg.substr(shown.size());
        lutName_ = name;
        res.set("{\"message\":" + jsonString(msg) + "}", "application/json");
    }

    // POST /api/space: the source's colour space by name, as --input-space.
    void space(const http::Request& req, http::Response& res) {
        if (req.body.size() > 256) throw Failure("a colour space name is short");
        const ColourPipeline chosen = frames_.colourFor(req.body);
        std::scoped_lock lock(mutex_, draftMutex_);
        frames_.takeColour(chosen);
        res.set("{\"inputSpace\":" + jsonString(frames_.colour().inputName()) + "}", "application/json");
    }

    FootageFrames frames_;
    std::vector<std::string> spaces_;
    EffectHost fx_;          // full frames, documents and looks
    EffectHost draftFx_;     // drafts; holds the same LUT as fx_
    std::mutex mutex_;       // each effect runs one command at a time
    std::mutex draftMutex_;  // taken after mutex_ when both are
    PreviewOrder order_;
    inproc::World out_, draftOut_;  // the effects' output, kept for the next preview
    std::string lutName_;           // the .cube the effect holds, as the page named it
    int port_ = 0;
};

}  // namespace

int runBench(const Options& o, const volatile std::sig_atomic_t& stop) {
    // Every preview asks for the same large buffers again (a frame of floats
    // is tens of megabytes). Left to themselves they are mapped fresh and
    // given back each time, and the kernel zeroes every page on first touch;
    // kept in one heap they are reused warm, whichever thread asks.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
    Bench bench(o);
    http::Server svr;
    const int port = svr.bind(o.port);
    bench.routes(svr, port);
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);
    std::fprintf(stderr, "brasswick bench: open the address above in a browser; Ctrl-C stops it.\n");
    if (const std::string held = bench.heldNote(); !held.empty())
        std::fprintf(stderr, "brasswick bench: %s\n", held.c_str());
    bench.warm();
    svr.serve(stop);
    return 0;
}

}  // namespace bwk::cli
