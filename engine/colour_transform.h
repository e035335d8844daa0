// A look's colour as one function of a pixel: the chain as it runs on each
// pixel by itself, in the look's order, with the parts that work across the
// frame or over time left out. It is what a 3D LUT can carry of a look.
//
// The chain per pixel: the input (display values to linear light, exposure,
// a LUT before the look), then the look's slots in order, skipping Offset,
// Scatter and Grain, with Squash as if every pixel were its own
// neighbourhood (local squash has no effect), Glue, and Print without the
// vignette; then the output (back to display values, a LUT after the look,
// the wet/dry mix against the source). Every step calls the renderer's own
// pixel functions with the renderer's own maths.
#pragma once

#include "engine/buf.h"
#include "engine/image.h"
#include "engine/look.h"
#include "engine/sections.h"

namespace bwk {

// The look with what a per-pixel transform cannot hold switched off, as the
// section table's lut and lutZero columns say: the Offset, Scatter and Grain
// sections, the vignette, local squash; and the grain-only view. Rendered with these settings a frame gets the colour of
// colourPixel, up to the rounding of the local level the renderer still
// builds for Squash.
Params colourOnly(const Params& p);

// The transform's per-look constants, worked out once.
struct ColourTransform {
    Params look;  // colourOnly of the look
    InputConsts input;
    GlueConsts glue;
    PrintConsts print;
    OutputConsts output;
};
// lut: the look's LUT (may be null), placed as look.lutPos says; it must
// outlive the transform.
ColourTransform colourTransform(const Params& p, const Lut* lut);

// Source display values in, output display values out.
V3 colourPixel(V3 source, const ColourTransform& t);

// The transform sampled at size^3 points spaced evenly over display values
// 0 to 1 on each axis, as a LUT on the domain 0 to 1 (red index fastest).
// size is 2 or more.
Lut bakeColour(const Params& p, const Lut* lut, int size);

}  // namespace bwk
