// OpenColorIO alone, for perf/e2e.sh: the conversion brasswick makes
// between a float OpenEXR's colour space and the effect's display values,
// with brasswick's own choice of spaces (the file's header, the config) and
// its own conversion code, on the same frames, in memory. Reading the frames
// is not timed; what is printed is the seconds the conversions took.
//
//   colour_alone IN.exr [OUTPUT_SPACE]
//   colour_alone IN.%04d.exr FIRST LAST [OUTPUT_SPACE]
//
// With OUTPUT_SPACE, each frame is also taken back from display values into
// it (brasswick's --output-space), as brasswick takes its rendered frames.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tools/colour/colour.h"
#include "tools/media/media.h"

int main(int argc, char** argv) {
    using namespace bwk::cli;
    using Clock = std::chrono::steady_clock;
    Pattern pattern;
    const bool sequence = argc >= 2 && parsePattern(argv[1], pattern);
    if (argc < (sequence ? 4 : 2) || argc > (sequence ? 5 : 3)) {
        std::fprintf(stderr, "usage: colour_alone IN.exr [OUTPUT_SPACE] | colour_alone IN.%%04d.exr FIRST LAST [OUTPUT_SPACE]\n");
        return 2;
    }
    std::vector<std::string> names;
    if (sequence)
        for (long n = std::atol(argv[2]); n <= std::atol(argv[3]); ++n) names.push_back(frameName(pattern, n));
    else
        names.push_back(argv[1]);
    try {
        Options o;
        o.quiet = true;
        const int spaceArg = sequence ? 4 : 2;
        if (argc > spaceArg) o.outputSpace = argv[spaceArg];
        const ColourPipeline colour(o, colourSourceOf(names.front()));
        if (!colour.transformsInput() && !colour.transformsOutput()) {
            std::fprintf(stderr, "colour_alone: %s needs no conversion\n", names.front().c_str());
            return 1;
        }
        double seconds = 0;
        for (const std::string& name : names) {
            Picture pic = readStill(name);
            const auto t0 = Clock::now();
            colour.toEffect(pic);
            colour.fromEffect(pic);
            seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        std::printf("%.3f\n", seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "colour_alone: %s\n", e.what());
        return 1;
    }
    return 0;
}
