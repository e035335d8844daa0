/*
 * Looks up one colour, deriving the LUT's grid on each call.
 */
#include "engine/buf.h"

namespace bwk {

V3 lutLookup(const Lut& lut, V3 c) { return lutSample(lutGrid(lut), c); }

}  // namespace bwk
