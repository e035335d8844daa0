// The software renderer.
#pragma once

#include "engine/image.h"
#include "engine/look.h"

namespace bwk {

// Renders src through the look into out (sized and fully written here).
// time is the frame time in seconds. Throws only on resource failures
// (std::bad_alloc, std::system_error "thread constructor failed").
void render(const Image& src, Image& out, const Params& params, const Lut* lut, double time);

// A rectangle of the frame: rows [first, last) (counted as the frame's rows
// are) and columns [left, right).
struct FramePart {
    int first = 0, last = 0;
    int left = 0, right = 0;
};

// The same render, of which only the part of out (clamped to the frame) is
// wanted: every pixel of it is what render writes there, bit for bit; the
// rest of out is left unset. What reaches across the frame (blurs, offsets)
// is still made whole; only the last pass, from the last of those to the
// output, runs on the part alone.
void renderPart(const Image& src, Image& out, const Params& params, const Lut* lut, double time, FramePart part);

}  // namespace bwk
