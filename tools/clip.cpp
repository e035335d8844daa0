/*
 * Reads and writes video clips by running ffprobe and ffmpeg as child processes and passing raw
 * frames through pipes. Child owns one process, one pipe end and a temporary file that collects
 * the process's error output. probeClip() turns ffprobe's text into a ClipInfo, whose size and
 * depth then fix the frame layout ClipReader decodes. ClipWriter does the reverse, and its clip is
 * complete only once finish() has returned. Failures are thrown as Failure, usually with the last
 * line the process wrote to its error output.
 */
#include "tools/clip.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/media.h"

// POSIX leaves it to the program to declare this; start() hands it on so that the child gets our
// environment.
extern char** environ;

namespace bwk::cli {

namespace {

// Collects everything up to the end of the stream. A read error other than EINTR ends it the same
// way, so the caller has to judge success by the child's exit status.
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
    // A pipe hands over whatever is ready, so one frame usually takes many reads. With size 8,
    // reads of 5 and 3 bytes give true, an end after 5 bytes throws, and an end before any byte
    // gives false.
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

// Goes on after partial writes until the whole buffer is in the pipe. False means the write
// failed, and the caller then asks the child for the reason.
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

bool floatFormat(const std::string& pixFmt) {
    return pixFmt.find("f32") != std::string::npos || pixFmt.find("f16") != std::string::npos;
}

// Goes by parts of the format's name: "yuv420p10le" contains "p10" and gives u16, "yuv420p"
// matches nothing and gives u8. Half-float formats are reported as f32 too.
Depth depthOfPixFmt(const std::string& f) {
    if (floatFormat(f)) return Depth::f32;
    // More than 8 bits per component: p9/p10/p12/p14/p16, rgb48, rgba64, gray16, ...
    for (const char* deep : {"p9", "p10", "p12", "p14", "p16", "48", "64", "gray9", "gray10", "gray12",
                             "gray14", "gray16", "y210", "y212", "v210", "x2rgb10", "x2bgr10", "p010",
                             "p016", "p210", "p216", "p410", "p416"})
        if (f.find(deep) != std::string::npos) return Depth::u16;
    return Depth::u8;
}

// Folds case so that ".MOV" and ".mov" compare equal and find the same row of the muxer table.
std::string lowerExt(const std::string& path) {
    std::string e = extensionOf(path);
    for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return e;
}

// ffmpeg reads "proto:rest" names as protocols (network, concat, pipe...);
// the names given to brasswick are always files.
std::string fileUrl(const std::string& path) { return "file:" + path; }

}  // namespace

Child::~Child() { stop(); }

// With `toChild` the pipe feeds the child's standard input, otherwise it carries its standard
// output; fd_ is our end either way.
void Child::start(const std::vector<std::string>& argv, bool toChild) {
    name_ = argv.at(0);
    int p[2];
    // Close-on-exec keeps both ends out of other children. A stray copy of a write end would keep
    // its reader from ever seeing the end of the stream.
    if (::pipe2(p, O_CLOEXEC) != 0) throw Failure(std::string("can't make a pipe: ") + std::strerror(errno));
    // Errors go to a file and not to a second pipe: nobody has to drain it while frames flow, so a
    // talkative child can't block on it.
    FILE* errFile = std::tmpfile();
    if (errFile == nullptr) {
        ::close(p[0]);
        ::close(p[1]);
        throw Failure(std::string("can't make a temporary file: ") + std::strerror(errno));
    }
    // The duplicate keeps the temporary file alive after fclose(). dup() doesn't carry the
    // close-on-exec flag over, so it is set again.
    err_ = ::dup(::fileno(errFile));
    std::fclose(errFile);
    if (err_ >= 0) ::fcntl(err_, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 in the child clears close-on-exec on the target, so only descriptors 0, 1 and 2 set up
    // here survive the exec.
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
    // Looks the program up in PATH and returns the error number itself, which is why the messages
    // below use rc and not errno.
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (devnull >= 0) ::close(devnull);
    ::close(toChild ? p[0] : p[1]);
    // The child's end was closed on our side just above; if we kept the write end, our own reads
    // would never reach the end.
    fd_ = toChild ? p[1] : p[0];
    if (rc != 0) {
        // pid_ isn't meaningful after a failed spawn; -1 keeps wait() and stop() from acting on
        // it.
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

// Closes the pipe first: a child reading from it sees the end of its input and can finish, where
// waiting with it open would hang. A reader must therefore have taken all the output before. True
// only for a normal exit with status 0; a second call gives false. The error file stays open for
// lastError().
bool Child::wait() {
    closePipe();
    if (pid_ < 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the child without caring for its result, and reaps it so that no zombie stays. Harmless to
// repeat, since each handle is set to -1 once released.
void Child::stop() {
    closePipe();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    if (err_ >= 0) ::close(err_);
    err_ = -1;
}

// The last line that isn't blank, or empty when there is none. pread() takes its own offset, so it
// doesn't move the file position shared with the child, which may still be writing.
std::string Child::lastError() const {
    if (err_ < 0) return {};
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(err_, buf, sizeof buf, off);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    std::string last;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) last = line;
        start = end + 1;
    }
    return last;
}

ClipInfo probeClip(const std::string& path) {
    Child probe;
    probe.start({"ffprobe", "-v", "error", "-show_entries",
                 "stream=codec_type,width,height,r_frame_rate,avg_frame_rate,nb_frames,pix_fmt:format=duration",
                 "-of", "default=noprint_wrappers=1", fileUrl(path)},
                false);
    std::string text;
    // Read to the end before wait(), which closes the pipe.
    readAll(probe.fd(), text);
    const std::string err = probe.lastError();
    if (!probe.wait()) throw Failure("can't read " + path + (err.empty() ? std::string() : ": " + err));

    ClipInfo info;
    bool inVideo = false, haveVideo = false;
    double duration = -1.0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), val = line.substr(eq + 1);
        if (key == "codec_type") {
            // Only the first video stream counts. Each codec_type line opens a new stream, so the
            // keys of later audio or video streams are passed over; this relies on codec_type
            // coming before the stream's other keys.
            inVideo = val == "video" && !haveVideo;
            if (inVideo) haveVideo = true;
            if (val == "audio") info.audio = true;
        } else if (key == "duration") {
            duration = std::atof(val.c_str());
        } else if (inVideo) {
            if (key == "width") info.w = std::atoi(val.c_str());
            else if (key == "height") info.h = std::atoi(val.c_str());
            else if (key == "pix_fmt") info.pixFmt = val;
            else if (key == "nb_frames" && val != "N/A") info.frames = std::atol(val.c_str());
            else if (key == "r_frame_rate") {
                Rate r;
                if (parseRate(val, r)) info.rate = r;
            }
        }
    }
    if (!haveVideo || info.w <= 0 || info.h <= 0) throw Failure("can't read " + path + ": it has no video");
    // The limit is 268435456 pixels, so 16384x16384 still passes. The product is taken in 64 bits,
    // as it could overflow an int.
    if (static_cast<long long>(info.w) * info.h > (1LL << 28)) throw Failure("can't read " + path + ": too large");
    info.depth = depthOfPixFmt(info.pixFmt);
    // Without a stored frame count it is estimated: 10 s at 25 frames a second gives 250.
    if (info.frames <= 0 && duration > 0.0) info.frames = std::lround(duration * info.rate.value());
    return info;
}

ClipReader::ClipReader(const std::string& path, const ClipInfo& info)
    : path_(path), info_(info), floatPipe_(info.depth == Depth::f32 || info.depth == Depth::half) {
    // Holds exactly one frame, at four floats or four 16-bit values a pixel: 1920x1080 takes
    // 33177600 or 16588800 bytes. Raw video has no headers, so this size alone marks where frames
    // begin.
    buf_.resize(static_cast<std::size_t>(info.w) * info.h * (floatPipe_ ? 16 : 8));
    // "passthrough" hands on the frames as they are stored, none repeated or dropped to even out
    // the rate.
    child_.start({"ffmpeg", "-nostdin", "-v", "error", "-i", fileUrl(path), "-map", "0:v:0", "-vsync", "passthrough",
                  "-f", "rawvideo", "-pix_fmt", floatPipe_ ? "gbrapf32le" : "rgba64le", "-"},
                 false);
}

// Reads one frame into buf_ without decoding it; next() builds on this. At the end of the stream
// the exit status tells a finished clip from a failed decode, which throws. wait() leaves fd() at
// -1, so further calls just return false.
bool ClipReader::skip() {
    if (child_.fd() < 0) return false;
    if (!readExact(child_.fd(), buf_.data(), buf_.size(), path_)) {
        const std::string err = child_.lastError();
        if (!child_.wait()) throw Failure("can't read " + path_ + (err.empty() ? std::string() : ": " + err));
        return false;
    }
    return true;
}

// Unpacks the frame skip() has read into interleaved RGBA floats, leaving `pic` untouched at the
// end of the clip.
bool ClipReader::next(Picture& pic) {
    if (!skip()) return false;
    pic.resize(info_.w, info_.h);
    pic.channels = 4;
    pic.depth = info_.depth;
    const std::size_t n = static_cast<std::size_t>(info_.w) * info_.h;
    if (floatPipe_) {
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
        // Two bytes, low one first, make a value that is scaled so that 65535 becomes 1.0.
        for (std::size_t i = 0; i < n * 4; ++i) {
            const unsigned v = buf_[i * 2] | (static_cast<unsigned>(buf_[i * 2 + 1]) << 8);
            pic.px[i] = static_cast<float>(v) / 65535.0f;
        }
    }
    return true;
}

// Lets a caller leave a clip half read: the decoder is stopped, and its exit status isn't checked.
void ClipReader::close() { child_.stop(); }

// `path` is the file ffmpeg writes, while `formatFrom` is the target's name, which decides the
// container and appears in messages.
ClipWriter::ClipWriter(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
                       Depth depth, const std::string& audioFrom, double audioStart, const std::string& codec,
                       const std::string& pixFmt)
    : formatFrom_(formatFrom), w_(w), h_(h), floatPipe_(depth == Depth::f32 || depth == Depth::half) {
    buf_.resize(static_cast<std::size_t>(w) * h * (floatPipe_ ? 16 : 8));
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", floatPipe_ ? "gbrapf32le" : "rgba64le",
                                     "-video_size", std::to_string(w) + "x" + std::to_string(h),
                                     "-framerate", rateText(rate), "-i", "-"};
    if (!audioFrom.empty()) {
        char ss[32];
        std::snprintf(ss, sizeof ss, "%.6f", audioStart);
        // "-ss" stands before its "-i", so it seeks in the sound's source and not in the output.
        // The "?" lets a source without sound pass.
        argv.insert(argv.end(), {"-ss", ss, "-i", fileUrl(audioFrom), "-map", "0:v:0", "-map", "1:a?", "-shortest"});
        // With the same extension on both sides the sound is copied as it is; otherwise ffmpeg
        // encodes it anew.
        if (lowerExt(audioFrom) == lowerExt(formatFrom)) argv.insert(argv.end(), {"-c:a", "copy"});
    }
    if (audioFrom.empty()) argv.insert(argv.end(), {"-an"});
    else argv.insert(argv.end(), {"-map_metadata", "1"});
    // The container comes from the target's extension, since `path` is a temporary name.
    std::string ext = lowerExt(formatFrom);
    // Drops the dot, as the table's keys have none.
    if (!ext.empty()) ext = ext.substr(1);
    static const std::map<std::string, std::string> kMuxer = {{"mkv", "matroska"}, {"mp4", "mp4"},
                                                              {"mov", "mov"},      {"webm", "webm"},
                                                              {"avi", "avi"},      {"m4v", "mp4"},
                                                              {"mxf", "mxf"},      {"nut", "nut"}};
    if (!codec.empty()) argv.insert(argv.end(), {"-c:v", codec});
    // Coming after the inputs, this sets the encoded clip's format; the earlier "-pix_fmt"
    // describes the raw frames in the pipe.
    if (!pixFmt.empty()) argv.insert(argv.end(), {"-pix_fmt", pixFmt});
    // For an extension not in the table no "-f" is given, and ffmpeg goes by the name in `path`.
    if (auto it = kMuxer.find(ext); it != kMuxer.end()) argv.insert(argv.end(), {"-f", it->second});
    argv.push_back(fileUrl(path));
    child_.start(argv, true);
}

// Packs the picture the way ffmpeg was told to expect it and sends it as one block. The size must
// match the constructor's, or every later frame would be read from the wrong place.
void ClipWriter::write(const Picture& pic) {
    if (pic.w != w_ || pic.h != h_) throw Failure("frame size changed inside the clip being written");
    const std::size_t n = static_cast<std::size_t>(w_) * h_;
    if (floatPipe_) {
        static const int kPlane[4] = {1, 2, 0, 3};  // G, B, R, A planes
        for (int c = 0; c < 4; ++c)
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(buf_.data() + (c * n + i) * 4, &pic.px[i * 4 + kPlane[c]], 4);
    } else {
        // Out-of-range values are clamped here, while the float path passes them on. 0.5 becomes
        // 32767.5, rounds to 32768 and is stored as the bytes 0x00, 0x80.
        for (std::size_t i = 0; i < n * 4; ++i) {
            float v = pic.px[i];
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN goes to 0 too
            const unsigned q = static_cast<unsigned>(std::lround(v * 65535.0f));
            buf_[i * 2] = static_cast<unsigned char>(q & 0xff);
            buf_[i * 2 + 1] = static_cast<unsigned char>(q >> 8);
        }
    }
    if (!writeExact(child_.fd(), buf_.data(), buf_.size())) {
        child_.closePipe();
        // The comma fixes the order: only after the child has exited is its error text complete.
        const std::string err = (child_.wait(), child_.lastError());
        throw Failure("can't write " + formatFrom_ + (err.empty() ? std::string() : ": " + err));
    }
}

// Closing the pipe tells ffmpeg that no more frames come, and waiting lets it complete the file. A
// writer destroyed without this call has its ffmpeg stopped by SIGTERM instead.
void ClipWriter::finish() {
    const bool ok = child_.wait();
    if (!ok) {
        const std::string err = child_.lastError();
        throw Failure("can't write " + formatFrom_ + (err.empty() ? std::string() : ": " + err));
    }
}

}  // namespace bwk::cli
