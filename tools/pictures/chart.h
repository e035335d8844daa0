// A synthetic test chart that shows what every section does: grey ramps
// (Squash, Print, the LUT), colour patches (Glue), bright highlights on
// black (Scatter; above 1 in float files), fine lines and hard edges
// (Offset, Grain) and a hue sweep.
#pragma once

#include "tools/media/picture.h"

namespace bwk::cli {

// Display-referred values; highlights reach 8 (kept by float formats).
Picture makeChart(int w, int h);

}  // namespace bwk::cli
