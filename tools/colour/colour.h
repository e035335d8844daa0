// Colour management of brasswick through OpenColorIO: the colour space frames
// come in and go out in, around the effect, which works on display values
// (sRGB encoding). Scene-linear and camera-log frames reach it through the
// config's display rendering (a view with a highlight roll-off); the result
// can be taken back into a scene space through the same view's inverse.
//
//   source (--input-space) --view--> display values --effect--> display values
//                                                         --inverse view--> --output-space
//
// The config is --ocio FILE, else $OCIO, else our own (tools/colour/brasswick.ocio,
// built into the program). OpenColorIO stays in this file: the rest of the
// program sees pictures and names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/media/picture.h"

namespace bwk::cli {

// The name that keeps the effect's own display values, untransformed.
inline constexpr const char* kDisplaySpace = "display";

// What the program knows about a source's colour before choosing its space.
struct ColourSource {
    std::string name;          // for messages: the file or clip
    bool floatExr = false;     // a float OpenEXR still or sequence
    std::string fileSpace;     // the colour space the file names for itself, "" when none
    std::vector<float> chromaticities;  // the file's primaries and white (8 values), or empty
    // The output is a float OpenEXR too (named `target`): without
    // --output-space it returns to the input's space.
    bool floatExrTarget = false;
    std::string target;
};

class ColourPipeline {
public:
    // No transform either way: today's raw behaviour.
    ColourPipeline();
    // From --input-space / --output-space / --ocio and the source. Says on
    // stderr (unless quiet) when a float EXR is taken as scene-linear for want
    // of metadata, and when a float OpenEXR output returns to the input's
    // space. Throws Failure for unknown names, an unreadable config or
    // an output space the view cannot reach backwards.
    ColourPipeline(const Options& o, const ColourSource& src);

    // In place on RGBA floats (alpha untouched); no-ops when there is nothing to do.
    void toEffect(Picture& pic) const;
    void fromEffect(Picture& pic) const;

    bool transformsInput() const;
    bool transformsOutput() const;
    // The names: the input space ("display" when untransformed), the rendering
    // ("sRGB / Film (ACES SDR video)"), the output space.
    const std::string& inputName() const;
    const std::string& renderingName() const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// The source's colour as a still file states it (OpenEXR "colorSpace" string
// or chromaticities); read from its header only.
ColourSource colourSourceOf(const std::string& path);

// `c` toward the render's `target`: whether the output is an OpenEXR too.
ColourSource towardTarget(ColourSource c, const std::string& target);

struct Source;
// What a source says of its colour (a still's or a sequence's first file; a
// clip says nothing), toward the render's `target` (empty: none).
ColourSource colourOfSource(const Source& s, const std::string& target = std::string());

// "display" and every colour space of the active config, for a choice list.
std::vector<std::string> spaceNames(const Options& o);

// "brasswick spaces": the active config and every colour space it offers.
std::string spacesText(const Options& o);

// The active config's text, for export-lut's comment: "brasswick's own" or the file.
std::string configName(const Options& o);

// The colour config at `path` as the text of a copy that means the same
// wherever it is kept (its search paths absolute), for a job that must not
// change when the file does. Throws Failure as a render would for a config
// it can't use.
std::string configCopy(const std::string& path);

// Converts RGBA floats in place from one colour space of the config to another.
void convertSpace(const Options& o, const std::string& from, const std::string& to, Picture& pic);

// The colour space a LUT baked from `space` takes as its input: `space`
// itself, or for a scene-linear space its log encoding (ACEScct, else the
// config's compositing_log role), so that the grid covers the range of light.
// *logDomain says whether it is such a log encoding.
std::string lutDomainSpace(const Options& o, const std::string& space, bool* logDomain);

}  // namespace bwk::cli
