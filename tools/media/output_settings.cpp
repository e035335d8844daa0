#include "tools/media/output_settings.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "tools/media/probe.h"
#include "tools/cli/text.h"

namespace bwk::cli {

namespace {

// The video containers brasswick writes through ffmpeg, by extension: the
// muxer it names (null: ffmpeg's own guess from the name) and the encoder
// chosen when the source's codec family does not fit (null: libx264), for
// a source of pictures first.
constexpr Container kContainers[] = {
    {"mp4", "mp4", nullptr, nullptr, true},         {"mov", "mov", nullptr, "prores_ks", true},
    {"mkv", "matroska", nullptr, nullptr, true},    {"webm", "webm", "libvpx-vp9", nullptr},
    {"avi", "avi", nullptr, nullptr},               {"m4v", "mp4", nullptr, nullptr, true},
    {"mxf", "mxf", nullptr, nullptr},               {"nut", "nut", nullptr, nullptr, true},
    {"mpg", nullptr, "mpeg2video", nullptr},        {"mpeg", nullptr, "mpeg2video", nullptr},
    {"ts", nullptr, nullptr, nullptr},              {"y4m", nullptr, nullptr, nullptr},
    {"flv", nullptr, nullptr, nullptr},             {"ogv", nullptr, "libtheora", nullptr},
};

// The target's extension, lower case, without the dot.
std::string containerOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string e = base.substr(dot + 1);
    e = lower(e);
    return e;
}

enum class PixRule { sourceShape, yuv420, own };

// An encoder the defaults may pick: the codec family it writes, the
// containers that take it ("*": any we name), its quality option and scale.
struct Encoder {
    const char* name;
    const char* family;      // ffprobe's codec_name
    const char* containers;  // extensions without dots, space-separated
    const char* qualityFlag; // empty: no quality scale (lossless)
    int qMin, qMax;
    const char* scale;       // for the usage text
    // The encoder's own log level, where it prints past ffmpeg's: its
    // options, space-separated ("" for none). Only errors are wanted.
    const char* quiet;
    // It codes a frame that repeats the one before as nothing, so the
    // container holds fewer frames than it was given, at the full duration.
    bool skipsRepeats;
    // Clips it writes of consecutive frames, each begun afresh (its first
    // frame a key frame, its stream headers the same), join end to end by
    // copying their packets into a clip that plays as one.
    bool joinsByCopy;
    // The pixel format the defaults choose: the source's chroma subsampling
    // and bit depth in YUV, always 4:2:0 8-bit, or the encoder's own.
    PixRule pix;
};
constexpr Encoder kEncoders[] = {
    {"libx264", "h264", "mp4 m4v mov mkv nut avi flv ts", "-crf", 0, 51, "crf 0-51, lower is better, 23 by default", "",
     false, true, PixRule::sourceShape},
    {"libx265", "hevc", "mp4 m4v mov mkv nut ts", "-crf", 0, 51, "crf 0-51, lower is better, 28 by default",
     "-x265-params log-level=error", false, true, PixRule::sourceShape},
    {"prores_ks", "prores", "mov mkv nut", "-q:v", 0, 32, "q 0-32, lower is better (bit rate set by profile when not given)",
     "", false, true, PixRule::own},
    {"libvpx-vp9", "vp9", "webm mkv nut mp4", "-crf", 0, 63, "crf 0-63, lower is better (constant quality)", "", false, false,
     PixRule::sourceShape},
    {"libvpx", "vp8", "webm mkv nut", "-crf", 4, 63, "crf 4-63, lower is better", "", false, false, PixRule::yuv420},
    {"libaom-av1", "av1", "webm mkv nut mp4", "-crf", 0, 63, "crf 0-63, lower is better", "", false, false,
     PixRule::sourceShape},
    {"mpeg4", "mpeg4", "mp4 m4v mov mkv nut avi", "-q:v", 1, 31, "q 1-31, lower is better", "", false, false, PixRule::yuv420},
    {"mpeg2video", "mpeg2video", "mpg mpeg ts mkv nut mov mp4", "-q:v", 1, 31, "q 1-31, lower is better", "", false, false,
     PixRule::yuv420},
    {"mjpeg", "mjpeg", "mov mkv nut avi", "-q:v", 1, 31, "q 1-31, lower is better", "", false, true, PixRule::own},
    {"libtheora", "theora", "ogv mkv nut", "-q:v", 0, 10, "q 0-10, higher is better", "", true, false, PixRule::yuv420},
    {"ffv1", "ffv1", "mkv nut avi", "", 0, 0, "lossless", "", false, true, PixRule::own},
};

const Encoder* encoderNamed(const std::string& name) {
    for (const Encoder& e : kEncoders)
        if (name == e.name) return &e;
    return nullptr;
}

const Encoder* encoderFor(const std::string& family) {
    for (const Encoder& e : kEncoders)
        if (family == e.family) return &e;
    return nullptr;
}

bool takes(const Encoder& e, const std::string& ext) {
    const std::string list = std::string(" ") + e.containers + " ";
    return !ext.empty() && list.find(" " + ext + " ") != std::string::npos;
}

// "yuv420p10le" -> chroma "420", bits 10; RGB and grey count as 444.
struct PixShape {
    std::string chroma = "444";
    int bits = 8;
    bool alpha = false;
};
PixShape shapeOf(const std::string& f) {
    PixShape s;
    if (f.find("420") != std::string::npos || f.rfind("nv12", 0) == 0 || f.rfind("nv21", 0) == 0 ||
        f.rfind("p010", 0) == 0 || f.rfind("p016", 0) == 0)
        s.chroma = "420";
    else if (f.find("422") != std::string::npos || f.rfind("yuyv", 0) == 0 || f.rfind("uyvy", 0) == 0 ||
             f.rfind("y210", 0) == 0 || f.rfind("nv16", 0) == 0 || f.rfind("p210", 0) == 0 || f == "v210")
        s.chroma = "422";
    s.bits = depthOfPixFmt(f) == Depth::u8 ? 8 : 10;
    s.alpha = f.rfind("yuva", 0) == 0 || f.find("rgba") != std::string::npos || f.find("bgra") != std::string::npos ||
              f.find("argb") != std::string::npos || f.rfind("gbrap", 0) == 0 || f.rfind("ya", 0) == 0;
    return s;
}

std::string yuv(const std::string& chroma, int bits, bool alpha = false) {
    return std::string(alpha ? "yuva" : "yuv") + chroma + "p" + (bits > 8 ? "10le" : "");
}

// ProRes profiles: ffprobe's name -> prores_ks's.
std::string proresProfile(const std::string& probed) {
    static const std::pair<const char*, const char*> kProfiles[] = {
        {"Proxy", "proxy"}, {"LT", "lt"}, {"Standard", "standard"}, {"HQ", "hq"}, {"4444", "4444"}, {"4444 XQ", "4444xq"},
        {"XQ", "4444xq"}};
    for (const auto& [from, to] : kProfiles)
        if (probed == from) return to;
    return "hq";
}

}  // namespace

const Container* containerNamed(const std::string& ext) {
    for (const Container& c : kContainers)
        if (ext == c.ext) return &c;
    return nullptr;
}

bool isClipName(const std::string& path) { return containerNamed(containerOf(path)) != nullptr; }

std::vector<std::string> OutputSettings::args() const {
    std::vector<std::string> a = {"-c:v", codec};
    if (const Encoder* e = encoderNamed(codec))
        for (std::string rest = e->quiet; !rest.empty();) {
            const auto space = rest.find(' ');
            a.push_back(rest.substr(0, space));
            rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
        }
    if (!profile.empty()) a.insert(a.end(), {"-profile:v", profile});
    if (!pixFmt.empty()) a.insert(a.end(), {"-pix_fmt", pixFmt});
    if (quality) {
        const Encoder* e = encoderNamed(codec);
        a.insert(a.end(), {e && *e->qualityFlag ? e->qualityFlag : "-q:v", std::to_string(*quality)});
        if (codec == "libvpx-vp9" || codec == "libvpx" || codec == "libaom-av1") a.insert(a.end(), {"-b:v", "0"});
    }
    return a;
}

std::string OutputSettings::text() const {
    std::string t = codec;
    if (!profile.empty()) t += " " + profile;
    t += pixFmt.empty() ? std::string(", the encoder's pixel format") : ", " + pixFmt;
    if (quality) {
        const Encoder* e = encoderNamed(codec);
        const std::string flag = e && *e->qualityFlag ? e->qualityFlag + 1 : "q:v";
        t += ", " + flag + " " + std::to_string(*quality);
    } else {
        t += ", default quality";
    }
    return t;
}

OutputSource outputSourceOf(const ClipInfo* clip, Depth depth, int channels) {
    OutputSource os;
    if (clip) {
        os.codec = clip->codec;
        os.profile = clip->profile;
        os.pixFmt = clip->pixFmt;
    }
    os.depth = depth;
    os.alpha = !clip && channels == 4;
    return os;
}

OutputSettings chooseOutput(const OutputSource& src, const std::string& target, const std::string& codec,
                            const std::string& pixFmt, std::optional<int> quality) {
    const std::string ext = containerOf(target);
    OutputSettings o;
    const Encoder* enc = nullptr;
    if (!codec.empty()) {
        o.codec = codec;
        enc = encoderNamed(codec);
    } else {
        // The source's family where the container takes it, else the container's usual one.
        const Container* c = containerNamed(ext);
        if (const Encoder* e = encoderFor(src.codec); e && takes(*e, ext)) enc = e;
        else if (c != nullptr && src.codec.empty() && c->fromPictures != nullptr) enc = encoderNamed(c->fromPictures);
        else if (c != nullptr && c->encoder != nullptr) enc = encoderNamed(c->encoder);
        else enc = encoderNamed("libx264");
        o.codec = enc->name;
    }
    // Pixel format and profile: the source's depth and subsampling.
    const bool still = src.codec.empty();
    PixShape shape = still ? PixShape{"444", src.depth == Depth::u8 ? 8 : 10, src.alpha} : shapeOf(src.pixFmt);
    if (o.codec == "prores_ks") {
        if (still) o.profile = shape.alpha ? "4444" : "hq";
        else if (src.codec == "prores") o.profile = proresProfile(src.profile);
        else o.profile = shape.chroma == "444" ? "4444" : "hq";
        const bool p4444 = o.profile.rfind("4444", 0) == 0;
        o.pixFmt = p4444 ? yuv("444", 10, shape.alpha) : yuv("422", 10);
    } else if (enc != nullptr && enc->pix == PixRule::sourceShape) {
        o.pixFmt = yuv(shape.chroma, shape.bits);
    } else if (enc != nullptr && enc->pix == PixRule::yuv420) {
        o.pixFmt = "yuv420p";
    }
    if (!pixFmt.empty()) {
        o.pixFmt = pixFmt;
        if (o.codec == "prores_ks" && codec.empty() && pixFmt.rfind("yuv422", 0) == 0 && o.profile.rfind("4444", 0) == 0)
            o.profile = "hq";
        if (o.codec == "prores_ks" && codec.empty() && pixFmt.find("444") != std::string::npos &&
            o.profile.rfind("4444", 0) != 0)
            o.profile = "4444";
    }
    if (quality) {
        if (enc == nullptr) {
            o.quality = quality;  // an encoder we do not know: its -q:v scale
        } else if (!*enc->qualityFlag) {
            throw Failure(std::string("--quality: ") + enc->name + " is lossless and has no quality scale");
        } else if (*quality < enc->qMin || *quality > enc->qMax) {
            throw Failure("--quality " + std::to_string(*quality) + ": " + enc->name + " takes " +
                          std::to_string(enc->qMin) + " to " + std::to_string(enc->qMax));
        } else {
            o.quality = quality;
        }
    }
    return o;
}

std::vector<OfferedEncoder> offeredEncoders() {
    std::vector<OfferedEncoder> all;
    for (const Encoder& e : kEncoders) {
        const std::string containers = e.containers;
        all.push_back({e.name, containers.substr(0, containers.find(' '))});
    }
    return all;
}

bool joinsByCopy(const std::string& codec, const std::string& target) {
    const Encoder* e = encoderNamed(codec);
    const Container* c = containerNamed(containerOf(target));
    return e != nullptr && e->joinsByCopy && c != nullptr && c->joinsByCopy;
}

bool skipsRepeats(const std::string& codec) {
    const Encoder* e = encoderNamed(codec);
    return e != nullptr && e->skipsRepeats;
}

std::vector<std::string> encoderNames() {
    std::vector<std::string> names;
    for (const Encoder& e : kEncoders) names.push_back(e.name);
    return names;
}

std::string qualityScales() {
    std::string t;
    for (const Encoder& e : kEncoders) t += std::string("    ") + e.name + ": " + e.scale + "\n";
    return t;
}

// What --quality sets in a still format that has a setting for it; other
// formats refuse it. Without --quality every format keeps its writer's default.
constexpr StillQuality kStillQuality[] = {
    {"png", "PNG", 0, 9, "compression level 0 (none, fastest) to 9 (smallest), 6 by default"},
    {"jpeg", "JPEG", 1, 100, "quality 1 to 100, higher is better, 98 by default"},
    {"openexr", "OpenEXR", 1, 9, "zip compression level 1 (fastest) to 9 (smallest), lossless, 4 by default"},
};

const StillQuality* stillQualityOf(const std::string& format) {
    for (const StillQuality& q : kStillQuality)
        if (format == q.format) return &q;
    return nullptr;
}

std::string stillQualityScales() {
    std::string t;
    for (const StillQuality& q : kStillQuality) t += std::string("    ") + q.name + ": " + q.scale + "\n";
    return t;
}

}  // namespace bwk::cli
