// brasswick farm: a render split into chunks of frames and run as a Slurm job
// array, with a dependent job that commits the frames or joins the clip.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tools/media/clip.h"
#include "tools/cli/options.h"
#include "tools/media/picture.h"

namespace bwk::cli {

// What the render command found while checking a job, before rendering
// anything: the farm splits the job from this.
struct RenderPlan {
    bool still = false;        // a still in and out: nothing to split
    bool clipSource = false;   // else a numbered sequence
    bool clipTarget = false;   // else a numbered sequence
    std::vector<long> numbers; // sequence source: the frame numbers to render
    ClipInfo clip;             // clip source: as probed
    Rate rate;                 // of the frames' times and of a clip target
    std::string version;       // the effect's name and version
    std::string firstFile;     // sequence source: the file its first frame reads
};

// Runs the render command's checks on `o` (everything `brasswick render`
// checks before its first frame) and fills `plan`; throws Failure as render does.
using RenderCheck = std::function<void(const Options& o, RenderPlan& plan)>;

// brasswick farm render|status|retry|finish ...; `args` follow "farm".
int runFarm(const std::vector<std::string>& args, const RenderCheck& check, volatile std::sig_atomic_t& stop);

}  // namespace bwk::cli
