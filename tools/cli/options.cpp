/*
 * Turns the program's command line into an Options value, runs the command it names, and writes
 * the usage text, the manual page and the bash completion. Two static tables, one of options and
 * one of commands, feed the parser as well as these texts, so a row added there shows up in each.
 * Parsing settles the command first, then applies each option through its row's function, which
 * checks the value and throws Failure with a message for the user, and last counts the file names.
 * The farm command skips this and gets its arguments untouched. The resulting Options then goes to
 * the function in the command's row.
 */
#include "tools/cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/inproc/host.h"
#include "tools/bench/bench.h"
#include "tools/cli/interrupt.h"
#include "tools/cli/listings.h"
#include "tools/cli/text.h"
#include "tools/farm/farm.h"
#include "tools/media/output_settings.h"
#include "tools/media/source.h"
#include "tools/pictures/chart.h"
#include "tools/pictures/export_lut.h"
#include "tools/pictures/sheet.h"
#include "tools/render/job.h"

namespace bwk::cli {

namespace {

// "a, b or c" (or "a|b|c" with a bar) of n names.
template <class Name>
std::string listed(std::size_t n, Name name, const char* bar = nullptr) {
    std::string all;
    // The separator is chosen before each name: none before the first, " or " before the last, ",
    // " elsewhere, so two names give "a or b" and one name stands alone. A bar replaces both kinds
    // of separator. With n at 0 the result is empty.
    for (std::size_t k = 0; k < n; ++k)
        all += std::string(k == 0 ? "" : bar ? bar : k + 1 == n ? " or " : ", ") + name(k);
    return all;
}

// "ae8, ae16, pr8 or prfloat", from the layout list.
std::string layoutChoices(const char* bar = nullptr) {
    return listed(kPixelLayouts.size(), [](std::size_t k) { return inproc::layoutName(kPixelLayouts[k]); }, bar);
}

// "offset, scatter, squash, glue, print or grain", from the section list.
std::string movableChoices() {
    return listed(kSlotCount, [](std::size_t k) { return sectionName(kMovable[k]); });
}

// %g keeps up to six significant digits and drops trailing zeros, so a range reads "0 to 1" and
// not "0.000000 to 1.000000". Its longest output is well under the 32 bytes of the buffer.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Counts the fewest insertions, deletions and substitutions that turn a into b, keeping a single
// row of the usual table. Swapped letters cost two: "grian" to "grain" is 2. An empty string is as
// far away as the other one is long. The comparison is exact, so callers bring both strings to one
// case first.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the cell up and to the left, which the single row would otherwise have lost:
        // row[0] is overwritten on the next line, and each later cell as the inner loop reaches
        // it.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value has to be saved before the assignment below replaces it, because it is
            // the diagonal neighbour of the next column.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Splits at the first '=', so a further one stays in the value and is judged by the number parser.
// The key is looked up as typed, and only the suggestion for an unknown key ignores case. The
// result pairs the slider's index in kSliders with its value.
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
    // Both ends of the range are allowed. The test is made on the double, before the value is
    // narrowed to float, so rounding can't decide whether a value passes.
    if (v < s.min || v > s.max)
        throw Failure("--set " + key + "=" + text + " is outside the slider's range " + num(s.min) +
                      " to " + num(s.max));
    return {i, static_cast<float>(v)};
}

// Shared by --on, --off and --order; `option` only serves to name the right one in the message.
// Case is ignored in the name, while the message quotes it as typed.
Section parseSection(const std::string& name, const char* option) {
    if (auto s = movableSection(lower(name))) return *s;
    std::string all;
    // The comma goes before every section that differs from the first, which works as long as
    // kMovable holds no section twice.
    for (const Section s : kMovable) all += std::string(s != kMovable[0] ? ", " : "") + sectionName(s);
    throw Failure(std::string(option) + ": unknown section \"" + name + "\" (one of " + all + ")");
}

// Sections come back in the order typed, and the ones left out are not filled in here. An empty
// piece, as in "grain,", is handed to parseSection as an empty name.
std::vector<Section> parseOrder(const std::string& arg) {
    std::vector<Section> order;
    std::size_t start = 0;
    while (true) {
        const auto comma = arg.find(',', start);
        // With no further comma the length is npos, which takes the rest of the string. `start`
        // may equal the size after a trailing comma; substr allows that and gives an empty string.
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

// Returns the first and last frame, both included. "1-48" gives 1 and 48, "7" gives 7 and 7, and
// "-5--2" splits at its second '-' into -5 and -2.
std::pair<long, long> parseFrames(const std::string& arg) {
    // A-B, or a single frame A; A may be negative, so the range splits at the
    // first '-' that follows a digit.
    std::size_t dash = std::string::npos;
    // Starting at 1 keeps a leading minus as a sign, and the digit test keeps the sign of the
    // second number from being taken for the separator. "-5" therefore finds no split and is a
    // single frame.
    for (std::size_t k = 1; k < arg.size(); ++k)
        if (arg[k] == '-' && arg[k - 1] >= '0' && arg[k - 1] <= '9') { dash = k; break; }
    long a = 0, b = 0;
    // The comma expression copies a to b only after a has parsed, so a single frame becomes a
    // range of one and the checks below need no separate case.
    const bool ok = dash == std::string::npos
                        ? (parseInt(arg, a) && (b = a, true))
                        : (parseInt(arg.substr(0, dash), a) && parseInt(arg.substr(dash + 1), b));
    if (!ok) throw Failure("--frames needs A-B, for example --frames 1-48 (got \"" + arg + "\")");
    // Frame numbers have at most 12 digits, as in the names of a sequence.
    constexpr long kMaxFrame = 999999999999L;
    if (a < -kMaxFrame || a > kMaxFrame || b < -kMaxFrame || b > kMaxFrame)
        throw Failure("--frames " + arg + ": frame numbers go from -999999999999 to 999999999999");
    // Equal ends pass, so "7-7" is one frame.
    if (b < a) throw Failure("--frames " + arg + ": the last frame comes before the first");
    return {a, b};
}

}  // namespace

// Unlike nearestName this has no limit on the distance: some key comes back however far off the
// input is, which lets the caller put it in its message without testing for empty. Among equally
// close keys the first in kSliders wins, since only a smaller distance replaces the best.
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

// Finds the name a typing slip most likely meant, or returns an empty string when none is close.
// Case, hyphens, underscores and spaces are dropped before comparing, yet the candidate is
// returned in its own spelling. Two edits are allowed up to 11 characters, three from 12 and four
// from 16. The distance must also be below the length of the name, or a two-letter word would
// match an unrelated one by replacing both letters. An empty name or an empty list gives an empty
// string.
std::string nearestName(const std::string& name, const std::vector<std::string>& names) {
    auto norm = [](const std::string& s) {
        std::string r;
        for (const char c : lower(s))
            if (c != '-' && c != '_' && c != ' ') r += c;
        return r;
    };
    const std::string n = norm(name);
    std::size_t best = SIZE_MAX;
    std::string found;
    for (const std::string& candidate : names) {
        const std::size_t d = editDistance(n, norm(candidate));
        if (d < best) { best = d; found = candidate; }
    }
    // A slip is a letter or two (a third in a long name), not another word.
    return best <= std::max<std::size_t>(2, n.size() / 4) && best < n.size() ? found : std::string();
}

// Separators are turned into spaces and not removed, so "night-halation" equals "Night Halation"
// but "nighthalation" does not. This is stricter than nearestName, because it decides identity and
// not a suggestion.
bool sameLookName(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& s) {
        std::string r = lower(s);
        for (char& c : r) if (c == '-' || c == '_') c = ' ';
        return r;
    };
    return norm(a) == norm(b);
}

namespace {

// ------------------------------------------------------------- the options

// What an option's value is chosen from, for the manual and the completion.
enum class Values {
    none,      // a flag
    free,      // a number or a word the user makes up
    input,     // a file it reads, never written (protected like the command's input)
    output,    // a file it writes
    listed,    // the choices its usage names: "--gpu software|off"
    looks,     // the effect's built-in looks
    spaces,    // the colour config's spaces
    codecs,    // the encoders whose settings the program knows
    sliders,   // KEY=VALUE over the slider keys
    sections,  // the six sections that move and switch
};

// One option of the command line: its names, whether it takes a value, the
// commands it serves, what it does to Options and how the usage text
// describes it. The table drives the parsing, the usage text, the manual
// and the completion.
struct OptionRow {
    const char* name;
    const char* alias;    // a short name, or null
    bool takesValue;
    // A list of one name, without a space, marks the option as that command's own. optionRow and
    // bashCompletion both test for the space, so a second command added here also changes how the
    // option is refused and completed elsewhere.
    const char* commands; // the commands it serves, space-separated
    // A plain function pointer, so the lambdas in the table can't capture anything. For a flag the
    // value passed is an empty string. Bad values are reported by throwing.
    void (*apply)(Options& o, const std::string& value);  // null: the farm reads it itself
    int group;            // heading of the usage text it sits under (kGroups)
    const char* usage;    // left column of the usage text, or null: described by another row
    const char* help;     // right column; '\n' starts another line of it
    // The text must end with its own newline: usageLines adds none after it, and manPage puts a
    // roff request straight behind it.
    std::string (*more)();  // lines the usage text adds after the help, or null
    Values values;        // what its value names: a file read or written, a look, ...
    FarmUse farm;         // how "farm render" passes it on to the job's chunks
};

// Used as an index into kGroups, so the two must keep the same order and length. The heading is
// printed whenever the group changes from one row to the next, so rows of one group have to stand
// together in kOptions.
enum Group { look, colour, time, output, exportLut, farm, hidden };

// The usage text's headings, by Group.
const char* const kGroups[] = {
    "\nLook:\n",
    "\nColour (OpenColorIO; the effect works on sRGB display values):\n",
    "\nTime:\n",
    "\nOutput:\n",
    R"(
export-lut: the look's colour per pixel, from source display values to output
display values, sampled over 0 to 1 (values the look takes outside 0 to 1 are
written as they are). {leftOut} and the vignette work across the
frame or over time and are left out; local squash has no effect. The look
options above apply; a LUT given with --lut goes in where --lut-position
puts it (after the look when not given), at --lut-amount.
)",
    "\nfarm render (besides the render's own options):\n",
    "",
};

// Ends the setter by throwing, so code after a failed check can assign without an else. The value
// goes through printable before it is quoted on the terminal.
[[noreturn]] void refuse(const std::string& what, const std::string& value) {
    throw Failure(what + " (got \"" + printable(value) + "\")");
}

constexpr const char* kSpaceName = "a colour space's name (\"brasswick spaces\" lists them)";

// A colour space's name or a config's file: never empty, which would
// otherwise quietly mean the default.
std::string named(const std::string& v, const char* option, const char* what) {
    if (v.empty()) refuse(std::string(option) + " takes " + what, v);
    return v;
}

// Both bounds are included, and `what` is the start of the whole message, not just the option's
// name. Callers cast the result to int, so the bounds they give must fit in one.
long wholeNumber(const std::string& v, long lo, long hi, const char* what) {
    long n = 0;
    if (!parseInt(v, n) || n < lo || n > hi) refuse(what, v);
    return n;
}

void setLutPosition(Options& o, const std::string& value) {
    const std::string v = lower(value);
    if (v == "off") o.lutPosition = 1;
    else if (v == "before") o.lutPosition = 2;
    else if (v == "after") o.lutPosition = 3;
    else refuse("--lut-position is off, before or after", value);
}

// 0 and 1 are both accepted. The option is left untouched unless the value passes, because the
// number is parsed into a local first.
void setLutAmount(Options& o, const std::string& value) {
    double v = 0.0;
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

// The result is stored before it is checked, which does no harm: when the name is unknown refuse
// throws, and the Options being filled is abandoned with it.
void setLayout(Options& o, const std::string& value) {
    o.layout = inproc::layoutNamed(lower(value));
    if (!o.layout) refuse("--layout is " + layoutChoices(), value);
}

void setFps(Options& o, const std::string& value) {
    Rate r;
    if (!parseRate(value, r)) refuse("--fps needs a frame rate such as 24, 23.976 or 24000/1001", value);
    o.fps = r;
}

// Both 0 and 86400 are accepted. The value stays a double, with no narrowing as for the LUT
// amount.
void setTime(Options& o, const std::string& value) {
    double t = 0.0;
    if (!parseNumber(value, t) || t < 0.0 || t > 86400.0) refuse("--time is a time in seconds from 0 to 86400", value);
    o.time = t;
}

// Checks only the shape of the name: lower-case letters, digits, '_' and '-'. Capitals are
// refused, not converted. Whether ffmpeg has such an encoder isn't looked at here.
void setCodec(Options& o, const std::string& value) {
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        refuse("--codec names an ffmpeg encoder such as libx264 or prores_ks", value);
    o.codec = value;
}

// The same check as for --codec, but without the hyphen, so "yuv-420p" is refused while "yuv420p"
// passes.
void setPixFmt(Options& o, const std::string& value) {
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        refuse("--pix-fmt names an ffmpeg pixel format such as yuv420p", value);
    o.pixFmt = value;
}

// The range is the format's or the encoder's own, checked once the output is
// known; here only that it is a whole number.
void setQuality(Options& o, const std::string& value) {
    // The bounds are wider than a scale needs and serve to keep the number small enough for an
    // int; a value that passes here can still be refused later.
    o.quality = static_cast<int>(wholeNumber(value, -1000, 1000,
                                             "--quality is a whole number on the output's own scale "
                                             "(\"brasswick help render\" lists them)"));
}

// Lowering the text first lets "1280X720" work too. The split is at the first 'x': for "1280x720"
// it is at index 4, which leaves 1280 and 720. The npos test comes first in the condition because
// the substr calls after it depend on a found position.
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

// Serves the --size row of export-lut; chart has a row of the same name with setChartSize.
// optionRow picks between them by the command.
void setLutSize(Options& o, const std::string& value) {
    long n = 0;
    if (!parseInt(value, n) || (n != 33 && n != 65)) refuse("--size of a LUT is 33 or 65 points per axis", value);
    o.lutSize = static_cast<int>(n);
}

// The commands each kind of option serves.
constexpr const char* kLookUsers = "render sheet export-lut farm";
// These lists each hold a space, so optionRow takes their options as shared: a command outside the
// list still accepts them instead of refusing. Using a list of one name would turn the option into
// a private one.
constexpr const char* kRenderers = "render sheet farm";
constexpr const char* kRender = "render farm";

using S = const std::string&;
using V = Values;
using F = FarmUse;
// Row order matters. It is the order of the usage text, the manual and the completion, and rows of
// a group must stay together so that its heading appears once. A name may have several rows, as
// --size has, if they serve different commands. A row without usage text, such as --off, is parsed
// and completed but described by its neighbour. --on and --off append to the same list, so their
// order on the command line is kept. A row whose choices are Values::listed must write them in its
// usage text as "NAME a|b", since the completion reads them from there.
const OptionRow kOptions[] = {
    {"--look", nullptr, true, "render export-lut farm", [](Options& o, S v) { o.look = v; }, look, "--look NAME",
     "a built-in look (see \"brasswick looks\"); default: none,\nevery slider at its default", nullptr, V::looks, F::passed},
    {"--look-file", nullptr, true, "render export-lut farm", [](Options& o, S v) { o.lookFile = v; }, look,
     "--look-file FILE.json", "a look document (the bench's Copy settings or\n--save-look)", nullptr, V::input, F::copied},
    {"--set", nullptr, true, kLookUsers, [](Options& o, S v) { o.sets.push_back(parseSet(v)); }, look,
     "--set KEY=VALUE", "set a slider (see \"brasswick params\"); repeatable", nullptr, V::sliders, F::passed},
    {"--on", nullptr, true, kLookUsers, [](Options& o, S v) { o.switches.emplace_back(parseSection(v, "--on"), true); },
     look, "--on SECTION, --off SECTION", "switch {sections}\n(default: as the look has them)", nullptr, V::sections, F::passed},
    {"--off", nullptr, true, kLookUsers,
     [](Options& o, S v) { o.switches.emplace_back(parseSection(v, "--off"), false); }, look, nullptr, nullptr, nullptr,
     V::sections, F::passed},
    {"--order", nullptr, true, kLookUsers, [](Options& o, S v) { o.order = parseOrder(v); }, look, "--order A,B,...",
     "chain order of the six sections; those left out\nfollow in their natural order", nullptr,
     V::sections, F::passed},
    {"--lut", nullptr, true, kLookUsers, [](Options& o, S v) { o.lut = v; }, look, "--lut FILE.cube",
     "load a .cube LUT", nullptr, V::input, F::copied},
    {"--lut-position", nullptr, true, kLookUsers, setLutPosition, look, "--lut-position off|before|after",
     "where the LUT goes (default: after the look)", nullptr, V::listed, F::passed},
    {"--lut-amount", nullptr, true, kLookUsers, setLutAmount, look, "--lut-amount X", "0 to 1 (default 1)", nullptr,
     V::free, F::passed},
    {"--grain-only", nullptr, false, kRenderers, [](Options& o, S) { o.grainOnly = true; }, look, "--grain-only",
     "show the grain alone", nullptr, V::none, F::passed},
    {"--save-look", nullptr, true, "render", [](Options& o, S v) { o.saveLook = v; }, look, "--save-look FILE.json",
     "also write the look the render used (look, --set,\n--on/--off, --order, LUT position and amount) as a\n"
     "look document for --look-file and the bench",
     nullptr, V::output, F::passed},
    {"--gpu", nullptr, true, kRenderers, setGpu, look, "--gpu auto|vulkan|software|off",
     "auto: a real GPU through Vulkan when there is one, else\n"
     "the software renderer; vulkan: any Vulkan device (a CPU\n"
     "driver such as lavapipe too), an error when it can't\n"
     "render; software: the software GPU device; off: the\n"
     "software renderer only (see \"brasswick gpus\")", nullptr, V::listed, F::passed},
    {"--layout", nullptr, true, kRenderers, setLayout, look, "--layout {layouts}",
     "pixel layout offered to the effect (default: from\nthe input's depth; float input uses prfloat)", nullptr,
     V::listed, F::passed},
    {"--input-space", nullptr, true, "render sheet export-lut bench farm", [](Options& o, S v) { o.inputSpace = named(v, "--input-space", kSpaceName); },
     colour, "--input-space NAME",
     "the source's colour space (see \"brasswick spaces\"); a\n"
     "scene-linear or log space reaches the effect through the\n"
     "config's display rendering. Default: 8/16-bit input is\n"
     "display values as they are; a float OpenEXR is taken\n"
     "from its colour-space metadata, else as scene-linear\n"
     "Rec.709. \"display\" keeps any input's values as they are",
     nullptr, V::spaces, F::passed},
    {"--output-space", nullptr, true, kRender, [](Options& o, S v) { o.outputSpace = named(v, "--output-space", kSpaceName); }, colour,
     "--output-space NAME",
     "the output's colour space; a scene or log space goes\n"
     "back through the rendering's inverse. Default: a float\n"
     "OpenEXR made from a float OpenEXR returns to the input's\n"
     "space; anything else holds display values (\"display\")",
     nullptr, V::spaces, F::passed},
    {"--ocio", nullptr, true, "render sheet export-lut bench spaces farm", [](Options& o, S v) { o.ocio = named(v, "--ocio", "an OpenColorIO config file"); }, colour,
     "--ocio CONFIG", "an OpenColorIO config (default: $OCIO, else our own)", nullptr, V::input, F::config},
    {"--fps", nullptr, true, "render bench farm", setFps, time, "--fps RATE",
     "frame rate of a sequence (default 24) or override of a clip's", nullptr, V::free, F::passed},
    {"--time", nullptr, true, "render sheet", setTime, time, "--time SECONDS",
     "time of a still (grain and jitter move with time;\ndefault 0)", nullptr, V::free, F::passed},
    {"--frames", nullptr, true, "render sheet farm", [](Options& o, S v) { o.frames = parseFrames(v); }, time,
     "--frames A-B", "render only frames A to B (sequence numbers or clip\nframes from 0; default: all)", nullptr,
     V::free, F::dropped},
    {"--allow-gaps", nullptr, false, kRender, [](Options& o, S) { o.allowGaps = true; }, time, "--allow-gaps",
     "a sequence with missing frames: each holds the frame\nbefore (said on stderr); without it they are an error",
     nullptr, V::none, F::passed},
    {"--codec", nullptr, true, kRender, setCodec, output, "--codec NAME",
     "clips: ffmpeg encoder (default: the input's codec family\n"
     "where the container takes it, with its bit depth,\n"
     "chroma subsampling and ProRes profile; a sequence into\n"
     ".mov: ProRes 4444 with alpha, 422 HQ without;\n"
     "otherwise libx264)",
     nullptr, V::codecs, F::encoding},
    {"--pix-fmt", nullptr, true, kRender, setPixFmt, output, "--pix-fmt NAME",
     "clips: ffmpeg pixel format (yuv420p, yuv422p10le, ...)", nullptr, V::free, F::encoding},
    {"--quality", nullptr, true, kRender, setQuality, output, "--quality N",
     "clips: on the encoder's own scale; stills: the format's own:",
     [] { return qualityScales() + stillQualityScales(); }, V::free, F::encoding},
    {"--no-sound", nullptr, false, kRender, [](Options& o, S) { o.noSound = true; }, output, "--no-sound",
     "clips: leave out the source's sound", nullptr, V::none, F::dropped},
    {"--progress-file", nullptr, true, "render", [](Options& o, S v) { o.progressFile = v; }, output,
     "--progress-file FILE",
     "keep the number of frames rendered in FILE, replaced\nwhole about twice a second (for a script or the farm\n"
     "following the render)",
     nullptr, V::output, F::dropped},
    {"--overwrite", "-y", false, "render sheet chart export-lut farm", [](Options& o, S) { o.overwrite = true; },
     output, "--overwrite, -y", "replace an existing output", nullptr, V::none, F::dropped},
    {"--quiet", "-q", false, "render sheet bench farm", [](Options& o, S) { o.quiet = true; }, output, "--quiet, -q",
     "no progress bar", nullptr, V::none, F::dropped},
    {"--width", nullptr, true, "sheet",
     [](Options& o, S v) {
         // The upper bound of 4096 is what makes the cast to int lossless; wholeNumber itself
         // works in long.
         o.sheetWidth = static_cast<int>(wholeNumber(v, 16, 4096, "--width is a whole number of pixels from 16 to 4096"));
     },
     output, "--width N", "sheet: width of each picture (default 480)", nullptr, V::free, F::passed},
    {"--size", nullptr, true, "chart", setChartSize, output, "--size WxH", "chart: size (default 1280x720)", nullptr,
     V::free, F::passed},
    {"--port", nullptr, true, "bench",
     [](Options& o, S v) {
         o.port = static_cast<int>(
             wholeNumber(v, 0, 65535, "--port is a port number from 0 (any free port) to 65535"));
     },
     output, "--port N", "bench: port on 127.0.0.1 (default: any free port)", nullptr, V::free, F::passed},
    {"--size", nullptr, true, "export-lut", setLutSize, exportLut, "--size 33|65", "grid points per axis (default 33)",
     nullptr, V::listed, F::passed},
    {"--check", nullptr, true, "export-lut", [](Options& o, S v) { o.check = v; }, exportLut, "--check IMAGE",
     "render IMAGE in float without the parts left out and\nreport the largest difference from the LUT applied",
     nullptr, V::input, F::passed},
    // The farm's own options, read by the farm before the render's.
    {"--chunk", nullptr, true, "farm", nullptr, farm, "--chunk N",
     "frames per task (default: a few minutes' work each,\nfrom the frame size)", nullptr, V::free, F::passed},
    {"--partition", nullptr, true, "farm", nullptr, farm, "--partition P", "the Slurm partition (default: Slurm's)",
     nullptr, V::free, F::passed},
    {"--sbatch", nullptr, true, "farm", nullptr, farm, "--sbatch ARG",
     "one more sbatch option, such as --time=2:00:00; repeatable", nullptr, V::free, F::passed},
    {"--wait", nullptr, false, "farm", nullptr, farm, "--wait", "wait for the job and report how it ended", nullptr,
     V::none, F::passed},
    {"--single-encode", nullptr, false, "farm", nullptr, farm, "--single-encode",
     "clips: lossless chunks encoded once into the clip by\nthe last step, instead of each chunk encoded in the\n"
     "clip's settings and joined as they are",
     nullptr, V::none, F::passed},
    {"--dry-run", nullptr, false, "farm", nullptr, farm, "--dry-run", "write the job's scripts and say what would run",
     nullptr, V::none, F::passed},
    {"--help", "-h", false, "render sheet chart export-lut bench looks params spaces farm",
     [](Options& o, S) { o.helpTopic = o.command; o.command = "help"; }, hidden, nullptr, nullptr, nullptr, V::none, F::passed},
};

// Spaces are put around both the list and the name so that only whole words match: "look" is not
// found in a list that holds "looks".
bool serves(const OptionRow& r, const std::string& command) {
    const std::string list = std::string(" ") + r.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

// The row of option `name` for `command`: a row that serves the command
// comes first, else a row shared by several commands (the commands are
// lenient about each other's shared options); a command's own option
// (--check, --port, --width, --size) is refused elsewhere, naming its owner.
const OptionRow* optionRow(const std::string& name, const std::string& command) {
    // The first shared row is only a fallback. The loop goes on after finding it, because a later
    // row of the same name may serve the command itself.
    const OptionRow* any = nullptr;
    std::string owner;
    for (const OptionRow& r : kOptions) {
        if (name != r.name && (r.alias == nullptr || name != r.alias)) continue;
        // Rows without a function have nothing to call, so they are passed over. Outside the farm,
        // --chunk thus ends as an unknown option, with null returned.
        if (r.apply == nullptr) continue;  // the farm's own: the farm takes them first
        if (serves(r, command)) return &r;
        // No space in the list means a single command owns the option. Owners are collected, so
        // --size given to render is refused with "it is an option of chart and export-lut".
        if (std::strchr(r.commands, ' ') == nullptr) owner += std::string(owner.empty() ? "" : " and ") + r.commands;
        else if (any == nullptr) any = &r;
    }
    // Refused here only when no shared row was found. Null means that no usable row has the name
    // at all, and the caller turns that into a suggestion.
    if (any == nullptr && !owner.empty())
        throw Failure("unknown option " + name + " for " + command + "; it is an option of " + owner);
    return any;
}

// A row's or heading's text with {layouts}, {sections} and {leftOut} filled
// in from their lists.
std::string filled(const char* text, const char* bar = "|") {
    // A null text counts as empty, which lets callers pass a row's missing usage or help directly.
    std::string s = text ? text : "";
    // Each placeholder is replaced once, at its first place in the text, so a text can't use the
    // same one twice. The bar only affects {layouts}; the other two keep their own wording.
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"{layouts}", layoutChoices(bar)},
                                      std::pair<const char*, std::string>{"{sections}", movableChoices()},
                                      std::pair<const char*, std::string>{"{leftOut}", lutLeftOutTitles()}})
        if (const auto at = s.find(name); at != std::string::npos) s.replace(at, std::strlen(name), value);
    return s;
}

// The choices a row's usage names: "off|before|after" of "--lut-position off|before|after".
std::vector<std::string> listedChoices(const OptionRow& r) {
    // The text is filled in before it is split, so "--layout {layouts}" yields the layout names.
    // They are joined with '|' by default, the same sign the loop below cuts at.
    const std::string u = filled(r.usage);
    std::vector<std::string> out;
    const auto space = u.find(' ');
    if (space == std::string::npos) return out;
    std::string rest = u.substr(space + 1);
    // Each turn takes the piece before the first bar and erases it together with the bar.
    // "off|before|after" gives "off", then "before", and leaves "after" for the line behind the
    // loop.
    for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
        out.push_back(rest.substr(0, bar));
    out.push_back(rest);
    return out;
}

// Text in a column: its second and later lines start `column` spaces in.
std::string besideColumn(const std::string& text, std::size_t column) {
    // The first line gets no indent because the caller has already brought the text to the column.
    const std::vector<std::string> lines = splitLines(text);
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) out += (k == 0 ? "" : "\n" + std::string(column, ' ')) + lines[k];
    return out;
}

// A row's lines of the usage text: the left column, then the help beside it.
std::string usageLines(const OptionRow& r) {
    constexpr std::size_t kHelpColumn = 26;
    std::string line = "  " + filled(r.usage);
    const std::string help = filled(r.help);
    if (!help.empty()) {
        // "  --set KEY=VALUE" is 17 long and gets 9 spaces. "  --on SECTION, --off SECTION" is 29
        // long, past the column, so its help starts on the next line. A left column of exactly 26
        // also goes to the next line, as no gap would remain.
        line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ')
                                          : "\n" + std::string(kHelpColumn, ' ');
        line += besideColumn(help, kHelpColumn);
    }
    line += "\n";
    if (r.more) line += r.more();
    return line;
}

// The usage text's lines of the options, heading by heading; with a
// command, only those it serves.
std::string optionsUsage(const std::string& command = std::string()) {
    std::string text;
    // No group has this value, so the first row printed brings its heading with it.
    int group = -1;
    for (const OptionRow& r : kOptions) {
        // A row without usage text has nothing to print and must not trigger a heading either, so
        // this test comes before the group is compared.
        if (r.usage == nullptr || r.group == hidden) continue;
        // The general text leaves out the farm's group, which appears on the farm's own help page.
        // For a named command the group doesn't matter, only whether the row serves it.
        if (command.empty() ? r.group == farm : !serves(r, command)) continue;
        if (r.group != group) {
            group = r.group;
            // A command's own page has its own heading for the export-lut text.
            text += command.empty() || group != exportLut ? filled(kGroups[group]) : "\nexport-lut:\n";
        }
        text += usageLines(r);
    }
    return text;
}

// ------------------------------------------------------------- the commands

// One command: its name, the arguments after it, what it does, how many
// file names it takes and the function that runs it. The table drives the
// parsing, the dispatch, the usage text, the manual and the completion.
struct CommandRow {
    const char* name;
    // Each form is printed after "brasswick NAME", so a form must not repeat the command at its
    // start; alternatives after a '|' on the same line do have to spell it out.
    const char* args;     // after "brasswick NAME"; '\n' starts another form
    const char* summary;  // '\n' starts another line of it
    // Both bounds are included. A negative minimum makes parseOptions hand over the raw arguments
    // before any option is looked up.
    int minPaths, maxPaths;  // -1: the command reads its own arguments (farm), in Options::paths
    int (*run)(const Options& o, const volatile std::sig_atomic_t& stop);
};

// The chosen text is a temporary that lives until the call to fputs has ended, so the pointer from
// c_str stays valid for the printing. The topic must be a known command, which checkPaths has seen
// to, or commandHelp throws.
int runHelp(const Options& o, const volatile std::sig_atomic_t&) {
    std::fputs((o.helpTopic.empty() ? usageText() : commandHelp(o.helpTopic)).c_str(), stdout);
    return 0;
}

int runBenchQuietly(const Options& o, const volatile std::sig_atomic_t& stop) {
    interrupt::say("");  // Ctrl-C is how the bench stops: nothing to report
    return runBench(o, stop);
}

int runFarmCommand(const Options& o, const volatile std::sig_atomic_t& stop) { return runFarm(o.paths, stop); }

// The order of the rows is the order shown to the user. Names must be unique, because commandRow
// stops at the first match, and each is also a word in the option table's command lists: a rename
// has to be made in both tables.
const CommandRow kCommands[] = {
    {"render", "INPUT OUTPUT [options]", "render through the effect", 2, 2, runRender},
    {"sheet", "INPUT OUTPUT.png [options]", "contact sheet: the source and each built-in look", 2, 2, runSheet},
    {"chart", "OUTPUT [--size WxH]", "write a synthetic test chart", 1, 1, runChart},
    {"export-lut", "--look NAME|--look-file FILE.json [options] OUTPUT.cube", "the look's colour as a 3D .cube LUT",
     1, 1, runExportLut},
    {"bench", "[IMAGE|CLIP] [--port N]",
     "look editor in the browser with a live preview\n(of the chart when no picture is named); prints\n"
     "its address, http://127.0.0.1:PORT/",
     0, 1, runBenchQuietly},
    {"farm",
     "render INPUT OUTPUT [options] [--chunk N] [--partition P] [--sbatch ARG]... [--wait] [--dry-run]\n"
     "status JOB | farm retry JOB [--overwrite] [--wait]\nlist | farm cancel JOB",
     "the render as a Slurm job array of chunks;\na farm job's progress (exit 0: written or going,\n1: failed, cancelled or lost); its failed chunks again;\nthe jobs submitted from here; cancel one",
     -1, -1, runFarmCommand},
    {"looks", "", "list the built-in looks", 0, 0, runLooks},
    {"params", "", "list every slider: key, name, range, default, section", 0, 0, runParams},
    {"spaces", "[--ocio CONFIG]", "list the colour spaces of the active OpenColorIO config", 0, 0, runSpaces},
    {"gpus", "", "list the GPU devices the effect finds through Vulkan", 0, 0, runGpus},
    {"help", "[COMMAND]", "this text, or one command's usage, options and defaults", 0, 1, runHelp},
    {"version", "", "the program's and the effect's versions", 0, 0, runVersion},
};

// The pointer refers to the static table, so it never has to be freed and stays valid. Null means
// an unknown name.
const CommandRow* commandRow(const std::string& name) {
    for (const CommandRow& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The forms of a command's arguments, a line each ("" for none).
std::vector<std::string> formsOf(const CommandRow& c) {
    std::vector<std::string> forms = splitLines(c.args);
    // Callers print one line per form, so a command without arguments needs one empty form to be
    // listed at all.
    if (forms.empty()) forms.emplace_back();
    return forms;
}

std::vector<std::string> commandNames() {
    std::vector<std::string> names;
    for (const CommandRow& c : kCommands) names.push_back(c.name);
    return names;
}

// "usage: brasswick render INPUT OUTPUT [options]", a line per form.
std::string usageOf(const CommandRow& c, const char* lead = "usage: ") {
    // Later forms are indented by the length of the lead, seven spaces under "usage: ", so that
    // each "brasswick" lines up. No newline is added at the end; callers add what they need.
    std::string text;
    const std::string indent(std::strlen(lead), ' ');
    const std::vector<std::string> forms = formsOf(c);
    for (std::size_t k = 0; k < forms.size(); ++k)
        text += (k == 0 ? lead : "\n" + indent) + "brasswick " + c.name + (forms[k].empty() ? "" : " ") + forms[k];
    return text;
}

// The command: args[0], with -h, --help and --version as its other names.
std::string commandOf(const std::vector<std::string>& args) {
    // Other functions also call this just for its exception when a name is unknown, so the wording
    // of that message lives in one place.
    if (args.empty()) throw Failure("no command given; \"brasswick help\" shows the usage");
    std::string c = args[0];
    if (c == "-h" || c == "--help") c = "help";
    if (c == "--version") c = "version";
    if (commandRow(c) == nullptr) {
        // Aliases are resolved before this point, so the suggestion is only drawn from the names
        // in the table. It is empty when nothing is close, and then the message leaves the
        // question out.
        const std::string near = nearestName(c, commandNames());
        throw Failure("unknown command \"" + c + "\"" + (near.empty() ? "" : "; did you mean \"" + near + "\"?") +
                      " (\"brasswick help\" shows the usage)");
    }
    return c;
}

// Tells a file name or number from an option. An empty string, a lone "-" and "-5" are positional,
// while "-y", "--look" and "--" are not. A file name that starts with '-' and no digit has to come
// after "--".
bool isPositional(const std::string& a) { return a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9'); }

// The message for an option nobody knows: a slider key points to --set, a
// slip to the option meant.
[[noreturn]] void unknownOption(const std::string& a, const std::optional<std::string>& value,
                                const std::vector<std::string>& args, std::size_t k) {
    // Leading hyphens are dropped so that --grain can be compared with the slider key grain.
    const std::string bare = a.substr(a.find_first_not_of('-'));
    const int slider = sliderIndex(bare.c_str());
    const std::string key = slider >= 0 ? bare : nearestName(bare, [] {
        std::vector<std::string> keys;
        for (const Slider& s : kSliders) keys.push_back(s.key);
        return keys;
    }());
    std::vector<std::string> names;
    for (const OptionRow& r : kOptions) {
        names.push_back(r.name);
        if (r.alias) names.push_back(r.alias);
    }
    const std::string near = nearestName(a, names);
    // An exact slider key wins over an option with a similar name. If the key is only a near
    // match, a near option wins, and the slider is suggested only when there is no such option.
    if (slider >= 0 || (near.empty() && !key.empty())) {
        // Completes the suggestion with what the user typed: "--grain=0.08" and "--grain 0.08"
        // both lead to "--set grain=0.08". The next argument is used only if it doesn't look like
        // an option; failing that, the word VALUE stands in.
        const std::string v = value ? *value : k + 1 < args.size() && isPositional(args[k + 1]) ? args[k + 1] : "VALUE";
        throw Failure("unknown option " + a + "; sliders are set with --set " + key + "=" + v +
                      " (\"brasswick params\" lists them)");
    }
    if (!near.empty()) throw Failure("unknown option " + a + "; did you mean " + near + "?");
    throw Failure("unknown option " + a + "; \"brasswick help\" shows the usage");
}

// Options and file names after the command, into o.
void readArguments(const std::vector<std::string>& args, Options& o) {
    bool positionalOnly = false;
    // Index 0 is the command, which has already been read.
    for (std::size_t k = 1; k < args.size(); ++k) {
        std::string a = args[k];
        if (positionalOnly || isPositional(a)) {
            o.paths.push_back(a);
            continue;
        }
        // Everything after "--" is a path, including names that start with a hyphen. The marker
        // itself is not kept.
        if (a == "--") { positionalOnly = true; continue; }
        std::optional<std::string> value;
        // Only long options can carry a value behind '='. "--look=" gives an empty value that
        // counts as given, which is why an optional is used and not an empty string.
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        // --help changes the command to "help" in the middle of the loop. Options after it are
        // still looked up for the command it was typed with, so "render --help --quiet" is
        // accepted.
        const OptionRow* row = optionRow(a, o.command == "help" ? o.helpTopic : o.command);
        if (row == nullptr) unknownOption(a, value, args, k);
        if (!row->takesValue && value) throw Failure(a + " takes no value");
        if (row->takesValue && !value) {
            if (k + 1 >= args.size()) throw Failure(a + " needs a value");
            // The next argument is taken whatever it looks like, so "--frames -5--2" works without
            // an '='. Advancing k keeps the loop from reading it again as a path or option.
            value = args[++k];
        }
        // The function pointer is never null here, as optionRow passes over rows without one. A
        // flag gets an empty string.
        row->apply(o, value.value_or(std::string()));
        // Recorded after the row has accepted the value, with the name as typed, alias included,
        // and no '=' part. farmUse and namesInput look names up in this form. For a flag the value
        // is absent.
        o.given.push_back({a, value});
    }
}

// The count of file names each command takes.
void checkPaths(Options& o) {
    if (o.command == "help") {
        // "brasswick help render": the command asked about.
        if (o.helpTopic.empty() && !o.paths.empty()) o.helpTopic = o.paths[0];
        if (o.paths.size() > 1 || (!o.helpTopic.empty() && commandRow(o.helpTopic) == nullptr))
            commandOf({o.paths.back()});  // the unknown command's message
        return;
    }
    // The command has been checked by commandOf, so the lookup can't give null here.
    const CommandRow& c = *commandRow(o.command);
    const auto n = static_cast<int>(o.paths.size());
    if (c.minPaths < 0 || (n >= c.minPaths && n <= c.maxPaths)) return;
    // A command without files gets this sentence, since its usage line alone would not say what
    // was wrong. For the others the usage line shows which names are expected.
    if (c.maxPaths == 0) throw Failure("brasswick " + o.command + " takes no file names");
    throw Failure(usageOf(c));
}

// Text `t` for man(7): backslashes escaped, no line starting with a control
// character, hyphens of option names as minus signs.
std::string roff(const std::string& t) {
    std::string out;
    // Starts as true because the text may be placed at the start of a line. A leading '.' or quote
    // would be read by roff as a request and the line would vanish from the page; the "\&" before
    // it prints nothing and prevents that.
    bool lineStart = true;
    for (std::size_t k = 0; k < t.size(); ++k) {
        const char c = t[k];
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        // The backslash is written as "\e", so text must go through this function only once: a
        // second pass would escape the escapes.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        lineStart = c == '\n';
    }
    return out;
}

// Help text joined into one paragraph (its '\n's were only line breaks).
std::string paragraph(const std::string& t) {
    std::string out = t;
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// A completion word list as one shell word in single quotes.
std::string shellWords(const std::vector<std::string>& words) {
    // Words are separated by newlines, because the script splits at newlines only and names with
    // spaces must stay whole. A single quote can't appear inside single quotes, so it closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (std::size_t k = 0; k < words.size(); ++k) {
        out += k ? "\n" : "";
        for (const char c : words[k]) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
    }
    return out + "'";
}

// A look's name as a completion word: "Night halation" as night-halation,
// which --look takes as the same look.
std::string lookWord(const std::string& name) {
    // Works because sameLookName turns hyphens into spaces and ignores case, so night-halation and
    // "Night halation" compare equal.
    std::string w = lower(name);
    std::replace(w.begin(), w.end(), ' ', '-');
    return w;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    o.command = commandOf(args);
    if (commandRow(o.command)->minPaths < 0) {
        // A command that reads its own arguments (farm): they go to it as
        // they are, except a lone request for its help.
        o.paths.assign(args.begin() + 1, args.end());
        // Only a single argument counts as the request for help. In "farm render --help" the whole
        // list goes to the farm. The paths are cleared so that the help command isn't left holding
        // the flag as a file name.
        if (o.paths.size() == 1 && (o.paths[0] == "--help" || o.paths[0] == "-h" || o.paths[0] == "help")) {
            o.helpTopic = o.command;
            o.command = "help";
            o.paths.clear();
        }
        return o;
    }
    // The options have to be read before the paths are counted: --help may turn the command into
    // "help", which has a different count.
    readArguments(args, o);
    checkPaths(o);
    return o;
}

// Expects a name as stored in Options::given, long or short, without a value. The farm's own rows
// are skipped, as in optionRow, and a name without a row counts as passed. With several rows of
// one name the first one answers, so such rows need the same FarmUse.
FarmUse farmUse(const std::string& name) {
    for (const OptionRow& r : kOptions)
        if (r.apply != nullptr && (name == r.name || (r.alias != nullptr && name == r.alias))) return r.farm;
    return FarmUse::passed;
}

// Looks a name up in the same way as farmUse. It is true for options like --lut and --check, whose
// file is read, and false for --save-look, whose file is written. An unknown name is no input.
bool namesInput(const std::string& name) {
    for (const OptionRow& r : kOptions)
        if (r.apply != nullptr && (name == r.name || (r.alias != nullptr && name == r.alias))) return r.values == Values::input;
    return false;
}

FrameRange frameRange(const Options& o) { return {o.frames, o.allowGaps}; }

// Returns what the command's function returns. `stop` is passed on by reference, so a running
// command sees a change made to it by a signal handler.
int runCommand(const Options& o, const volatile std::sig_atomic_t& stop) {
    const CommandRow* c = commandRow(o.command);
    if (c == nullptr) commandOf({o.command});  // the unknown command's message
    return c->run(o, stop);
}

// --ocio comes before the environment variable. An empty result means that neither names a config.
std::string colourConfigFile(const Options& o) {
    if (!o.ocio.empty()) return o.ocio;
    const char* env = std::getenv("OCIO");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return env != nullptr ? env : std::string();
}

std::string usageText() {
    std::string commands;
    for (const CommandRow& c : kCommands) {
        std::string line = usageOf(c, "  ");
        // The summary beside the last line of the usage when it fits, else below it.
        constexpr std::size_t kColumn = 44;
        // Only the last form matters for the layout, so the length is counted from behind the last
        // newline, or over the whole text when there is none.
        const std::size_t lastLine = line.size() - (line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
        // "  brasswick gpus" is 16 long and gets 28 spaces. At exactly 44 the padding would be
        // empty and the words would run together, so one space is put in. Anything longer sends
        // the summary to the next line, at the same column.
        line += lastLine < kColumn ? std::string(kColumn - lastLine, ' ')
                : lastLine == kColumn ? std::string(" ") : "\n" + std::string(kColumn, ' ');
        commands += line + besideColumn(c.summary, kColumn) + "\n";
    }
    return R"(brasswick: film emulation for stills, image sequences and clips

Usage:
)" + commands + R"(
INPUT and OUTPUT: a still (PNG, TIFF, OpenEXR, JPEG, DPX, ...), a numbered
sequence (shot.%04d.exr or shot.####.exr) or a clip (anything ffmpeg reads
or writes; audio is carried over). "brasswick help COMMAND" shows one
command's options and defaults.
)" + optionsUsage() + R"(
Output is written beside the target under a temporary name and renamed into
place when complete; the input is never written.
)";
}

std::string commandHelp(const std::string& command) {
    const CommandRow* c = commandRow(command);
    // Throws with the usual message for an unknown command, so c is not used when it is null.
    if (c == nullptr) commandOf({command});
    std::string summary = c->summary;
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    std::string text = usageOf(*c) + "\n\n" + summary + ".\n";
    if (command == "render" || command == "sheet" || command == "farm")
        text += "\nINPUT and OUTPUT: a still (PNG, TIFF, OpenEXR, JPEG, DPX, ...), a numbered\n"
                "sequence (shot.%04d.exr or shot.####.exr) or a clip (anything ffmpeg reads\n"
                "or writes; audio is carried over).\n";
    // For the farm this includes its own options as well as the render options it serves, the part
    // that the general usage text leaves out.
    const std::string options = optionsUsage(command);
    if (!options.empty()) text += options;
    if (command == "render" || command == "farm")
        text += "\nOutput is written beside the target under a temporary name and renamed into\n"
                "place when complete; the input is never written.\n";
    return text;
}

// Builds the page as roff source. Names that the tables here don't hold, such as looks, colour
// spaces and encoders, come in through the catalogue. Table and catalogue text passes through
// roff(), while the literals here already carry their escapes and must not.
std::string manPage(const Catalogue& cat) {
    std::string m = ".\\\" Written by brasswick from its own command and option tables.\n";
    m += ".TH BRASSWICK 1 \"\" \"" + roff(cat.version) + "\" \"User Commands\"\n";
    m += ".SH NAME\nbrasswick \\- film emulation for stills, image sequences and clips\n";
    m += ".SH SYNOPSIS\n";
    for (const CommandRow& c : kCommands) {
        // ".br" after each form keeps it on a line of its own; roff would otherwise run the lines
        // together into a paragraph.
        for (const std::string& form : formsOf(c))
            m += ".B brasswick " + std::string(c.name) + "\n" + (form.empty() ? "" : roff(form) + "\n") + ".br\n";
    }
    m += ".SH DESCRIPTION\n"
         "brasswick renders pictures through a film-emulation effect: stills (PNG, TIFF, OpenEXR, JPEG, DPX, ...), "
         "numbered sequences (shot.%04d.exr or shot.####.exr) and clips (anything ffmpeg reads or writes; audio is "
         "carried over). Output is written beside the target under a temporary name and renamed into place when "
         "complete; the input is never written.\n";
    m += ".SH COMMANDS\n";
    for (const CommandRow& c : kCommands) {
        m += ".TP\n.B " + std::string(c.name) + "\n" + roff(paragraph(c.summary)) + ".";
        std::string opts;
        // The test is on the hidden group and not on the usage text, so --off, which has no text
        // of its own, is still named in the list.
        for (const OptionRow& r : kOptions)
            if (r.group != hidden && serves(r, c.name)) opts += std::string(opts.empty() ? "" : ", ") + r.name;
        if (!opts.empty()) m += " Options: " + roff(opts) + ".";
        m += "\n";
    }
    int group = -1;
    m += ".SH OPTIONS\n";
    for (const OptionRow& r : kOptions) {
        if (r.usage == nullptr || r.group == hidden) continue;
        if (r.group != group) {
            group = r.group;
            std::string heading = filled(kGroups[group]);
            // The headings start with a blank line for the terminal. It has to go, because the
            // text lands inside the quotes of a ".SS" request.
            heading.erase(0, heading.find_first_not_of('\n'));
            const auto end = heading.find(":\n");
            // Two kinds of heading are told apart. "Look:\n" ends in its colon and becomes just
            // "Look". The export-lut heading goes on after the colon, so it is joined into one
            // paragraph, and the lines below use "export-lut" as the title and the rest as body
            // text.
            if (end != std::string::npos && end + 2 >= heading.size()) heading = heading.substr(0, end);
            else heading = paragraph(heading);
            m += ".SS \"" + roff(heading.substr(0, heading.find(':'))) + "\"\n";
            if (heading.find(':') != std::string::npos && heading.find(':') + 1 < heading.size())
                m += roff(heading.substr(heading.find(':') + 1)) + "\n";
        }
        // ".TP" takes the next line as the tag, so the usage must stay on one line, while the help
        // is joined because roff breaks lines itself.
        m += ".TP\n.B " + roff(filled(r.usage)) + "\n" + roff(paragraph(filled(r.help)));
        // The scales are laid out in lines, so filling is switched off around them. ".fi" must
        // start a line, which relies on the text ending in a newline.
        if (r.more) m += "\n.nf\n" + roff(r.more()) + ".fi";
        m += "\n";
    }
    m += ".SH LOOKS\nBuilt-in looks for \\fB\\-\\-look\\fR (case, spaces and hyphens do not matter):\n";
    for (const std::string& l : cat.looks) m += ".br\n" + roff(l) + "\n";
    // Here too the slider list must end with a newline, or ".fi" would be printed as text.
    m += ".SH SLIDERS\nSliders for \\fB\\-\\-set KEY=VALUE\\fR:\n.nf\n" + roff(cat.sliders) + ".fi\n";
    m += ".SH COLOUR SPACES\nNames for \\fB\\-\\-input\\-space\\fR and \\fB\\-\\-output\\-space\\fR in the built-in "
         "config (\\fB\\-\\-ocio\\fR or $OCIO name others):\n";
    for (const std::string& s : cat.spaces) m += ".br\n" + roff(s) + "\n";
    m += ".SH CODECS\nEncoders whose defaults and quality scales brasswick knows (any ffmpeg encoder can be "
         "named with \\fB\\-\\-codec\\fR):\n.br\n" + roff([&] {
             std::string t;
             for (const std::string& c : cat.codecs) t += (t.empty() ? "" : ", ") + c;
             return t;
         }()) + "\n";
    // These codes are written out by hand, as are the files and examples below, so a change in
    // what the program returns has to be repeated here.
    m += ".SH EXIT STATUS\n.TP\n0\nthe command did what it was asked; an output is complete and in place\n"
         ".TP\n1\nit failed: one line on standard error names the file and the reason, and no output is left "
         "behind\n.TP\n130\ninterrupted (SIGINT, Ctrl-C); nothing was written\n"
         ".TP\n143\nterminated (SIGTERM); nothing was written\n";
    m += ".SH ENVIRONMENT\n.TP\n.B OCIO\nthe OpenColorIO config used when \\fB\\-\\-ocio\\fR is not given\n";
    m += ".SH FILES\n.TP\n.I lib/brasswick/brasswick_effect.so\nthe effect module, found beside the program "
         "proper (lib/brasswick/brasswick\\-main) relative to the installed \\fBbrasswick\\fR\n";
    m += ".SH EXAMPLES\n.nf\n"
         "brasswick render clip.mov out.mov \\-\\-look \"Night halation\"\n"
         "brasswick render in.exr out.exr \\-\\-set grain=0.08 \\-\\-save\\-look mine.json\n"
         "brasswick render 'shot.%04d.exr' 'graded.%04d.exr' \\-\\-look\\-file mine.json\n"
         "brasswick help render\n.fi\n";
    return m;
}

std::string bashCompletion(const Catalogue& cat) {
    std::vector<std::string> looks, sections, keys;
    for (const std::string& l : cat.looks) looks.push_back(lookWord(l));
    for (const Section s : kMovable) sections.push_back(sectionName(s));
    // The '=' is part of the word, so completing --set leaves the cursor where the value goes.
    for (const Slider& s : kSliders) keys.push_back(std::string(s.key) + "=");
    // The script is assembled in one string: a helper that filters words, then a case on the
    // previous word for option values, then a case on the command for its options. Since words are
    // split at newlines only, a colour space with spaces in its name is offered whole.
    std::string b = "# bash completion for brasswick, written by brasswick from its own command and option tables.\n"
                    "# The words of $1 (a line each, spaces allowed) that start with $cur;\n"
                    "# readline quotes them (-o filenames).\n"
                    "_brasswick_words() {\n"
                    "    local IFS=$'\\n' w\n"
                    "    COMPREPLY=()\n"
                    "    for w in $(compgen -W \"$1\" -- \"$cur\"); do COMPREPLY+=(\"$w\"); done\n"
                    "}\n"
                    "_brasswick() {\n"
                    "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                    "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
                    "        _brasswick_words " + shellWords(commandNames()) + "\n"
                    "        return\n    fi\n"
                    "    local cmd=${COMP_WORDS[1]}\n"
                    "    case $prev in\n";
    // Each option's values: by the kind of value, or the choices its usage
    // names. A row that only one command serves answers for that command and
    // lets the next row of its name answer for the others (export-lut's and
    // chart's --size).
    for (const OptionRow& r : kOptions) {
        // A flag is followed by an ordinary argument, so it needs no entry among the previous
        // words.
        if (!r.takesValue) continue;
        std::vector<std::string> words;
        std::string answer;
        switch (r.values) {
            case Values::listed: words = listedChoices(r); break;
            case Values::looks: words = looks; break;
            case Values::spaces: words = cat.spaces; break;
            case Values::codecs: words = cat.codecs; break;
            case Values::sections: words = sections; break;
            // nospace stops readline from adding a space after "grain=", which would cut the value
            // off from its key. Errors are discarded for shells without compopt.
            case Values::sliders: words = keys; answer = "compopt -o nospace 2>/dev/null; "; break;
            case Values::input:
            case Values::output: answer = "COMPREPLY=($(compgen -f -- \"$cur\")); "; break;
            // Numbers and made-up words can't be listed, so the branch for such an option only
            // returns, which keeps the option names and files below from being offered in place of
            // its value.
            default: break;
        }
        if (!words.empty()) answer += "_brasswick_words " + shellWords(words) + "; ";
        const bool own = std::strchr(r.commands, ' ') == nullptr;
        // An own option's branch first tests the command and ends in ";;&", which makes bash go on
        // to later patterns. For "export-lut --size", chart's branch fails its test, and the next
        // --size branch then offers 33 and 65. A shared option ends in ";;" and stops there.
        b += "        " + std::string(r.name) + ") " + (own ? "[[ $cmd == " + std::string(r.commands) + " ]] && " : "") +
             "{ " + answer + "return; } ;;" + (own ? "&" : "") + "\n";
    }
    b += "    esac\n    local opts\n    case $cmd in\n";
    for (const CommandRow& c : kCommands) {
        std::vector<std::string> names;
        if (std::string(c.name) == "help") names = commandNames();
        for (const OptionRow& r : kOptions) {
            if (!serves(r, c.name)) continue;
            // A name is added once even if several of its rows serve the command.
            if (std::find(names.begin(), names.end(), r.name) == names.end()) names.push_back(r.name);
        }
        // The farm's subcommands are words and not options, so they come from neither table and
        // have to be kept in step by hand with what the farm accepts.
        if (std::string(c.name) == "farm") names.insert(names.begin(), {"render", "status", "retry", "list", "cancel"});
        b += "        " + std::string(c.name) + ") opts=" + shellWords(names) + " ;;\n";
    }
    // Option names are offered for a word starting with '-', after "help", where the list holds
    // the command names, and for the farm's first argument, where its subcommands belong.
    // Everywhere else file names are completed.
    b += "    esac\n"
         "    if [[ $cur == -* || $cmd == help || ($cmd == farm && $COMP_CWORD -eq 2) ]]; then\n"
         "        _brasswick_words \"$opts\"\n"
         "    else\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _brasswick brasswick\n";
    return b;
}

}  // namespace bwk::cli
