// brasswick export-lut: a look's colour as a 3D .cube LUT, and the check of
// that LUT against a render of a picture.
#pragma once

#include "tools/options.h"

namespace bwk::cli {

// The line export-lut prints, and the comment it writes into the file, on
// what the LUT leaves out of the look.
extern const char* const kLeftOutOfLut;

int runExportLut(const Options& o);

}  // namespace bwk::cli
