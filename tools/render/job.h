// The render job of "brasswick render": a still, a numbered sequence or a
// clip through the effect. Its plan is what the job finds when it is
// checked, before any frame is rendered; the farm splits a job from it.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "tools/media/picture.h"
#include "tools/media/probe.h"

namespace bwk::cli {

struct Options;

// What checking a render job found, before rendering anything.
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

// Everything "brasswick render" checks before its first frame (options,
// look, LUT, input, output), without rendering or writing: the job's plan.
// Throws Failure as the render does.
RenderPlan planRender(const Options& o);

// brasswick render INPUT OUTPUT: the whole job. `stop` is set by Ctrl-C:
// nothing is then moved into place.
int runRender(const Options& o, const volatile std::sig_atomic_t& stop);

}  // namespace bwk::cli
