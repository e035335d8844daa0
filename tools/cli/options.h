// The command line of brasswick: commands, options and their checks. Slider
// keys, ranges and section names come from the look model's own tables.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/look.h"
#include "host/pixel_layout.h"
#include "tools/media/picture.h"

namespace bwk::cli {

enum class Gpu { unset, automatic, vulkan, software, off };

struct SliderSet {
    int index = -1;  // row of kSliders
    float value = 0.0f;
};

// One option as it was given: its name and, when it takes one, its value's text.
struct GivenOption {
    std::string name;
    std::optional<std::string> value;
};

struct Options {
    std::string command;              // a row of the command table (render, sheet, ..., help, version)
    std::string helpTopic;            // help: the command asked about ("help render", "render --help"), or empty
    std::vector<std::string> paths;   // positional arguments after the command
    std::vector<GivenOption> given;   // every option in command-line order (the farm passes them on)

    std::string look;                 // --look
    std::string lookFile;             // --look-file
    std::string saveLook;             // --save-look: where the effective look is written as a look document
    std::vector<SliderSet> sets;      // --set, in command-line order
    std::vector<std::pair<Section, bool>> switches;  // --on / --off
    std::vector<Section> order;       // --order
    std::string lut;                  // --lut
    int lutPosition = 0;              // --lut-position: 0 not given, else the popup value 1..3
    std::optional<float> lutAmount;   // --lut-amount
    bool grainOnly = false;
    Gpu gpu = Gpu::unset;
    std::optional<PixelLayout> layout;  // --layout; none: chosen by the picture's depth

    std::optional<Rate> fps;
    std::optional<double> time;
    std::optional<std::pair<long, long>> frames;  // --frames A-B, inclusive
    bool allowGaps = false;           // --allow-gaps: a missing frame holds the one before
    std::string inputSpace;           // --input-space: a colour space of the config, or "display"
    std::string outputSpace;          // --output-space
    std::string ocio;                 // --ocio CONFIG (else $OCIO, else our own)
    std::string codec;                // --codec: ffmpeg encoder for clips
    std::string pixFmt;               // --pix-fmt
    std::optional<int> quality;       // --quality, on the encoder's scale
    bool noSound = false;             // --no-sound: a clip written without the source's sound
    std::string progressFile;         // --progress-file: the count of frames rendered, kept up to date there
    bool overwrite = false;
    bool quiet = false;

    int sheetWidth = 480;             // sheet: width of each picture
    int chartW = 1280, chartH = 720;  // chart: --size WxH
    int lutSize = 33;                 // export-lut: --size N, grid points per axis
    std::string check;                // export-lut: --check IMAGE
    int port = 0;                     // bench: --port, 0 for any free port
};

// How "farm render" passes an option of the render on to the job's chunks.
enum class FarmUse {
    passed,    // as given
    dropped,   // the farm decides it itself (--frames, --overwrite, --quiet)
    copied,    // an input file: the job keeps a copy of its own, so that
               // editing the file cannot change a running job
    config,    // the colour config: copied as the job's own, its search
               // paths kept pointing where they point
    encoding,  // shapes only a clip's encoding: applied where the chunks are
               // joined, the chunks themselves lossless
};
// How the farm passes option `name` (or its short name) on; FarmUse::passed
// for a name the table does not know.
FarmUse farmUse(const std::string& name);

// Reads argv (without the program name). Throws Failure with the message
// for the user; checks every slider key and value against kSliders.
Options parseOptions(const std::vector<std::string>& args);

// True when option `name` (or its short name) names a file the command
// reads (--look-file, --lut, --ocio, --check): an input, never written.
bool namesInput(const std::string& name);

struct FrameRange;
// The frames a sequence or clip command wants: --frames and --allow-gaps.
FrameRange frameRange(const Options& o);

// Runs the command `o` names, through its row of the command table; `stop`
// is set by Ctrl-C. Returns the exit status; throws Failure.
int runCommand(const Options& o, const volatile std::sig_atomic_t& stop);

// The colour config a command reads: --ocio, else $OCIO; empty for our own.
std::string colourConfigFile(const Options& o);

// The usage text printed by "brasswick help".
std::string usageText();

// One command's usage, its options and their defaults ("brasswick help
// render", "brasswick render --help"). Throws Failure for an unknown command.
std::string commandHelp(const std::string& command);

// What the program knows at run time that the option table names: the
// effect's looks and sliders, the colour config's spaces, the encoders.
struct Catalogue {
    std::vector<std::string> looks;
    std::vector<std::string> spaces;
    std::vector<std::string> codecs;
    std::string sliders;  // "brasswick params"'s table
    std::string version;  // the effect's name and version, one line
};

// The manual page (man(7) markup) and the bash completion script, both
// written from the command and option tables and `c`.
std::string manPage(const Catalogue& c);
std::string bashCompletion(const Catalogue& c);

// The slider key nearest to a misspelt one (case-insensitive edit distance).
std::string nearestSliderKey(const std::string& key);

// The name among `names` nearest to `name` (ignoring case, '-', '_' and
// spaces), or empty when none is near enough to be a likely slip.
std::string nearestName(const std::string& name, const std::vector<std::string>& names);

// "Night halation" matches "night halation", "night-halation", "NIGHT_HALATION".
bool sameLookName(const std::string& a, const std::string& b);

}  // namespace bwk::cli
