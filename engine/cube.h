// The .cube LUT reader: 1D and 3D files, always producing a 3D grid.
#pragma once

#include <string>
#include <vector>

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

// The text of a 3D .cube file holding lut: a TITLE line, one comment line
// per entry of comments, LUT_3D_SIZE, DOMAIN_MIN and DOMAIN_MAX when the
// domain is not 0 to 1, then one data line per grid point, red fastest, six
// decimals, written the same in every locale. The title and the comments
// cannot break the format: control characters (line breaks among them)
// become spaces, double quotes single quotes and backslashes slashes. False,
// with "The LUT holds a value that isn't a number" in *err (when given) and
// text untouched, when a value or a domain bound is not finite.
bool cubeText(const Lut& lut, const std::string& title, const std::vector<std::string>& comments,
              std::string& text, std::string* err = nullptr);

// Grid points per axis of the cube a 1D table is resampled into.
inline constexpr int kCubeFrom1DSize = 33;

}  // namespace bwk
