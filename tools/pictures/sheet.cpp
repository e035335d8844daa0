/*
 * Builds one captioned picture that shows the source beside a render of it through each built-in
 * look. The run reads a single frame, takes it to the effect's display values, shrinks it to tile
 * width and renders that same tile once per look through one effect host. The finished tiles are
 * then laid out in a grid, and the result is written to a staged file that is committed last.
 */
#include "tools/pictures/sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tools/cli/interrupt.h"
#include "tools/cli/options.h"
#include "tools/colour/colour.h"
#include "tools/media/clip.h"
#include "tools/media/media.h"
#include "tools/media/source.h"
#include "tools/pictures/font.h"
#include "tools/render/effect_host.h"
#include "tools/render/host_time.h"
#include "tools/render/progress.h"

namespace bwk::cli {

// The first tile sets the cell size for the whole grid, and no tiles give an empty picture. Seven
// tiles 320 wide make 3 columns and (7 + 2) / 3 = 3 rows, with scale 2, pad 5, gap 8 and a caption
// band of 7 * 2 + 10 = 24 rows.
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
        // A tile larger than the cell is cropped; a smaller one leaves background showing.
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
        // A caption wider than its tile starts at the tile's left edge and runs over to the right.
        drawText(sheet, x0 + std::max(0, (tw - cw) / 2), y0 + th + pad, caption, scale, ink);
    }
    return sheet;
}

int runSheet(const Options& o, const volatile std::sig_atomic_t& stop) {
    const std::string& inPath = o.paths[0];
    const std::string& outPath = o.paths[1];
    if (outputKind(outPath) != FileKind::still) throw Failure("the contact sheet is a picture: name a .png, .jpg, ...");
    EffectHost fx;
    const std::vector<std::string> looks = fx.lookNames();
    const Source src = openSource(inPath, frameRange(o), true);
    Staging staging(o.overwrite);
    protectInputs(staging, o);
    const std::string temp = staging.add(outPath);

    // A sequence or a clip gives its first frame (of --frames, if given).
    Picture pic;
    if (src.kind == FileKind::still) {
        pic = readStill(inPath);
    } else if (src.kind == FileKind::sequence) {
        pic = readStill(src.firstFile());
    } else {
        ClipReader reader(inPath, src.clip, o.frames ? o.frames->first : 0);
        // Skips forward until the reader stands at the first wanted frame.
        for (long k = reader.position(); k < (o.frames ? o.frames->first : 0); ++k)
            if (!reader.skip()) break;
        if (!reader.next(pic)) throw Failure("can't read " + inPath + ": no frame to show");
        reader.close();
    }
    // The sheet is for viewing: the source in the effect's display values.
    ColourPipeline(o, colourOfSource(src)).toEffect(pic);
    const int tw = std::min(o.sheetWidth, pic.w);
    // Keeps the aspect ratio: 1920x1080 at width 320 gives 180 rows. A very wide picture still
    // gets one row.
    const int th = std::max(1, static_cast<int>(std::lround(static_cast<double>(pic.h) * tw / pic.w)));
    Picture tile = (tw == pic.w) ? pic : resizePicture(pic, tw, th);
    std::int32_t tv = 0;
    std::uint32_t ts = 1;
    // Every look renders at this one time, so tiles differ by look alone.
    stillTime(o.time.value_or(0.0), tv, ts);

    std::vector<std::pair<std::string, Picture>> tiles;
    tiles.emplace_back("Source", tile);
    Progress progress(static_cast<long>(looks.size()), !o.quiet);
    for (const std::string& name : looks) {
        interrupt::checkStop(stop);
        fx.chooseLook(name);
        // Passing false leaves the look just chosen in place and sets the command line's sliders,
        // sections and LUT over it, so this must follow chooseLook.
        fx.apply(o, false);
        Picture out;
        fx.render(tile, out, o.layout, tv, ts);
        tiles.emplace_back(name, std::move(out));
        progress.frameDone();
    }
    progress.finish();
    Picture sheet = composeSheet(tiles);
    if (pic.depth != Depth::u8 && extensionOf(outPath) != ".png" && extensionOf(outPath) != ".jpg")
        sheet.depth = pic.depth;
    writeStill(temp, outPath, sheet);
    // Last point to stop: the commit below puts the sheet in place.
    interrupt::checkStop(stop);
    staging.commit();
    return 0;
}

}  // namespace bwk::cli
