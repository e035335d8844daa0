#include "tools/pictures/sheet.h"

#include <algorithm>

#include "tools/pictures/font.h"

namespace bwk::cli {

Picture composeSheet(const std::vector<std::pair<std::string, Picture>>& tiles) {
    Picture sheet;
    if (tiles.empty()) return sheet;
    const int tw = tiles[0].second.w, th = tiles[0].second.h;
    const int n = static_cast<int>(tiles.size());
    const int cols = std::min(3, n), rows = (n + cols - 1) / cols;
    const int scale = std::max(1, tw / 160);
    const int pad = std::max(3, tw / 60);
    const int gap = std::max(4, tw / 40);
    const int capH = kGlyphH * scale + 2 * pad;
    sheet.resize(cols * tw + (cols + 1) * gap, rows * (th + capH) + (rows + 1) * gap);
    sheet.channels = 3;
    sheet.depth = Depth::u8;
    for (std::size_t i = 0; i < sheet.px.size(); i += 4) {
        sheet.px[i] = sheet.px[i + 1] = sheet.px[i + 2] = 0.11f;
        sheet.px[i + 3] = 1.0f;
    }
    const float ink[3] = {0.92f, 0.92f, 0.9f};
    for (int k = 0; k < n; ++k) {
        const Picture& t = tiles[static_cast<std::size_t>(k)].second;
        const int x0 = gap + (k % cols) * (tw + gap);
        const int y0 = gap + (k / cols) * (th + capH + gap);
        for (int y = 0; y < std::min(th, t.h); ++y)
            for (int x = 0; x < std::min(tw, t.w); ++x) {
                const float* s = t.row(y) + x * 4;
                float* d = sheet.row(y0 + y) + (x0 + x) * 4;
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        const std::string& caption = tiles[static_cast<std::size_t>(k)].first;
        const int cw = textWidth(caption, scale);
        drawText(sheet, x0 + std::max(0, (tw - cw) / 2), y0 + th + pad, caption, scale, ink);
    }
    return sheet;
}

}  // namespace bwk::cli
