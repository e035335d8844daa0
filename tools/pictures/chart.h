// A synthetic test chart that shows what every section does: grey ramps
// (Squash, Print, the LUT), colour patches (Glue), bright highlights on
// black (Scatter; above 1 in float files), fine lines and hard edges
// (Offset, Grain) and a hue sweep.
#pragma once

#include <csignal>

#include "tools/media/picture.h"

namespace bwk::cli {

struct Options;

// brasswick chart OUTPUT: the chart at --size, written as a picture. `stop`
// is set by Ctrl-C: nothing is then moved into place.
int runChart(const Options& o, const volatile std::sig_atomic_t& stop);

// Display-referred values; highlights reach 8 (kept by float formats).
Picture makeChart(int w, int h);

}  // namespace bwk::cli
