// Clips through ffmpeg and ffprobe, run as child processes from an argument
// vector (never a shell). Frames cross the pipes as raw 16-bit RGBA
// (rgba64le) or, for float sources, planar float (gbrapf32le).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/picture.h"

namespace bwk::cli {

struct ClipInfo {
    int w = 0;
    int h = 0;
    Rate rate;
    long frames = -1;   // -1 when the container does not say
    bool audio = false;
    Depth depth = Depth::u8;  // of the source's pixel format
    std::string pixFmt;
};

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
    // The last non-empty line the child printed on stderr.
    std::string lastError() const;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int err_ = -1;
    std::string name_;
};

ClipInfo probeClip(const std::string& path);

class ClipReader {
public:
    ClipReader(const std::string& path, const ClipInfo& info);
    // The next frame into `pic` (top row first); false at the end.
    bool next(Picture& pic);
    // Frames are skipped without converting them.
    bool skip();
    void close();

private:
    std::string path_;
    ClipInfo info_;
    bool floatPipe_;
    std::vector<unsigned char> buf_;
    Child child_;
};

class ClipWriter {
public:
    // Writes a clip to `path`, its container named by `formatFrom`'s extension;
    // audio is taken from `audioFrom` (if not empty) starting at `audioStart`
    // seconds, copied when the container is the same as the source's; `codec`
    // and `pixFmt` (ffmpeg's names) when not empty.
    ClipWriter(const std::string& path, const std::string& formatFrom, int w, int h, const Rate& rate,
               Depth depth, const std::string& audioFrom, double audioStart, const std::string& codec = {},
               const std::string& pixFmt = {});
    void write(const Picture& pic);
    // Closes the pipe and waits for ffmpeg; throws with its message when it failed.
    void finish();

private:
    std::string formatFrom_;
    int w_, h_;
    bool floatPipe_;
    std::vector<unsigned char> buf_;
    Child child_;
};

}  // namespace bwk::cli
