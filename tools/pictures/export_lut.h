// brasswick export-lut: a look's colour as a 3D .cube LUT, and the check of
// that LUT against a render of a picture.
#pragma once

#include <csignal>
#include <string>

#include "tools/cli/options.h"

namespace bwk::cli {

// The line export-lut prints, and the comment it writes into the file, on
// what the LUT leaves out of the look.
const std::string& leftOutOfLut();

// `stop` is set by Ctrl-C: the LUT is then not moved into place.
int runExportLut(const Options& o, const volatile std::sig_atomic_t& stop);

}  // namespace bwk::cli
