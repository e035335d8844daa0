// Clips through ffmpeg and ffprobe, run as child processes from an argument
// vector (never a shell). Frames cross the pipes as raw 16-bit RGBA
// (rgba64le) or, for float sources, planar float (gbrapf32le).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/media/output_settings.h"
#include "tools/media/picture.h"
#include "tools/media/probe.h"

namespace bwk::cli {

// What crosses a pipe to or from ffmpeg.
enum class PipeFormat {
    rgba64,   // rgba64le: R, G, B, A, 16 bits each, little-endian
    gbrapf32  // gbrapf32le: planes G, B, R, A of 32-bit floats
};
const char* pipeFormatName(PipeFormat f);  // ffmpeg's name
std::size_t pipeFrameBytes(PipeFormat f, int w, int h);
PipeFormat pipeFormatFor(Depth d);  // floats for float sources, else 16 bits

// A running child process with one end of a pipe; its stderr goes to an
// anonymous file read back when it fails.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts argv[0] found on PATH; `toChild` says which way the pipe runs.
    void start(const std::vector<std::string>& argv, bool toChild);
    int fd() const { return fd_; }
    void closePipe();
    // Waits for the exit; true when it exited with status 0.
    bool wait();
    // Stops it (after closing the pipe) and waits.
    void stop();
    // The last and the first non-empty line the child printed on stderr
    // (without ffmpeg's "[codec @ address]" prefix).
    std::string lastError() const;
    std::string firstError() const;
    // True once the child has printed anything on stderr.
    bool saidAnything() const;
    // Everything it printed on stderr so far.
    std::string errorText() const;

private:
    std::vector<std::string> errorLines() const;
    pid_t pid_ = -1;
    int fd_ = -1;
    int err_ = -1;
    std::string name_;
};

ClipInfo probeClip(const std::string& path);

class ClipReader {
public:
    // From frame `start` (counted from 0, as a decode from the first frame
    // counts them): reached by seeking to its time where a check shows the seek
    // reaches exactly that frame, else by decoding every frame before it
    // (position() says which frame comes first).
    ClipReader(const std::string& path, const ClipInfo& info, long start = 0);
    // The number of the frame read() gives next, counted from the first.
    long position() const { return delivered_; }
    // The next frame into `pic` (top row first); false at the end. Throws
    // when ffmpeg fails, reports damage, or ends short of the frames the
    // file says it holds.
    bool next(Picture& pic);
    PipeFormat format() const { return format_; }
    // The next frame as the pipe gives it, pipeFrameBytes() long; false at
    // the end. Throws as next() does.
    bool read(unsigned char* frame);
    // Frames are skipped without converting them.
    bool skip();
    void close();

private:
    [[noreturn]] void damaged();
    void finishReading();
    long delivered_ = 0;
    std::string path_;
    ClipInfo info_;
    PipeFormat format_;
    std::vector<unsigned char> buf_;
    Child child_;
};

class ClipWriter {
public:
    // Writes a clip to `path`, its container named by `formatFrom`'s extension;
    // audio is taken from `audioFrom` (if not empty) starting at `audioStart`
    // seconds, copied when the container is the same as the source's.
    ClipWriter(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
               Depth depth, const OutputSettings& settings, const std::string& audioFrom, double audioStart);
    void write(const Picture& pic);
    // One frame as the pipe takes it (pipeFormatFor(depth), pipeFrameBytes() long).
    void write(const unsigned char* frame);
    // Closes the pipe and waits for ffmpeg; throws with its message when it
    // failed, and when the file does not hold every frame written at its
    // duration (as the container tells them).
    void finish();

private:
    void checkWritten() const;
    std::string path_;
    std::string formatFrom_;
    int w_, h_;
    PipeFormat format_;
    Rate rate_;
    std::string codec_;
    bool sound_;
    long written_ = 0;
    std::vector<unsigned char> buf_;
    Child child_;
};

// A clip of consecutive frames, encoded apart, to join with others.
struct JoinPart {
    std::string path;  // where it is read
    std::string name;  // its file name, in the folder of the join's list
    std::string what;  // for messages ("chunk 3 (frames 60-89)")
    long frames = 0;   // the frames it holds
};

// Joins `parts` (all in one folder, each a clip written by the same encoder
// with the same settings, `codec`) end to end into `path` (a temporary name
// whose container is named by `formatFrom`) by copying their packets, each
// part at its place in time (its frames at `rate`), with the sound of
// `audioFrom` (if not empty) from `audioStart` seconds on, as ClipWriter
// adds it. `list` is the concat list written for ffmpeg, in the parts'
// folder. Throws Failure when a part's stream differs from the first's
// (codec, size, pixel format, stream headers), when ffmpeg fails, and when
// the clip written does not hold every frame at its duration.
void joinClips(const std::vector<JoinPart>& parts, const std::string& list, const std::string& path,
               const std::string& formatFrom, const Rate& rate, const std::string& codec, const std::string& audioFrom,
               double audioStart);

// Writes one black frame with `settings` into `path` (a temporary name whose
// container is named by `formatFrom`) and removes it: throws Failure, in one
// line, when ffmpeg cannot write that container with these settings.
void checkOutput(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
                 Depth depth, const OutputSettings& settings);

}  // namespace bwk::cli
