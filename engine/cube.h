// The .cube LUT reader: 1D and 3D files, always producing a 3D grid.
#pragma once

#include <string>

#include "engine/image.h"

namespace bwk {

// Reads the text of a .cube file into out. Lines it does not understand are
// skipped; the numbers it keeps must be finite, the domain proper and the
// value count at least what the size line promises (extra values are
// ignored). A 1D table becomes a 33-point cube applying the three curves
// independently. On failure returns false with one message in *err (when
// given); out is untouched unless the file turns out shorter than its size,
// which leaves out empty with the file's domain. err is untouched on success.
bool parseCube(const std::string& text, Lut& out, std::string* err = nullptr);

// Grid points per axis of the cube a 1D table is resampled into.
inline constexpr int kCubeFrom1DSize = 33;

}  // namespace bwk
