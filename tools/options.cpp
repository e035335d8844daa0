/*
 * Turns the command line into an Options value and writes the usage text. parseOptions settles the
 * command first, because the lookup of an option depends on it. readArguments then walks the
 * remaining arguments, finds a table row for each option and lets that row's function check and
 * store the value, and checkPaths counts the file names last. The option lines of the help come
 * from the same table, so a new row reaches both the parser and the text. Bad arguments end in a
 * thrown Failure, while small parsers such as parseNumber and parseRate return false and leave the
 * message to their caller.
 */
#include "tools/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/inproc/host.h"
#include "tools/output_settings.h"
#include "tools/text.h"

namespace bwk::cli {

namespace {

// "a, b or c" (or "a|b|c" with a bar) of n names.
template <class Name>
std::string listed(std::size_t n, Name name, const char* bar = nullptr) {
    // With one name no separator is written, since k == 0 is tested first, and with none the
    // result is empty. A bar replaces both the comma and the final "or".
    std::string all;
    for (std::size_t k = 0; k < n; ++k)
        all += std::string(k == 0 ? "" : bar ? bar : k + 1 == n ? " or " : ", ") + name(k);
    return all;
}

// "ae8, ae16, pr8 or prfloat", from the layout list.
std::string layoutChoices(const char* bar = nullptr) {
    // The plain form goes into the error message of --layout, the one with a bar into the
    // {layouts} placeholder of the usage text.
    return listed(kPixelLayouts.size(), [](std::size_t k) { return inproc::layoutName(kPixelLayouts[k]); }, bar);
}

// "offset, scatter, squash, glue, print or grain", from the section list.
std::string movableChoices() {
    // Movable sections are numbered from 1 to kSlotCount, so the zero-based k is moved up by one.
    return listed(kSlotCount, [](std::size_t k) { return sectionName(Section(static_cast<int>(k) + 1)); });
}

// Shortest readable form for messages: %g drops trailing zeros and keeps six significant digits,
// so 0.5 prints as 0.5 and not 0.500000.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Whole text as a finite number, in the same syntax whatever the locale.
bool parseNumber(const std::string& text, double& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars takes a leading minus but no plus, so a plus is stepped over here to let +0.5
    // through.
    if (b != e && *b == '+') ++b;
    double v = 0.0;
    auto [p, ec] = std::from_chars(b, e, v);
    // The end check refuses trailing text such as "24fps". from_chars also reads "inf" and "nan",
    // which would slip past range checks written as comparisons, hence the test for a finite
    // value. On failure `out` keeps what it had.
    if (ec != std::errc() || p != e || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Whole text as a decimal integer, with a minus allowed but no plus, spaces or fraction. A value
// too large for long comes back from from_chars as an error and so fails too, and `out` is written
// only on success.
bool parseInt(const std::string& text, long& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    long v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return false;
    out = v;
    return true;
}

// Least number of single-character insertions, deletions and replacements that turn a into b, so
// "gran" is 1 away from "grain" and the swapped "grian" is 2. Only one row of the usual table is
// kept, which makes the cost in memory b.size() + 1 entries.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag holds the previous row's entry one column to the left. row[j - 1] has already been
        // overwritten by the time it is needed, so the old value has to be carried along
        // separately.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diag = up;
        }
    }
    // After the last pass the final entry compares the whole of both strings. With an empty a the
    // loop never runs and this is b.size(), the cost of inserting all of b.
    return row[b.size()];
}

// Splits KEY=VALUE, looks up the slider and checks the number against that slider's range. An
// out-of-range value is refused rather than clamped, so a typing slip can't silently change the
// picture.
SliderSet parseSet(const std::string& arg) {
    // The split is at the first '=', and a missing key counts as an error just like a missing '='.
    // An empty value gets past this test and is refused by parseNumber below.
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
    // Both ends of the range are allowed. The comparison is made on the double, before the value
    // is narrowed to float.
    if (v < s.min || v > s.max)
        throw Failure("--set " + key + "=" + text + " is outside the slider's range " + num(s.min) +
                      " to " + num(s.max));
    return {i, static_cast<float>(v)};
}

// The section called `name` in any letter case. `option` only serves the message, because --on,
// --off and --order share this function.
Section parseSection(const std::string& name, const char* option) {
    if (auto s = movableSection(lower(name))) return *s;
    std::string all;
    for (int k = 1; k <= kSlotCount; ++k) all += std::string(k > 1 ? ", " : "") + sectionName(Section(k));
    throw Failure(std::string(option) + ": unknown section \"" + name + "\" (one of " + all + ")");
}

// Comma-separated section names in the order given. The list may be shorter than the chain:
// sections left out are not added here.
std::vector<Section> parseOrder(const std::string& arg) {
    std::vector<Section> order;
    std::size_t start = 0;
    while (true) {
        const auto comma = arg.find(',', start);
        // Without another comma the name runs to the end of the text. An empty piece, as between
        // two commas, is passed on as a name like the others.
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
    // Starting at 1 skips a leading minus, and asking for a digit before the '-' skips the sign of
    // the second number. For "-5--2" the split falls at index 2, giving "-5" and "-2", while "-5"
    // alone has no split and is a single frame.
    for (std::size_t k = 1; k < arg.size(); ++k)
        if (arg[k] == '-' && arg[k - 1] >= '0' && arg[k - 1] <= '9') { dash = k; break; }
    long a = 0, b = 0;
    // For a single frame the comma expression copies a into b and yields true, so 7 becomes the
    // range 7 to 7. With a split, both halves have to parse.
    const bool ok = dash == std::string::npos
                        ? (parseInt(arg, a) && (b = a, true))
                        : (parseInt(arg.substr(0, dash), a) && parseInt(arg.substr(dash + 1), b));
    if (!ok) throw Failure("--frames needs A-B, for example --frames 1-48 (got \"" + arg + "\")");
    // Frame numbers have at most 12 digits, as in the names of a sequence.
    constexpr long kMaxFrame = 999999999999L;
    if (a < -kMaxFrame || a > kMaxFrame || b < -kMaxFrame || b > kMaxFrame)
        throw Failure("--frames " + arg + ": frame numbers go from -999999999999 to 999999999999");
    // Equal ends are fine and mean one frame. Callers can rely on first <= last in the pair
    // returned.
    if (b < a) throw Failure("--frames " + arg + ": the last frame comes before the first");
    return {a, b};
}

}  // namespace

// Section for an exact name, or nothing. Letter case counts here, so parseSection lowers the text
// before it asks.
std::optional<Section> movableSection(const std::string& name) {
    for (int k = 1; k <= kSlotCount; ++k)
        if (name == sectionName(Section(k))) return Section(k);
    return std::nullopt;
}

// The slider key with the smallest edit distance, for the "did you mean" hint. Both sides are
// lowered first, so a difference in case costs nothing. There is no limit on the distance, which
// means even a wild guess gets some suggestion.
std::string nearestSliderKey(const std::string& key) {
    const std::string k = lower(key);
    std::size_t best = SIZE_MAX;
    const char* found = kSliders[0].key;
    for (const Slider& s : kSliders) {
        const std::size_t d = editDistance(k, lower(s.key));
        // The strict comparison keeps the earliest slider in the table when several are equally
        // close.
        if (d < best) { best = d; found = s.key; }
    }
    return found;
}

// Compares look names without regard to case, treating '-', '_' and a space as the same character,
// so "Warm-Print_2" matches "warm print 2". Characters are replaced one for one: two separators in
// a row don't match a single one.
bool sameLookName(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& s) {
        std::string r = lower(s);
        for (char& c : r) if (c == '-' || c == '_') c = ' ';
        return r;
    };
    return norm(a) == norm(b);
}

// Reads a frame rate as a fraction or a decimal and stores it as an exact ratio, so that frame
// times don't drift from a rounded value. Returns false for zero, negative or malformed input and
// leaves `out` alone then.
bool parseRate(const std::string& text, Rate& out) {
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        long n = 0, d = 0;
        if (!parseInt(text.substr(0, slash), n) || !parseInt(text.substr(slash + 1), d) || n <= 0 || d <= 0)
            return false;
        // The fraction is kept as written and not reduced, so 48/2 stays 48/2.
        out = {n, d};
        return true;
    }
    double v = 0.0;
    if (!parseNumber(text, v) || v <= 0.0 || v > 1000.0) return false;
    for (const double ntsc : {23.976, 29.97, 47.952, 59.94, 119.88}) {
        // The tolerance catches the longer spellings, such as 23.97602 or 29.97003, but not a
        // neighbour like 23.98, which is 0.004 away and ends up as 23980/1000.
        if (std::fabs(v - ntsc) < 0.0015) {
            // Multiplying by 1.001 recovers the whole rate behind the decimal: 23.976 gives
            // 23.999976, which rounds to 24 and yields 24000/1001. In the same way 59.94 becomes
            // 60000/1001.
            out = {std::llround(ntsc * 1001.0 / 1000.0) * 1000, 1001};
            return true;
        }
    }
    // Whole rates get a denominator of 1, which rateText then prints without a slash.
    if (v == std::floor(v)) {
        out = {static_cast<std::int64_t>(v), 1};
        return true;
    }
    // Other decimals are kept to thousandths; one that rounds to nothing is
    // no rate at all (a clip at 0/1000 fps would have no frame times).
    const std::int64_t thousandths = std::llround(v * 1000.0);
    // For example 12.5 gives 12500/1000, while 0.0004 rounds to 0 and is refused.
    if (thousandths <= 0) return false;
    out = {thousandths, 1000};
    return true;
}

// The inverse of parseRate for messages and arguments: 25/1 prints as "25" and 24000/1001 in full,
// and both read back as the same ratio.
std::string rateText(const Rate& r) {
    return r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a Depth is added. The empty string after it is only for values outside the enum.
const char* depthName(Depth d) {
    switch (d) {
        case Depth::u8: return "8-bit";
        case Depth::u16: return "16-bit";
        case Depth::half: return "half float";
        case Depth::f32: return "float";
    }
    return "";
}

namespace {

// ------------------------------------------------------------- the options

// One option of the command line: its names, whether it takes a value, the
// command it belongs to (null: any), what it does to Options and how the
// usage text describes it. The table drives both the parsing and the text.
struct OptionRow {
    const char* name;
    const char* alias;    // a short name, or null
    // Matched in full like the long name. A short name can't carry its value after '=', because
    // readArguments splits only arguments that begin with two dashes.
    bool takesValue;
    const char* command;  // the only command that knows it, or null
    // Checks the value and stores it, throwing Failure when it is bad. This is a plain function
    // pointer, so a lambda in the table must not capture anything. Options without a value are
    // called with an empty string.
    void (*apply)(Options& o, const std::string& value);
    int group;            // heading of the usage text it sits under (kGroups)
    const char* usage;    // left column of the usage text, or null: described by another row
    const char* help;     // right column; '\n' starts another line of it
    // Called each time the usage text is built, for lines that come from other tables and can't be
    // written here as a literal. Its result is added as it is, without indentation.
    std::string (*more)();  // lines the usage text adds after the help, or null
};

// The values index kGroups, so both lists have to keep the same order.
enum Group { look, colour, time, output, exportLut };

// The usage text's headings, by Group.
const char* const kGroups[] = {
    "\nLook:\n",
    "Colour (OpenColorIO; the effect works on sRGB display values):\n",
    "Time:\n",
    "Output:\n",
    R"(
export-lut: the look's colour per pixel, from source display values to output
display values, sampled over 0 to 1 (values the look takes outside 0 to 1 are
written as they are). Offset, Scatter, Grain and the vignette work across the
frame or over time and are left out; local squash has no effect. The look
options above apply; a LUT given with --lut goes in where --lut-position
puts it (after the look when not given), at --lut-amount.
)",
};

// Ends a setter with one form of message, passing the user's text through printable before quoting
// it. Being noreturn, it lets callers go straight on after the check without an else or a return.
[[noreturn]] void refuse(const std::string& what, const std::string& value) {
    throw Failure(what + " (got \"" + printable(value) + "\")");
}

constexpr const char* kSpaceName = "a colour space's name (\"brasswick spaces\" lists them)";

// A colour space's name or a config's file: never empty, which would
// otherwise quietly mean the default.
std::string named(const std::string& v, const char* option, const char* what) {
    // An empty value gets this far when it is written as --ocio= or as an empty argument, both of
    // which readArguments accepts as a value.
    if (v.empty()) refuse(std::string(option) + " takes " + what, v);
    return v;
}

// A whole number from lo to hi, both included, or a Failure with `what` as its text. The limits
// its callers pass all fit an int, which is why they may cast the result.
long wholeNumber(const std::string& v, long lo, long hi, const char* what) {
    long n = 0;
    if (!parseInt(v, n) || n < lo || n > hi) refuse(what, v);
    return n;
}

// Case doesn't matter for the word, but the message quotes the value as it was typed.
void setLutPosition(Options& o, const std::string& value) {
    const std::string v = lower(value);
    if (v == "off") o.lutPosition = 1;
    else if (v == "before") o.lutPosition = 2;
    else if (v == "after") o.lutPosition = 3;
    else refuse("--lut-position is off, before or after", value);
}

void setLutAmount(Options& o, const std::string& value) {
    double v = 0.0;
    // parseNumber has already turned away infinities and NaN, so these two comparisons cover
    // whatever is left.
    if (!parseNumber(value, v) || v < 0.0 || v > 1.0) refuse("--lut-amount is a number from 0 to 1", value);
    o.lutAmount = static_cast<float>(v);
}

void setGpu(Options& o, const std::string& value) {
    const std::string v = lower(value);
    if (v == "auto") o.gpu = Gpu::automatic;
    else if (v == "vulkan") o.gpu = Gpu::vulkan;
    else if (v == "software") o.gpu = Gpu::software;
    else if (v == "off") o.gpu = Gpu::off;
    else refuse("--gpu is auto, vulkan, software or off", value);
}

void setLayout(Options& o, const std::string& value) {
    // layoutNamed's result is stored before it is tested. That does no harm, because refuse throws
    // and the half-filled Options goes away with parseOptions.
    o.layout = inproc::layoutNamed(lower(value));
    if (!o.layout) refuse("--layout is " + layoutChoices(), value);
}

void setFps(Options& o, const std::string& value) {
    Rate r;
    if (!parseRate(value, r)) refuse("--fps needs a frame rate such as 24, 23.976 or 24000/1001", value);
    o.fps = r;
}

void setTime(Options& o, const std::string& value) {
    double t = 0.0;
    if (!parseNumber(value, t) || t < 0.0 || t > 86400.0) refuse("--time is a time in seconds from 0 to 86400", value);
    o.time = t;
}

void setCodec(Options& o, const std::string& value) {
    // Only lower-case letters, digits, '_' and '-' are let through, and the case is not adjusted:
    // "LibX264" is refused rather than lowered. Whether ffmpeg has such an encoder isn't checked
    // at this point.
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        refuse("--codec names an ffmpeg encoder such as libx264 or prores_ks", value);
    o.codec = value;
}

void setPixFmt(Options& o, const std::string& value) {
    // The same rule as for --codec, but without '-'.
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        refuse("--pix-fmt names an ffmpeg pixel format such as yuv420p", value);
    o.pixFmt = value;
}

// Lowering the text first lets 1280X720 work as well. It is split at the first 'x', and because
// both halves must be whole numbers, a second 'x' makes the right half fail.
void setChartSize(Options& o, const std::string& value) {
    const std::string v = lower(value);
    const auto x = v.find('x');
    long w = 0, h = 0;
    if (x == std::string::npos || !parseInt(v.substr(0, x), w) || !parseInt(v.substr(x + 1), h) || w < 16 || h < 16 ||
        w > 16384 || h > 16384)
        refuse("--size needs WIDTHxHEIGHT from 16x16 to 16384x16384", value);
    o.chartW = static_cast<int>(w);
    o.chartH = static_cast<int>(h);
}

// The --size of export-lut. Its row in the table names that command, so chart keeps the
// WIDTHxHEIGHT form under the same option name.
void setLutSize(Options& o, const std::string& value) {
    long n = 0;
    if (!parseInt(value, n) || (n != 33 && n != 65)) refuse("--size of a LUT is 33 or 65 points per axis", value);
    o.lutSize = static_cast<int>(n);
}

using S = const std::string&;
// The rows appear in the usage text in this order. Rows of one group have to stay together, since
// a heading is printed whenever the group changes. When an option is repeated the last value wins,
// except that --set, --on and --off append. --on and --off share one list, so their relative order
// is kept.
const OptionRow kOptions[] = {
    {"--look", nullptr, true, nullptr, [](Options& o, S v) { o.look = v; }, look, "--look NAME",
     "a built-in look (see \"brasswick looks\")", nullptr},
    {"--look-file", nullptr, true, nullptr, [](Options& o, S v) { o.lookFile = v; }, look, "--look-file FILE.json",
     "a look document from the bench", nullptr},
    {"--set", nullptr, true, nullptr, [](Options& o, S v) { o.sets.push_back(parseSet(v)); }, look, "--set KEY=VALUE",
     "set a slider (see \"brasswick params\"); repeatable", nullptr},
    {"--on", nullptr, true, nullptr, [](Options& o, S v) { o.switches.emplace_back(parseSection(v, "--on"), true); },
     look, "--on SECTION, --off SECTION", "switch {sections}", nullptr},
    {"--off", nullptr, true, nullptr, [](Options& o, S v) { o.switches.emplace_back(parseSection(v, "--off"), false); },
     look, nullptr, nullptr, nullptr},
    {"--order", nullptr, true, nullptr, [](Options& o, S v) { o.order = parseOrder(v); }, look, "--order A,B,...",
     "chain order of the six sections; those left out\nfollow in their natural order", nullptr},
    {"--lut", nullptr, true, nullptr, [](Options& o, S v) { o.lut = v; }, look, "--lut FILE.cube", "load a .cube LUT",
     nullptr},
    {"--lut-position", nullptr, true, nullptr, setLutPosition, look, "--lut-position off|before|after", nullptr, nullptr},
    {"--lut-amount", nullptr, true, nullptr, setLutAmount, look, "--lut-amount X", "0 to 1", nullptr},
    {"--grain-only", nullptr, false, nullptr, [](Options& o, S) { o.grainOnly = true; }, look, "--grain-only",
     "show the grain alone", nullptr},
    {"--gpu", nullptr, true, nullptr, setGpu, look, "--gpu auto|vulkan|software|off",
     "auto: a real GPU through Vulkan when there is one, else\n"
     "the software renderer; vulkan: any Vulkan device (a CPU\n"
     "driver such as lavapipe too), an error when it can't\n"
     "render; software: the software GPU device; off: the\n"
     "software renderer only (see \"brasswick gpus\")", nullptr},
    {"--layout", nullptr, true, nullptr, setLayout, look, "--layout {layouts}",
     "pixel layout offered to the effect (default: from\nthe input's depth; float input uses prfloat)", nullptr},
    {"--input-space", nullptr, true, nullptr,
     [](Options& o, S v) { o.inputSpace = named(v, "--input-space", kSpaceName); }, colour, "--input-space NAME",
     "the source's colour space (see \"brasswick spaces\"); a\n"
     "scene-linear or log space reaches the effect through the\n"
     "config's display rendering. Default: 8/16-bit input is\n"
     "display values as they are; a float OpenEXR is taken\n"
     "from its colour-space metadata, else as scene-linear\n"
     "Rec.709. \"display\" keeps any input's values as they are",
     nullptr},
    {"--output-space", nullptr, true, nullptr,
     [](Options& o, S v) { o.outputSpace = named(v, "--output-space", kSpaceName); }, colour, "--output-space NAME",
     "the output's colour space (default: display values);\n"
     "a scene or log space goes back through the rendering's\n"
     "inverse",
     nullptr},
    {"--ocio", nullptr, true, nullptr, [](Options& o, S v) { o.ocio = named(v, "--ocio", "an OpenColorIO config file"); }, colour, "--ocio CONFIG",
     "an OpenColorIO config (default: $OCIO, else our own)", nullptr},
    {"--fps", nullptr, true, nullptr, setFps, time, "--fps RATE",
     "frame rate of a sequence (default 24) or override of a clip's", nullptr},
    {"--time", nullptr, true, nullptr, setTime, time, "--time SECONDS",
     "time of a still (grain and jitter move with time)", nullptr},
    {"--frames", nullptr, true, nullptr, [](Options& o, S v) { o.frames = parseFrames(v); }, time, "--frames A-B",
     "render only frames A to B (sequence numbers or clip frames from 0)", nullptr},
    {"--allow-gaps", nullptr, false, nullptr, [](Options& o, S) { o.allowGaps = true; }, time, "--allow-gaps",
     "a sequence with missing frames: each holds the frame\nbefore (said on stderr); without it they are an error",
     nullptr},
    {"--codec", nullptr, true, nullptr, setCodec, output, "--codec NAME",
     "clips: ffmpeg encoder (default: the input's codec family\n"
     "where the container takes it, with its bit depth,\n"
     "chroma subsampling and ProRes profile; a sequence into\n"
     ".mov: ProRes 4444 with alpha, 422 HQ without;\n"
     "otherwise libx264)",
     nullptr},
    {"--pix-fmt", nullptr, true, nullptr, setPixFmt, output, "--pix-fmt NAME",
     "clips: ffmpeg pixel format (yuv420p, yuv422p10le, ...)", nullptr},
    {"--quality", nullptr, true, nullptr,
     [](Options& o, S v) {
         // The range of 0 to 100 is only the outer limit for any format. The narrower scales are
         // listed by the function at the end of this row.
         o.quality = static_cast<int>(wholeNumber(v, 0, 100, "--quality is a whole number on the encoder's own scale"));
     },
     output, "--quality N", "clips: on the encoder's own scale; stills: the format's own:",
     [] { return qualityScales() + stillQualityScales(); }},
    {"--overwrite", "-y", false, nullptr, [](Options& o, S) { o.overwrite = true; }, output, "--overwrite, -y",
     "replace an existing output", nullptr},
    {"--quiet", "-q", false, nullptr, [](Options& o, S) { o.quiet = true; }, output, "--quiet, -q", "no progress bar",
     nullptr},
    {"--width", nullptr, true, nullptr,
     [](Options& o, S v) {
         o.sheetWidth = static_cast<int>(wholeNumber(v, 16, 4096, "--width is a whole number of pixels from 16 to 4096"));
     },
     output, "--width N", "sheet: width of each picture (default 480)", nullptr},
    {"--size", nullptr, true, nullptr, setChartSize, output, "--size WxH", "chart: size (default 1280x720)", nullptr},
    {"--port", nullptr, true, nullptr,
     [](Options& o, S v) {
         o.port = static_cast<int>(
             wholeNumber(v, 0, 65535, "--port is a port number from 0 (any free port) to 65535"));
     },
     output, "--port N", "bench: port on 127.0.0.1 (default: any free port)", nullptr},
    {"--size", nullptr, true, "export-lut", setLutSize, exportLut, "--size 33|65",
     "grid points per axis (default 33)", nullptr},
    {"--check", nullptr, true, "export-lut", [](Options& o, S v) { o.check = v; }, exportLut, "--check IMAGE",
     "render IMAGE in float without the parts left out and\nreport the largest difference from the LUT applied",
     nullptr},
    {"--help", "-h", false, nullptr, [](Options& o, S) { o.command = "help"; }, output, nullptr, nullptr, nullptr},
};

// The row of option `name` for `command`: a row of that command's own comes
// before one that every command knows.
const OptionRow* optionRow(const std::string& name, const std::string& command) {
    // A shared row is only remembered, and the search goes on, because a row of the command's own
    // may come later. "--size" shows why: for export-lut the chart's row is met first, yet
    // setLutSize has to win. Null means the option is unknown to this command.
    const OptionRow* any = nullptr;
    for (const OptionRow& r : kOptions) {
        if (name != r.name && (r.alias == nullptr || name != r.alias)) continue;
        if (r.command != nullptr && command == r.command) return &r;
        if (r.command == nullptr && any == nullptr) any = &r;
    }
    return any;
}

// A row's text with {layouts} and {sections} filled in from their lists.
std::string filled(const char* text) {
    // A null text counts as empty, which is how rows without help pass through. Each placeholder
    // is replaced once, at its first place in the text.
    std::string s = text ? text : "";
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"{layouts}", layoutChoices("|")},
                                      std::pair<const char*, std::string>{"{sections}", movableChoices()}})
        if (const auto at = s.find(name); at != std::string::npos) s.replace(at, std::strlen(name), value);
    return s;
}

// The usage text's lines of the options, heading by heading.
std::string optionsUsage() {
    constexpr std::size_t kHelpColumn = 26;
    std::string text;
    // No group has the number -1, so the first row printed brings its heading with it.
    int group = -1;
    for (const OptionRow& r : kOptions) {
        // Skipped before the group is looked at, so a row without usage text never causes a
        // heading.
        if (r.usage == nullptr) continue;
        if (r.group != group) text += kGroups[group = r.group];
        std::string line = "  " + filled(r.usage);
        std::string help = filled(r.help);
        if (!help.empty()) {
            // Help starts at column 26. "  --look NAME" has 13 characters and gets 13 spaces,
            // while "  --on SECTION, --off SECTION" has 29 and sends its help to the next line.
            line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ')
                                              : "\n" + std::string(kHelpColumn, ' ');
            // Each pass moves one line of the help over with its line break, indents the next one
            // and erases what was moved. What remains after the last break is added below.
            for (std::size_t nl; (nl = help.find('\n')) != std::string::npos; help.erase(0, nl + 1))
                line += help.substr(0, nl + 1) + std::string(kHelpColumn, ' ');
            line += help;
        }
        text += line + "\n";
        if (r.more) text += r.more();
    }
    return text;
}

// ------------------------------------------------------------- the commands

const char* const kCommands[] = {"render", "sheet", "chart", "export-lut", "bench", "looks", "params", "spaces", "gpus",
                                 "help", "version"};

// The command: args[0], with -h, --help and --version as its other names.
std::string commandOf(const std::vector<std::string>& args) {
    // Runs before any option is read, so the command has to come first on the line. The two
    // aliases are rewritten before the lookup, and later code needs to compare with the plain
    // names only.
    if (args.empty()) throw Failure("no command given; \"brasswick help\" shows the usage");
    std::string c = args[0];
    if (c == "-h" || c == "--help") c = "help";
    if (c == "--version") c = "version";
    if (std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* k) { return c == k; }) ==
        std::end(kCommands))
        throw Failure("unknown command \"" + c + "\"; \"brasswick help\" shows the usage");
    return c;
}

// An empty argument, a lone "-" and anything like "-5" count as file names rather than options. A
// dash followed by a digit can therefore never be the name of an option.
bool isPositional(const std::string& a) { return a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9'); }

// Options and file names after the command, into o.
void readArguments(const std::vector<std::string>& args, Options& o) {
    bool positionalOnly = false;
    for (std::size_t k = 1; k < args.size(); ++k) {
        std::string a = args[k];
        if (positionalOnly || isPositional(a)) {
            o.paths.push_back(a);
            continue;
        }
        // Everything after a bare "--" is a file name, which is the way to pass one that begins
        // with a dash.
        if (a == "--") { positionalOnly = true; continue; }
        // Kept optional so that "--look=" (an empty value) differs from "--look" (none yet). That
        // is also what makes "--quiet=" an error.
        std::optional<std::string> value;
        // rfind with position 0 tests for the prefix. The cut is at the first '=', so
        // "--set=grain=0.08" becomes --set with the value "grain=0.08".
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        const OptionRow* row = optionRow(a, o.command);
        if (row == nullptr) throw Failure("unknown option " + a + "; \"brasswick help\" shows the usage");
        if (!row->takesValue && value) throw Failure(a + " takes no value");
        if (row->takesValue && !value) {
            if (k + 1 >= args.size()) throw Failure(a + " needs a value");
            // The next argument is taken whatever it looks like, so "--frames -5--2" works
            // although the value starts with a dash. Advancing k keeps it from being read again.
            value = args[++k];
        }
        row->apply(o, value.value_or(std::string()));
        // Recorded once apply has accepted it, in command-line order and under the name as typed,
        // so "-y" isn't turned into "--overwrite".
        o.given.push_back({a, value});
    }
}

// The count of file names each command takes.
void checkPaths(const Options& o) {
    // bench is the only command with an optional file name, so it can't use the exact count below.
    if (o.command == "bench") {
        if (o.paths.size() > 1) throw Failure("usage: brasswick bench [IMAGE|CLIP] [--port N]");
        return;
    }
    // Commands not named here, such as looks or params, keep the 0 and accept no file names.
    std::size_t want = 0;
    if (o.command == "render" || o.command == "sheet") want = 2;
    else if (o.command == "chart" || o.command == "export-lut") want = 1;
    if (o.paths.size() == want) return;
    if (o.command == "render") throw Failure("usage: brasswick render INPUT OUTPUT [options]");
    if (o.command == "sheet") throw Failure("usage: brasswick sheet INPUT OUTPUT.png [options]");
    if (o.command == "chart") throw Failure("usage: brasswick chart OUTPUT [--size WxH]");
    if (o.command == "export-lut")
        throw Failure("usage: brasswick export-lut --look NAME|--look-file FILE.json [options] OUTPUT.cube");
    throw Failure("brasswick " + o.command + " takes no file names");
}

}  // namespace

// The order matters: readArguments picks rows by o.command, and checkPaths needs both the command
// and the complete list of paths.
Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    o.command = commandOf(args);
    readArguments(args, o);
    checkPaths(o);
    return o;
}

// The config file to use: --ocio first, then the OCIO environment variable. An empty o.ocio can
// only mean that the option wasn't given, because named refuses an empty value. An empty result
// means neither of them named a file.
std::string colourConfigFile(const Options& o) {
    if (!o.ocio.empty()) return o.ocio;
    const char* env = std::getenv("OCIO");
    return env != nullptr ? env : std::string();
}

// The fixed text is wrapped around optionsUsage, so options are documented in the table and
// commands here. A new command needs a line in this text as well as its entry in kCommands.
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
                                            a farm job's progress (exit 0: written or going,
                                            1: failed, cancelled or lost); what failed, again
  brasswick looks                           list the built-in looks
  brasswick params                          list every slider: key, name, range, default, section
  brasswick spaces [--ocio CONFIG]          list the colour spaces of the active OpenColorIO config
  brasswick gpus                            list the GPU devices the effect finds through Vulkan
  brasswick help | version

INPUT and OUTPUT: a still (PNG, TIFF, OpenEXR, JPEG, DPX, ...), a numbered
sequence (shot.%04d.exr or shot.####.exr) or a clip (anything ffmpeg reads
or writes; audio is carried over).
)" + optionsUsage() + R"(
Output is written beside the target under a temporary name and renamed into
place when complete; the input is never written.
)";
}

}  // namespace bwk::cli
