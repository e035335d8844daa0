// The image library alone, for perf/e2e.sh: reads each input picture and
// writes a picture in the format its output name gives, through OpenImageIO
// with its defaults and nothing in between (the floor under brasswick's
// stills and sequences).
//
//   still_io IN OUT [RENDERED]
//   still_io IN.%04d.exr OUT.%04d.exr FIRST LAST [RENDERED.%04d.exr]
//
// Without RENDERED, OUT gets IN's own pixels. With it (brasswick's output of
// IN, made beforehand), IN is read all the same but OUT gets RENDERED's
// pixels with RENDERED's settings: a grainy picture compresses slower and
// larger than its clean source, and brasswick writes the grainy one.
// Reading RENDERED is not part of the floor: prints the seconds it took, to
// be taken off the program's wall time (which also counts loading the
// library), then the seconds of the whole run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Pixels {
    OIIO::ImageSpec spec;
    std::vector<unsigned char> px;
};

bool read(const std::string& from, Pixels& p) {
    auto in = OIIO::ImageInput::open(from);
    if (!in) {
        std::fprintf(stderr, "still_io: can't read %s: %s\n", from.c_str(), OIIO::geterror().c_str());
        return false;
    }
    p.spec = in->spec();
    p.px.resize(p.spec.image_bytes());
    if (!in->read_image(0, 0, 0, p.spec.nchannels, p.spec.format, p.px.data())) return false;
    in->close();
    return true;
}

bool write(const std::string& to, const Pixels& p) {
    auto out = OIIO::ImageOutput::create(to);
    if (!out || !out->open(to, p.spec) || !out->write_image(p.spec.format, p.px.data()) || !out->close()) {
        std::fprintf(stderr, "still_io: can't write %s\n", to.c_str());
        return false;
    }
    return true;
}

// Reads `from` and writes `to` with `rendered`'s pixels (or `from`'s);
// adds the seconds spent reading `rendered` to `aside`.
bool copy(const std::string& from, const std::string& to, const std::string& rendered, double& aside) {
    Pixels source;
    if (!read(from, source)) return false;
    if (rendered.empty()) return write(to, source);
    source = Pixels();  // brasswick lets the source go before it writes, too
    const auto t0 = Clock::now();
    Pixels result;
    if (!read(rendered, result)) return false;
    aside += std::chrono::duration<double>(Clock::now() - t0).count();
    return write(to, result);
}

std::string numbered(const char* pattern, long n) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr,
                     "usage: still_io IN OUT [RENDERED] | still_io IN.%%04d.exr OUT.%%04d.exr FIRST LAST [RENDERED.%%04d.exr]\n");
        return 2;
    }
    const auto t0 = Clock::now();
    double aside = 0;
    if (argc <= 4) {
        if (!copy(argv[1], argv[2], argc == 4 ? argv[3] : "", aside)) return 1;
    } else {
        for (long n = std::atol(argv[3]); n <= std::atol(argv[4]); ++n)
            if (!copy(numbered(argv[1], n), numbered(argv[2], n), argc == 6 ? numbered(argv[5], n) : "", aside)) return 1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%.3f %.3f\n", aside, s);
    return 0;
}
