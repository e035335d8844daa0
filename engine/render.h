// The software renderer.
#pragma once

#include "engine/image.h"
#include "engine/look.h"

namespace bwk {

// Renders src through the look into out (sized and fully written here).
// time is the frame time in seconds. Throws only on resource failures
// (std::bad_alloc, std::system_error "thread constructor failed").
void render(const Image& src, Image& out, const Params& params, const Lut* lut, double time);

}  // namespace bwk
