#include "tools/media/clip.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/cli/interrupt.h"
#include "tools/media/media.h"
#include "tools/cli/text.h"

extern char** environ;

namespace bwk::cli {

namespace {

constexpr int kPipeBytes = 1 << 20;

void readAll(int fd, std::string& out) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) { out.append(buf, static_cast<std::size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

// Reads exactly `size` bytes; false at a clean end before the first byte.
bool readExact(int fd, unsigned char* p, std::size_t size, const std::string& what) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n > 0) { got += static_cast<std::size_t>(n); continue; }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("can't read " + what + ": " + std::strerror(errno));
        break;
    }
    if (got == 0) return false;
    if (got < size) throw Failure("can't read " + what + ": the last frame is cut short");
    return true;
}

bool writeExact(int fd, const unsigned char* p, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = ::write(fd, p + put, size - put);
        if (n > 0) { put += static_cast<std::size_t>(n); continue; }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

std::string lowerExt(const std::string& path) { return lower(extensionOf(path)); }

// ffmpeg reads "proto:rest" names as protocols (network, concat, pipe...);
// the names given to brasswick are always files.
std::string fileUrl(const std::string& path) { return "file:" + path; }

// The container comes from the target's extension, since the path written is a temporary name.
std::vector<std::string> muxerArgs(const std::string& formatFrom) {
    std::string ext = lowerExt(formatFrom);
    if (!ext.empty()) ext = ext.substr(1);
    if (const Container* c = containerNamed(ext); c != nullptr && c->muxer != nullptr) return {"-f", c->muxer};
    return {};
}

// The sound of `audioFrom` (empty: none) from `audioStart` seconds on, as a
// second input beside the video (input 0): copied when the target's
// container is the source's, else encoded with the container's default.
std::vector<std::string> soundArgs(const std::string& audioFrom, const std::string& formatFrom, double audioStart) {
    if (audioFrom.empty()) return {"-an"};
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.6f", audioStart);
    std::vector<std::string> a = {"-ss", ss, "-i", fileUrl(audioFrom), "-map", "0:v:0", "-map", "1:a?", "-shortest"};
    if (lowerExt(audioFrom) == lowerExt(formatFrom)) a.insert(a.end(), {"-c:a", "copy"});
    a.insert(a.end(), {"-map_metadata", "1"});
    return a;
}

// Runs `argv` writing `path` (a temporary name) as the container of
// `formatFrom`, reading nothing from us, to its end: true when it exited 0.
bool runWriting(Child& c, std::vector<std::string> argv, const std::string& formatFrom, const std::string& path) {
    const std::vector<std::string> mux = muxerArgs(formatFrom);
    argv.insert(argv.end(), mux.begin(), mux.end());
    argv.push_back(fileUrl(path));
    c.start(argv, true);
    c.closePipe();
    return c.wait();
}

// A line an encoder's own logger prints below the error level, past
// ffmpeg's ("x265 [info]: ...", "x265 [warning]: ..."): not a failure.
bool encoderNote(const std::string& line) {
    const auto open = line.find(" [");
    if (open == std::string::npos || open == 0) return false;
    for (std::size_t k = 0; k < open; ++k)
        if (!std::isalnum(static_cast<unsigned char>(line[k])) && line[k] != '_' && line[k] != '-') return false;
    for (const char* level : {"info]: ", "warning]: ", "debug]: ", "full]: "})
        if (line.compare(open + 2, std::strlen(level), level) == 0) return true;
    return false;
}

// A whole decimal or a number with decimals from ffprobe's flat output
// (key="value"); -1 when the key is missing or "N/A".
double flatValue(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=\"");
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return -1.0;
    const std::size_t from = at + key.size() + 2;
    const std::string v = text.substr(from, text.find('"', from) - from);
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    return end != v.c_str() && *end == '\0' && std::isfinite(d) ? d : -1.0;
}

}  // namespace

const char* pipeFormatName(PipeFormat f) { return f == PipeFormat::rgba64 ? "rgba64le" : "gbrapf32le"; }

std::size_t pipeFrameBytes(PipeFormat f, int w, int h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * (f == PipeFormat::rgba64 ? 8 : 16);
}

PipeFormat pipeFormatFor(Depth d) {
    return (d == Depth::f32 || d == Depth::half) ? PipeFormat::gbrapf32 : PipeFormat::rgba64;
}


Child::~Child() { stop(); }

void Child::start(const std::vector<std::string>& argv, bool toChild) {
    name_ = argv.at(0);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw Failure(std::string("can't make a pipe: ") + std::strerror(errno));
    // A frame crosses in a few large steps rather than thousands of 64 KiB
    // ones, each a wake-up of the other side. The system's limit may be lower:
    // then the pipe keeps the size it has.
    ::fcntl(p[0], F_SETPIPE_SZ, kPipeBytes);
    FILE* errFile = std::tmpfile();
    if (errFile == nullptr) {
        ::close(p[0]);
        ::close(p[1]);
        throw Failure(std::string("can't make a temporary file: ") + std::strerror(errno));
    }
    err_ = ::dup(::fileno(errFile));
    std::fclose(errFile);
    if (err_ >= 0) ::fcntl(err_, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (toChild) {
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    } else {
        if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    }
    if (err_ >= 0) posix_spawn_file_actions_adddup2(&fa, err_, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Started and registered at once, so that an interrupt stops it (tools/interrupt.h).
    int rc = 0;
    interrupt::guarded([&] {
        rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        if (rc == 0) interrupt::addChild(pid_);
    });
    posix_spawn_file_actions_destroy(&fa);
    if (devnull >= 0) ::close(devnull);
    ::close(toChild ? p[0] : p[1]);
    fd_ = toChild ? p[1] : p[0];
    if (rc != 0) {
        pid_ = -1;
        closePipe();
        if (rc == ENOENT)
            throw Failure(name_ + " is not installed; clips need it (Debian: apt-get install ffmpeg)");
        throw Failure("can't start " + name_ + ": " + std::strerror(rc));
    }
}

void Child::closePipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Child::wait() {
    closePipe();
    if (pid_ < 0) return false;
    const int status = interrupt::reap(pid_);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Child::stop() {
    closePipe();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        interrupt::reap(pid_);
        pid_ = -1;
    }
    if (err_ >= 0) ::close(err_);
    err_ = -1;
}

std::vector<std::string> Child::errorLines() const {
    std::vector<std::string> lines;
    if (err_ < 0) return lines;
    for (std::string line : splitLines(readFromStart(err_))) {
        line = trimEnd(line);
        // "[h264 @ 0x5555...] error while decoding": the part that tells what happened.
        if (line.size() > 1 && line[0] == '[') {
            const auto close = line.find("] ");
            if (close != std::string::npos && line.find(" @ ") < close) line.erase(0, close + 2);
        }
        if (!line.empty() && !encoderNote(line)) lines.push_back(line);
    }
    return lines;
}

std::string Child::lastError() const {
    const std::vector<std::string> lines = errorLines();
    return lines.empty() ? std::string() : lines.back();
}

std::string Child::firstError() const {
    const std::vector<std::string> lines = errorLines();
    return lines.empty() ? std::string() : lines.front();
}

bool Child::saidAnything() const {
    struct stat st {};
    return err_ >= 0 && ::fstat(err_, &st) == 0 && st.st_size > 0 && !errorLines().empty();
}

ClipInfo probeClip(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        throw Failure("can't read " + path + ": the file is empty");
    Child probe;
    probe.start({"ffprobe", "-v", "error", "-show_entries", kProbeEntries, "-of", "default=noprint_wrappers=1",
                 fileUrl(path)},
                false);
    std::string text;
    readAll(probe.fd(), text);
    const std::string err = probe.firstError();
    if (!probe.wait())
        throw Failure("can't read " + path + ": neither a picture nor a clip that brasswick can read" +
                      (err.empty() ? std::string() : " (ffmpeg: " + err + ")"));
    ClipInfo info;
    std::string why;
    if (!parseProbe(text, info, why)) throw Failure("can't read " + path + ": " + why);
    return info;
}

std::string Child::errorText() const { return err_ >= 0 ? readFromStart(err_) : std::string(); }

namespace {

// The input options that start a decode of `path` exactly at frame `start`
// ("-ss SECONDS -copyts"), or none when that can't be shown:
// - the frames' times come from the container's packets (read, not decoded),
//   in presentation order, without those the container's edit list
//   discards: frame `start` is the start-th of them;
// - the seek goes to halfway between that frame's time and the one before,
//   so that ffmpeg's exact seek (to the key frame before, decoding from there
//   and dropping the frames before the time; times from the file's start,
//   the container's start_time) begins with that frame;
// - a check decodes from there one frame with the very same options and
//   reads its time (ffmpeg's showinfo, timestamps as the file gives them):
//   it must be the frame's own. (Where a container's seeking lands past it,
//   as MPEG-TS's may, the frames are decoded from the first instead.)
std::vector<std::string> seekOptions(const std::string& path, long start) {
    if (start <= 0) return {};
    Child probe;
    probe.start({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=time_base:format=start_time:packet=pts,flags", "-of", "default=noprint_wrappers=1", fileUrl(path)},
                false);
    std::string text;
    readAll(probe.fd(), text);
    if (!probe.wait()) return {};
    long tbNum = 0, tbDen = 0;
    double startTime = 0;
    std::vector<long long> pts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("pts=", 0) == 0) {
            char* end = nullptr;
            const long long v = std::strtoll(line.c_str() + 4, &end, 10);
            if (end == line.c_str() + 4 || *end != '\0') return {};  // "N/A": no time to seek to
            pts.push_back(v);
        } else if (line.rfind("flags=", 0) == 0) {
            // A packet the container's edit list discards gives no frame.
            if (line.find('D') != std::string::npos && !pts.empty()) pts.pop_back();
        } else if (line.rfind("time_base=", 0) == 0) {
            if (std::sscanf(line.c_str() + 10, "%ld/%ld", &tbNum, &tbDen) != 2) return {};
        } else if (line.rfind("start_time=", 0) == 0) {
            startTime = std::strtod(line.c_str() + 11, nullptr);  // "N/A": 0
        }
    }
    if (tbNum <= 0 || tbDen <= 0 || pts.size() <= static_cast<std::size_t>(start)) return {};
    std::sort(pts.begin(), pts.end());
    const auto k = static_cast<std::size_t>(start);
    if (pts[k] == pts[k - 1]) return {};
    const double tb = static_cast<double>(tbNum) / static_cast<double>(tbDen);
    const double wanted = static_cast<double>(pts[k]) * tb;
    const double gap = static_cast<double>(pts[k] - pts[k - 1]) * tb;
    char ss[48];
    std::snprintf(ss, sizeof ss, "%.9f", wanted - gap / 2 - startTime);
    const std::vector<std::string> options = {"-ss", ss, "-copyts"};

    Child check;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "level+info"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-i", fileUrl(path), "-map", "0:v:0", "-frames:v", "1", "-vf", "showinfo", "-f", "null", "-"});
    check.start(argv, false);
    std::string none;
    readAll(check.fd(), none);
    if (!check.wait()) return {};
    // "[Parsed_showinfo_0 @ 0x...] [info] n:   0 pts:  15360 pts_time:1.25 ..."
    const std::string said = check.errorText();
    const auto at = said.find("] n:   0 pts:");
    const auto time = at == std::string::npos ? at : said.find(" pts_time:", at);
    if (time == std::string::npos) return {};
    char* end = nullptr;
    const double reached = std::strtod(said.c_str() + time + 10, &end);
    if (end == said.c_str() + time + 10 || std::fabs(reached - wanted) >= gap / 2) return {};
    return options;
}

// Reads back the clip written at `path` (its container named by
// `formatFrom`): it must hold `written` frames (fewer for an encoder that
// skips repeats) at their duration at `rate`; `sound`: a sound stream may
// make the container last a packet of sound longer.
void checkFrames(const std::string& path_, const std::string& formatFrom_, long written_, const Rate& rate_,
                 const std::string& codec_, bool sound_) {
    // What the container holds, read back by ffprobe: the video's packets
    // (a frame each) and its duration.
    Child probe;
    probe.start({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_packets,duration:format=duration", "-of", "flat", fileUrl(path_)},
                false);
    std::string text;
    readAll(probe.fd(), text);
    const std::string err = probe.firstError();
    if (!probe.wait() || !err.empty())
        throw Failure("can't write " + formatFrom_ + ": the file written doesn't read back" +
                      (err.empty() ? std::string() : " (ffmpeg: " + err + ")"));
    const double packets = flatValue(text, "streams.stream.0.nb_read_packets");
    const bool skips = skipsRepeats(codec_);
    if (packets < 0.0 || packets > static_cast<double>(written_) || (!skips && packets != static_cast<double>(written_)))
        throw Failure("can't write " + formatFrom_ + ": the file holds " +
                      (packets < 0.0 ? std::string("no video") : std::to_string(std::lround(packets)) + " frames") +
                      " where " + std::to_string(written_) + " were written");
    // The video's own duration, else the container's: with sound, that may
    // run on by a packet of sound.
    double seconds = flatValue(text, "streams.stream.0.duration");
    const bool own = seconds >= 0.0;
    if (!own) seconds = flatValue(text, "format.duration");
    const double want = static_cast<double>(written_) / rate_.value();
    const double slack = 0.5 / rate_.value() + (own || !sound_ ? 0.002 : 0.25);
    if (seconds < 0.0 || std::fabs(seconds - want) > slack) {
        char got[64];
        std::snprintf(got, sizeof got, "%.3f s where %ld frames at %s fps last %.3f s", seconds, written_,
                      rateText(rate_).c_str(), want);
        throw Failure("can't write " + formatFrom_ + ": the file lasts " +
                      (seconds < 0.0 ? std::string("an unknown time") : std::string(got)));
    }
}

}  // namespace

ClipReader::ClipReader(const std::string& path, const ClipInfo& info, long start)
    : path_(path), info_(info), format_(pipeFormatFor(info.depth)) {
    buf_.resize(pipeFrameBytes(format_, info.w, info.h));
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    const std::vector<std::string> seek = seekOptions(path, start);
    argv.insert(argv.end(), seek.begin(), seek.end());
    argv.insert(argv.end(), {"-i", fileUrl(path), "-map", "0:v:0", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt",
                             pipeFormatName(format_), "-"});
    child_.start(argv, false);
    if (!seek.empty()) delivered_ = start;
}

bool ClipReader::read(unsigned char* frame) {
    if (child_.fd() < 0) return false;
    if (!readExact(child_.fd(), frame, pipeFrameBytes(format_, info_.w, info_.h), path_)) {
        finishReading();
        return false;
    }
    ++delivered_;
    // ffmpeg says something (at error level) only when the file is damaged:
    // a frame it conceals or drops is not the clip.
    if (child_.saidAnything()) damaged();
    return true;
}

bool ClipReader::skip() { return read(buf_.data()); }

void ClipReader::damaged() {
    const std::string err = child_.firstError();
    child_.stop();
    throw Failure("can't read " + path_ + ": the video is damaged" + (err.empty() ? std::string() : " (ffmpeg: " + err + ")"));
}

void ClipReader::finishReading() {
    const std::string err = child_.firstError();
    if (!child_.wait()) throw Failure("can't read " + path_ + (err.empty() ? std::string() : ": " + err));
    if (!err.empty()) damaged();
    if (info_.promised > 0 && delivered_ < info_.promised)
        throw Failure("can't read " + path_ + ": ffmpeg gave " + std::to_string(delivered_) + " of the " +
                      std::to_string(info_.promised) + " frames the file says it holds");
}

bool ClipReader::next(Picture& pic) {
    if (!skip()) return false;
    pic.resize(info_.w, info_.h);
    pic.channels = 4;
    pic.depth = info_.depth;
    const std::size_t n = static_cast<std::size_t>(info_.w) * info_.h;
    if (format_ == PipeFormat::gbrapf32) {
        // Planes G, B, R, A.
        for (std::size_t i = 0; i < n; ++i) {
            float* d = &pic.px[i * 4];
            float v[4];
            for (int c = 0; c < 4; ++c) std::memcpy(&v[c], buf_.data() + (c * n + i) * 4, 4);
            d[0] = v[2];
            d[1] = v[0];
            d[2] = v[1];
            d[3] = v[3];
        }
    } else {
        for (std::size_t i = 0; i < n * 4; ++i) {
            const unsigned v = buf_[i * 2] | (static_cast<unsigned>(buf_[i * 2 + 1]) << 8);
            pic.px[i] = static_cast<float>(v) / 65535.0f;
        }
    }
    return true;
}

void ClipReader::close() { child_.stop(); }

ClipWriter::ClipWriter(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
                       Depth depth, const OutputSettings& settings, const std::string& audioFrom,
                       double audioStart)
    : path_(path), formatFrom_(formatFrom), w_(w), h_(h), format_(pipeFormatFor(depth)), rate_(rate),
      codec_(settings.codec), sound_(!audioFrom.empty()) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", pipeFormatName(format_),
                                     "-video_size", std::to_string(w) + "x" + std::to_string(h),
                                     "-framerate", rateText(rate), "-i", "-"};
    const std::vector<std::string> sound = soundArgs(audioFrom, formatFrom, audioStart);
    argv.insert(argv.end(), sound.begin(), sound.end());
    const std::vector<std::string> video = settings.args();
    argv.insert(argv.end(), video.begin(), video.end());
    const std::vector<std::string> mux = muxerArgs(formatFrom);
    argv.insert(argv.end(), mux.begin(), mux.end());
    argv.push_back(fileUrl(path));
    child_.start(argv, true);
}

void ClipWriter::write(const Picture& pic) {
    if (pic.w != w_ || pic.h != h_) throw Failure("frame size changed inside the clip being written");
    buf_.resize(pipeFrameBytes(format_, w_, h_));
    const std::size_t n = static_cast<std::size_t>(w_) * h_;
    if (format_ == PipeFormat::gbrapf32) {
        static const int kPlane[4] = {1, 2, 0, 3};  // G, B, R, A planes
        for (int c = 0; c < 4; ++c)
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(buf_.data() + (c * n + i) * 4, &pic.px[i * 4 + kPlane[c]], 4);
    } else {
        for (std::size_t i = 0; i < n * 4; ++i) {
            float v = pic.px[i];
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN goes to 0 too
            const unsigned q = static_cast<unsigned>(std::lround(v * 65535.0f));
            buf_[i * 2] = static_cast<unsigned char>(q & 0xff);
            buf_[i * 2 + 1] = static_cast<unsigned char>(q >> 8);
        }
    }
    write(buf_.data());
}

void ClipWriter::write(const unsigned char* frame) {
    if (!writeExact(child_.fd(), frame, pipeFrameBytes(format_, w_, h_))) {
        child_.closePipe();
        const std::string err = (child_.wait(), child_.lastError());
        throw Failure("can't write " + formatFrom_ + (err.empty() ? std::string() : ": " + err));
    }
    ++written_;
}

void ClipWriter::finish() {
    const bool ok = child_.wait();
    if (!ok) {
        const std::string err = child_.lastError();
        throw Failure("can't write " + formatFrom_ + (err.empty() ? std::string() : ": " + err));
    }
    // ffmpeg reports a failed write of the file ("Error writing trailer of
    // ...: No space left on device") and still exits with status 0.
    if (child_.saidAnything()) {
        std::string err = child_.firstError();
        if (const auto colon = err.rfind(": "); colon != std::string::npos && err.find(path_) != std::string::npos)
            err.erase(0, colon + 2);  // the reason, without our temporary name
        throw Failure("can't write " + formatFrom_ + ": " + err);
    }
    checkWritten();
    syncFile(path_, formatFrom_);
}

void ClipWriter::checkWritten() const { checkFrames(path_, formatFrom_, written_, rate_, codec_, sound_); }

void joinClips(const std::vector<JoinPart>& parts, const std::string& list, const std::string& path,
               const std::string& formatFrom, const Rate& rate, const std::string& codec, const std::string& audioFrom,
               double audioStart) {
    if (parts.empty()) throw Failure("can't write " + formatFrom + ": no clips to join");
    // Every part as the first: the same stream, its headers byte for byte
    // (ffprobe reads only the headers here).
    std::string first;
    long frames = 0;
    std::string text = "ffconcat version 1.0\n";
    for (const JoinPart& part : parts) {
        Child probe;
        probe.start({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash", "md5", "-show_entries",
                     "stream=codec_name,profile,width,height,pix_fmt,extradata_hash", "-of", "compact=p=0",
                     fileUrl(part.path)},
                    false);
        std::string headers;
        readAll(probe.fd(), headers);
        const std::string err = probe.firstError();
        if (!probe.wait() || headers.empty())
            throw Failure("can't read " + part.what + " (" + part.path + ")" + (err.empty() ? std::string() : ": " + err));
        while (!headers.empty() && headers.back() == '\n') headers.pop_back();
        if (first.empty()) first = headers;
        else if (headers != first)
            throw Failure(part.what + " was not written as " + parts[0].what + " was (" + headers + " against " + first +
                          ")");
        // A name of letters, digits, '-', '_' and '.' only: the list needs no quoting.
        if (part.name.empty() || part.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_.") != std::string::npos)
            throw Failure("can't join " + part.what + ": its file name \"" + part.name + "\" needs quoting");
        // Each part lasts exactly its frames, so that the next one starts
        // where it ends whatever its container says of its own start.
        char duration[64];
        std::snprintf(duration, sizeof duration, "%.9f",
                      static_cast<double>(part.frames) * static_cast<double>(rate.den) / static_cast<double>(rate.num));
        text += "file " + part.name + "\nduration " + duration + "\n";
        frames += part.frames;
    }
    {
        const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && writeExact(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        const int err = errno;
        if (fd >= 0 && ::close(fd) != 0 && ok) throw Failure("can't write " + list + ": " + std::strerror(errno));
        if (!ok) throw Failure("can't write " + list + ": " + std::strerror(err));
    }
    // The packets as they are; the times set to start at 0 (the concat
    // reader keeps a container's own start, an encoder's delay or edit list).
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-i", fileUrl(list)};
    const std::vector<std::string> sound = soundArgs(audioFrom, formatFrom, audioStart);
    argv.insert(argv.end(), sound.begin(), sound.end());
    argv.insert(argv.end(), {"-c:v", "copy", "-bsf:v", "setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS"});
    Child join;
    const bool ok = runWriting(join, argv, formatFrom, path);
    if (!ok || join.saidAnything()) {
        std::string err = ok ? join.firstError() : join.lastError();
        if (const auto colon = err.rfind(": "); colon != std::string::npos && err.find(path) != std::string::npos)
            err.erase(0, colon + 2);
        throw Failure("can't write " + formatFrom + (err.empty() ? std::string() : ": " + err));
    }
    checkFrames(path, formatFrom, frames, rate, codec, !audioFrom.empty());
    syncFile(path, formatFrom);
}

void checkOutput(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
                 Depth depth, const OutputSettings& settings) {
    // One black frame in the pipe's format through the same encoder and muxer.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) +
                                         ":r=" + rateText(rate) + ",format=" + pipeFormatName(pipeFormatFor(depth)),
                                     "-frames:v", "1", "-an"};
    const std::vector<std::string> video = settings.args();
    argv.insert(argv.end(), video.begin(), video.end());
    Child trial;
    const bool ok = runWriting(trial, argv, formatFrom, path);
    std::string err = ok ? std::string() : trial.firstError();
    if (err.rfind("ERROR: ", 0) == 0) err.erase(0, 7);
    ::unlink(path.c_str());
    if (ok) return;
    throw Failure("can't write " + formatFrom + " as " + settings.text() + (err.empty() ? std::string() : ": " + err));
}

}  // namespace bwk::cli
