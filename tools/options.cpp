#include "tools/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/inproc/host.h"
#include "tools/output_settings.h"

namespace bwk::cli {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return s;
}

// "ae8, ae16, pr8 or prfloat", from the layout list.
std::string layoutChoices() {
    std::string all;
    for (std::size_t k = 0; k < kPixelLayouts.size(); ++k)
        all += std::string(k == 0 ? "" : k + 1 == kPixelLayouts.size() ? " or " : ", ") + inproc::layoutName(kPixelLayouts[k]);
    return all;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Whole text as a finite number, in the same syntax whatever the locale.
bool parseNumber(const std::string& text, double& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    double v = 0.0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseInt(const std::string& text, long& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    long v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return false;
    out = v;
    return true;
}

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diag = up;
        }
    }
    return row[b.size()];
}

SliderSet parseSet(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        throw Failure("--set needs KEY=VALUE, for example --set grain=0.08 (got \"" + arg + "\")");
    const std::string key = arg.substr(0, eq);
    const std::string text = arg.substr(eq + 1);
    const int i = sliderIndex(key.c_str());
    if (i < 0)
        throw Failure("unknown slider \"" + key + "\"; did you mean \"" + nearestSliderKey(key) +
                      "\"? (\"brasswick params\" lists them all)");
    const Slider& s = kSliders[i];
    double v = 0.0;
    if (!parseNumber(text, v))
        throw Failure("--set " + key + ": \"" + text + "\" is not a number");
    if (v < s.min || v > s.max)
        throw Failure("--set " + key + "=" + text + " is outside the slider's range " + num(s.min) +
                      " to " + num(s.max));
    return {i, static_cast<float>(v)};
}

Section parseSection(const std::string& name, const char* option) {
    if (auto s = movableSection(lower(name))) return *s;
    std::string all;
    for (int k = 1; k <= kSlotCount; ++k) all += std::string(k > 1 ? ", " : "") + sectionName(Section(k));
    throw Failure(std::string(option) + ": unknown section \"" + name + "\" (one of " + all + ")");
}

std::vector<Section> parseOrder(const std::string& arg) {
    std::vector<Section> order;
    std::size_t start = 0;
    while (true) {
        const auto comma = arg.find(',', start);
        const std::string name = arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        order.push_back(parseSection(name, "--order"));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (order.size() > static_cast<std::size_t>(kSlotCount))
        throw Failure("--order names " + std::to_string(order.size()) + " sections; the chain has " +
                      std::to_string(kSlotCount) + " slots");
    return order;
}

std::pair<long, long> parseFrames(const std::string& arg) {
    // A-B, or a single frame A; A may be negative, so the range splits at the
    // first '-' that follows a digit.
    std::size_t dash = std::string::npos;
    for (std::size_t k = 1; k < arg.size(); ++k)
        if (arg[k] == '-' && arg[k - 1] >= '0' && arg[k - 1] <= '9') { dash = k; break; }
    long a = 0, b = 0;
    const bool ok = dash == std::string::npos
                        ? (parseInt(arg, a) && (b = a, true))
                        : (parseInt(arg.substr(0, dash), a) && parseInt(arg.substr(dash + 1), b));
    if (!ok) throw Failure("--frames needs A-B, for example --frames 1-48 (got \"" + arg + "\")");
    // Frame numbers have at most 12 digits, as in the names of a sequence.
    constexpr long kMaxFrame = 999999999999L;
    if (a < -kMaxFrame || a > kMaxFrame || b < -kMaxFrame || b > kMaxFrame)
        throw Failure("--frames " + arg + ": frame numbers go from -999999999999 to 999999999999");
    if (b < a) throw Failure("--frames " + arg + ": the last frame comes before the first");
    return {a, b};
}

}  // namespace

std::optional<Section> movableSection(const std::string& name) {
    for (int k = 1; k <= kSlotCount; ++k)
        if (name == sectionName(Section(k))) return Section(k);
    return std::nullopt;
}

std::string nearestSliderKey(const std::string& key) {
    const std::string k = lower(key);
    std::size_t best = SIZE_MAX;
    const char* found = kSliders[0].key;
    for (const Slider& s : kSliders) {
        const std::size_t d = editDistance(k, lower(s.key));
        if (d < best) { best = d; found = s.key; }
    }
    return found;
}

bool sameLookName(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& s) {
        std::string r = lower(s);
        for (char& c : r) if (c == '-' || c == '_') c = ' ';
        return r;
    };
    return norm(a) == norm(b);
}

bool parseRate(const std::string& text, Rate& out) {
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        long n = 0, d = 0;
        if (!parseInt(text.substr(0, slash), n) || !parseInt(text.substr(slash + 1), d) || n <= 0 || d <= 0)
            return false;
        out = {n, d};
        return true;
    }
    double v = 0.0;
    if (!parseNumber(text, v) || v <= 0.0 || v > 1000.0) return false;
    for (const double ntsc : {23.976, 29.97, 47.952, 59.94, 119.88}) {
        if (std::fabs(v - ntsc) < 0.0015) {
            out = {std::llround(ntsc * 1001.0 / 1000.0) * 1000, 1001};
            return true;
        }
    }
    if (v == std::floor(v)) {
        out = {static_cast<std::int64_t>(v), 1};
    } else {
        out = {std::llround(v * 1000.0), 1000};
    }
    return true;
}

std::string rateText(const Rate& r) {
    return r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
}

const char* depthName(Depth d) {
    switch (d) {
        case Depth::u8: return "8-bit";
        case Depth::u16: return "16-bit";
        case Depth::half: return "half float";
        case Depth::f32: return "float";
    }
    return "";
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) throw Failure("no command given; \"brasswick help\" shows the usage");
    o.command = args[0];
    if (o.command == "-h" || o.command == "--help") o.command = "help";
    if (o.command == "--version") o.command = "version";
    static const char* const kCommands[] = {"render", "sheet", "chart", "export-lut", "bench", "looks", "params",
                                            "spaces", "help", "version"};
    if (std::find_if(std::begin(kCommands), std::end(kCommands),
                     [&](const char* c) { return o.command == c; }) == std::end(kCommands))
        throw Failure("unknown command \"" + o.command + "\"; \"brasswick help\" shows the usage");

    bool positionalOnly = false;
    for (std::size_t k = 1; k < args.size(); ++k) {
        std::string a = args[k];
        if (positionalOnly || a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
            o.paths.push_back(a);
            continue;
        }
        if (a == "--") { positionalOnly = true; continue; }
        std::string value;
        bool inlineValue = false;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        bool tookValue = false;
        auto need = [&]() -> const std::string& {
            tookValue = true;
            if (!inlineValue) {
                if (k + 1 >= args.size()) throw Failure(a + " needs a value");
                value = args[++k];
            }
            return value;
        };
        auto flag = [&] {
            if (inlineValue) throw Failure(a + " takes no value");
        };
        if (a == "--look") o.look = need();
        else if (a == "--look-file") o.lookFile = need();
        else if (a == "--set") o.sets.push_back(parseSet(need()));
        else if (a == "--on") o.switches.emplace_back(parseSection(need(), "--on"), true);
        else if (a == "--off") o.switches.emplace_back(parseSection(need(), "--off"), false);
        else if (a == "--order") o.order = parseOrder(need());
        else if (a == "--lut") o.lut = need();
        else if (a == "--lut-position") {
            const std::string v = lower(need());
            if (v == "off") o.lutPosition = 1;
            else if (v == "before") o.lutPosition = 2;
            else if (v == "after") o.lutPosition = 3;
            else throw Failure("--lut-position is off, before or after (got \"" + value + "\")");
        } else if (a == "--lut-amount") {
            double v = 0.0;
            if (!parseNumber(need(), v) || v < 0.0 || v > 1.0)
                throw Failure("--lut-amount is a number from 0 to 1 (got \"" + value + "\")");
            o.lutAmount = static_cast<float>(v);
        } else if (a == "--grain-only") { flag(); o.grainOnly = true; }
        else if (a == "--gpu") {
            const std::string v = lower(need());
            if (v == "software") o.gpu = Gpu::software;
            else if (v == "off") o.gpu = Gpu::off;
            else throw Failure("--gpu is software or off (got \"" + value + "\")");
        } else if (a == "--layout") {
            o.layout = inproc::layoutNamed(lower(need()));
            if (!o.layout) throw Failure("--layout is " + layoutChoices() + " (got \"" + value + "\")");
        } else if (a == "--fps") {
            Rate r;
            if (!parseRate(need(), r))
                throw Failure("--fps needs a frame rate such as 24, 23.976 or 24000/1001 (got \"" + value + "\")");
            o.fps = r;
        } else if (a == "--time") {
            double t = 0.0;
            if (!parseNumber(need(), t) || t < 0.0 || t > 86400.0)
                throw Failure("--time is a time in seconds from 0 to 86400 (got \"" + value + "\")");
            o.time = t;
        } else if (a == "--frames") o.frames = parseFrames(need());
        else if (a == "--input-space") o.inputSpace = need();
        else if (a == "--output-space") o.outputSpace = need();
        else if (a == "--ocio") o.ocio = need();
        else if (a == "--codec") {
            o.codec = need();
            if (o.codec.empty() || o.codec.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
                throw Failure("--codec names an ffmpeg encoder such as libx264 or prores_ks (got \"" + value + "\")");
        } else if (a == "--pix-fmt") {
            o.pixFmt = need();
            if (o.pixFmt.empty() || o.pixFmt.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
                throw Failure("--pix-fmt names an ffmpeg pixel format such as yuv420p (got \"" + value + "\")");
        } else if (a == "--quality") {
            long q = 0;
            if (!parseInt(need(), q) || q < 0 || q > 100)
                throw Failure("--quality is a whole number on the encoder's own scale (got \"" + value + "\")");
            o.quality = static_cast<int>(q);
        }
        else if (a == "--overwrite" || a == "-y") { flag(); o.overwrite = true; }
        else if (a == "--quiet" || a == "-q") { flag(); o.quiet = true; }
        else if (a == "--width") {
            long w = 0;
            if (!parseInt(need(), w) || w < 16 || w > 4096)
                throw Failure("--width is a whole number of pixels from 16 to 4096 (got \"" + value + "\")");
            o.sheetWidth = static_cast<int>(w);
        } else if (a == "--size" && o.command == "export-lut") {
            long n = 0;
            if (!parseInt(need(), n) || (n != 33 && n != 65))
                throw Failure("--size of a LUT is 33 or 65 points per axis (got \"" + value + "\")");
            o.lutSize = static_cast<int>(n);
        } else if (a == "--check" && o.command == "export-lut") o.check = need();
        else if (a == "--size") {
            const std::string v = lower(need());
            const auto x = v.find('x');
            long w = 0, h = 0;
            if (x == std::string::npos || !parseInt(v.substr(0, x), w) || !parseInt(v.substr(x + 1), h) ||
                w < 16 || h < 16 || w > 16384 || h > 16384)
                throw Failure("--size needs WIDTHxHEIGHT from 16x16 to 16384x16384 (got \"" + value + "\")");
            o.chartW = static_cast<int>(w);
            o.chartH = static_cast<int>(h);
        } else if (a == "--port") {
            long p = 0;
            if (!parseInt(need(), p) || p < 0 || p > 65535)
                throw Failure("--port is a port number from 0 (any free port) to 65535 (got \"" + value + "\")");
            o.port = static_cast<int>(p);
        } else if (a == "--help" || a == "-h") { o.command = "help"; }
        else throw Failure("unknown option " + a + "; \"brasswick help\" shows the usage");
        o.given.push_back({a, tookValue ? std::optional<std::string>(value) : std::nullopt});
    }

    std::size_t want = 0;
    if (o.command == "render" || o.command == "sheet") want = 2;
    else if (o.command == "chart" || o.command == "export-lut") want = 1;
    if (o.command == "bench") {
        if (o.paths.size() > 1) throw Failure("usage: brasswick bench [IMAGE|CLIP] [--port N]");
        return o;
    }
    if (o.paths.size() != want) {
        if (o.command == "render") throw Failure("usage: brasswick render INPUT OUTPUT [options]");
        if (o.command == "sheet") throw Failure("usage: brasswick sheet INPUT OUTPUT.png [options]");
        if (o.command == "chart") throw Failure("usage: brasswick chart OUTPUT [--size WxH]");
        if (o.command == "export-lut")
            throw Failure("usage: brasswick export-lut --look NAME|--look-file FILE.json [options] OUTPUT.cube");
        throw Failure("brasswick " + o.command + " takes no file names");
    }
    return o;
}

std::string usageText() {
    return R"(brasswick: film emulation for stills, image sequences and clips

Usage:
  brasswick render INPUT OUTPUT [options]   render through the effect
  brasswick sheet INPUT OUTPUT.png [options] contact sheet: the source and each built-in look
  brasswick chart OUTPUT [--size WxH]       write a synthetic test chart
  brasswick export-lut --look NAME|--look-file FILE.json [options] OUTPUT.cube
                                            the look's colour as a 3D .cube LUT
  brasswick bench [IMAGE|CLIP] [--port N]   look editor in the browser with a live preview
                                            (of the chart when no picture is named); prints
                                            its address, http://127.0.0.1:PORT/
  brasswick farm render INPUT OUTPUT [options] [--chunk N] [--partition P] [--sbatch ARG]... [--wait] [--dry-run]
                                            the render as a Slurm job array of chunks
  brasswick farm status JOB | farm retry JOB [--wait]
                                            a farm job's progress; its failed chunks again
  brasswick looks                           list the built-in looks
  brasswick params                          list every slider: key, name, range, default, section
  brasswick spaces [--ocio CONFIG]          list the colour spaces of the active OpenColorIO config
  brasswick help | version

INPUT and OUTPUT: a still (PNG, TIFF, OpenEXR, JPEG, DPX, ...), a numbered
sequence (shot.%04d.exr or shot.####.exr) or a clip (anything ffmpeg reads
or writes; audio is carried over).

Look:
  --look NAME             a built-in look (see "brasswick looks")
  --look-file FILE.json   a look document from the bench
  --set KEY=VALUE         set a slider (see "brasswick params"); repeatable
  --on SECTION, --off SECTION
                          switch offset, scatter, squash, glue, print or grain
  --order A,B,...         chain order of the six sections; those left out
                          follow in their natural order
  --lut FILE.cube         load a .cube LUT
  --lut-position off|before|after
  --lut-amount X          0 to 1
  --grain-only            show the grain alone
  --gpu software|off      software GPU device, or the software renderer only
  --layout ae8|ae16|pr8|prfloat
                          pixel layout offered to the effect (default: from
                          the input's depth; float input uses prfloat)
Colour (OpenColorIO; the effect works on sRGB display values):
  --input-space NAME      the source's colour space (see "brasswick spaces"); a
                          scene-linear or log space reaches the effect through the
                          config's display rendering. Default: 8/16-bit input is
                          display values as they are; a float OpenEXR is taken
                          from its colour-space metadata, else as scene-linear
                          Rec.709. "display" keeps any input's values as they are
  --output-space NAME     the output's colour space (default: display values);
                          a scene or log space goes back through the rendering's
                          inverse
  --ocio CONFIG           an OpenColorIO config (default: $OCIO, else our own)
Time:
  --fps RATE              frame rate of a sequence (default 24) or override of a clip's
  --time SECONDS          time of a still (grain and jitter move with time)
  --frames A-B            render only frames A to B (sequence numbers or clip frames from 0)
Output:
  --codec NAME            clips: ffmpeg encoder (default: the input's codec family
                          where the container takes it, with its bit depth,
                          chroma subsampling and ProRes profile; a sequence into
                          .mov: ProRes 4444 with alpha, 422 HQ without;
                          otherwise libx264)
  --pix-fmt NAME          clips: ffmpeg pixel format (yuv420p, yuv422p10le, ...)
  --quality N             clips: on the encoder's own scale:
)" + qualityScales() + R"(  --overwrite, -y         replace an existing output
  --quiet, -q             no progress bar
  --width N               sheet: width of each picture (default 480)
  --size WxH              chart: size (default 1280x720)
  --port N                bench: port on 127.0.0.1 (default: any free port)

export-lut: the look's colour per pixel, from source display values to output
display values, sampled over 0 to 1 (values the look takes outside 0 to 1 are
written as they are). Offset, Scatter, Grain and the vignette work across the
frame or over time and are left out; local squash has no effect. The look
options above apply; a LUT given with --lut goes in where --lut-position
puts it (after the look when not given), at --lut-amount.
  --size 33|65            grid points per axis (default 33)
  --check IMAGE           render IMAGE in float without the parts left out and
                          report the largest difference from the LUT applied

Output is written beside the target under a temporary name and renamed into
place when complete; the input is never written.
)";
}

}  // namespace bwk::cli
