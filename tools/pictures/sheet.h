// The contact sheet: pictures of one size side by side, three to a row,
// each captioned underneath with the built-in font.
#pragma once

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "tools/media/picture.h"

namespace bwk::cli {

struct Options;

// brasswick sheet INPUT OUTPUT: the source (a still, a sequence's or a
// clip's first frame of --frames) beside each built-in look. `stop` is set
// by Ctrl-C: nothing is then moved into place.
int runSheet(const Options& o, const volatile std::sig_atomic_t& stop);

Picture composeSheet(const std::vector<std::pair<std::string, Picture>>& tiles);

}  // namespace bwk::cli
