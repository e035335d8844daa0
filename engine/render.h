// The software renderer.
#pragma once

#include "engine/image.h"
#include "engine/look.h"

namespace bwk {

// Renders src through the look into out (sized and fully written here).
// time is the frame time in seconds. Throws only on resource failures
// (std::bad_alloc, std::system_error "thread constructor failed").
void render(const Image& src, Image& out, const Params& params, const Lut* lut, double time);

// The same render, of which only rows [first, last) of out (counted as the
// frame's rows are, clamped to it) are wanted: every row of them is what
// render writes there, bit for bit; the other rows of out are left unset.
// What reaches across the frame (blurs, offsets) is still made whole; only
// the last pass, from the last of those to the output, runs on fewer rows.
void renderRows(const Image& src, Image& out, const Params& params, const Lut* lut, double time, int first, int last);

}  // namespace bwk
