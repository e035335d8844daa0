// A small built-in bitmap font (5 x 7 capitals, digits and punctuation) for
// captions, so the contact sheet needs no font files on the machine.
#pragma once

#include <string>

#include "tools/media/picture.h"

namespace bwk::cli {

inline constexpr int kGlyphW = 5;
inline constexpr int kGlyphH = 7;

// Width in pixels of `text` drawn at `scale` (one blank column between glyphs).
int textWidth(const std::string& text, int scale);
// Draws `text` with its top-left corner at (x, y) in colour rgb; lower-case
// letters are drawn as capitals, characters without a glyph as blanks.
void drawText(Picture& pic, int x, int y, const std::string& text, int scale, const float rgb[3]);

}  // namespace bwk::cli
