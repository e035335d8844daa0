// The image library alone, for bench/e2e.sh: reads each input picture and
// writes it again in the format its output name gives, through OpenImageIO
// with its defaults and nothing in between (the floor under brasswick's
// stills and sequences).
//
//   still_io IN OUT                   one picture
//   still_io IN.%04d.exr OUT.%04d.exr FIRST LAST
//
// Prints the wall time in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace {

bool copy(const std::string& from, const std::string& to) {
    auto in = OIIO::ImageInput::open(from);
    if (!in) {
        std::fprintf(stderr, "still_io: can't read %s: %s\n", from.c_str(), OIIO::geterror().c_str());
        return false;
    }
    const OIIO::ImageSpec spec = in->spec();
    std::vector<unsigned char> px(spec.image_bytes());
    if (!in->read_image(0, 0, 0, spec.nchannels, spec.format, px.data())) return false;
    in->close();
    auto out = OIIO::ImageOutput::create(to);
    if (!out || !out->open(to, spec) || !out->write_image(spec.format, px.data()) || !out->close()) {
        std::fprintf(stderr, "still_io: can't write %s\n", to.c_str());
        return false;
    }
    return true;
}

std::string numbered(const char* pattern, long n) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: still_io IN OUT | still_io IN.%%04d.exr OUT.%%04d.exr FIRST LAST\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (argc == 3) {
        if (!copy(argv[1], argv[2])) return 1;
    } else {
        for (long n = std::atol(argv[3]); n <= std::atol(argv[4]); ++n)
            if (!copy(numbered(argv[1], n), numbered(argv[2], n))) return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f\n", s);
    return 0;
}
