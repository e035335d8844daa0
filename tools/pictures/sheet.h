// The contact sheet: pictures of one size side by side, three to a row,
// each captioned underneath with the built-in font.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/media/picture.h"

namespace bwk::cli {

Picture composeSheet(const std::vector<std::pair<std::string, Picture>>& tiles);

}  // namespace bwk::cli
