// Stills through OpenImageIO, numbered sequences, and output that appears
// only when complete.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/media/picture.h"

namespace bwk::cli {

// True when OpenImageIO reads this file as a still (movies go to ffmpeg).
bool isStillName(const std::string& path);
// True when OpenImageIO can write a still under this name.
bool canWriteStill(const std::string& path);

// Reads a still into RGBA floats (grey becomes RGB, missing alpha becomes 1).
// `sized`, when given, hears the picture's size as soon as it is known,
// before the pixels are read.
Picture readStill(const std::string& path, const std::function<void(int, int)>& sized = {});
// Writes `pic` to `path` in the format its extension names (`formatFrom`
// names the format when `path` is a temporary name), at pic.depth where the
// format allows (16 bits for float pictures in formats without floats);
// alpha is kept when pic.channels is 4 and the format has it.
// Every failure throws: nothing is taken as written until it is on the disk.
void writeStill(const std::string& path, const std::string& formatFrom, const Picture& pic,
                std::optional<int> quality = std::nullopt);
// --quality N for stills named like `formatFrom`: PNG compression level,
// JPEG quality, OpenEXR zip compression level. Throws Failure, saying why,
// for a format without such a setting or N outside its scale.
void checkStillQuality(const std::string& formatFrom, int quality);

// Writes `size` bytes into the file `path` (made or emptied) and makes sure
// they reached the disk: every write checked, then fsync and close. On a
// failure the file is removed and the message names `target`.
void writeFileChecked(const std::string& path, const std::string& target, const void* bytes, std::size_t size);
// Writes a whole file for this user only (`mode`), under a temporary name
// (PATH.part) renamed into place, so a reader never sees half of it;
// `durable`: on the disk, with its folder's entry, before this returns.
// Never follows a link at the temporary name. Throws Failure naming `path`.
void writeFile(const std::string& path, const std::string& text, mode_t mode, bool durable = false);
// fsync and close of a file someone else wrote (ffmpeg, a library), checked.
void syncFile(const std::string& path, const std::string& target);

// A resized copy (OpenImageIO's filtered resize).
Picture resizePicture(const Picture& pic, int w, int h);

// shot.%04d.exr, shot.%d.exr or shot.####.exr.
struct Pattern {
    std::string dir;     // with a trailing '/', or empty
    std::string prefix;  // file name part before the number
    std::string suffix;  // after it
    int pad = 0;         // digits, 0 for unpadded
};
bool parsePattern(const std::string& path, Pattern& out);
std::string frameName(const Pattern& p, long n);
// The frame number a file name (without folder) gives in the pattern, if any.
std::optional<long> frameNumberIn(const Pattern& p, const std::string& name);
// The frame numbers present on disk, ascending.
std::vector<long> listFrames(const Pattern& p);

// Output files written beside their targets under temporary names and moved
// into place together by commit(); whatever is not committed is removed.
class Staging {
public:
    explicit Staging(bool overwrite) : overwrite_(overwrite) {}
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Marks a file that must never be written (an input), by what it is and
    // by its resolved name.
    void protect(const std::string& path);
    // Marks a sequence: its frames on disk, and every frame name it has.
    void protectSequence(const Pattern& p);
    // Checks the target (exists without --overwrite, is an input, no folder)
    // and returns the temporary name to write instead.
    std::string add(const std::string& target);
    // Moves every file into place, all or nothing: the targets are checked
    // first; without --overwrite, files already moved are taken back when a
    // later target turns out to exist. With --overwrite a failed rename
    // names the files already in place (complete files, never partial ones).
    void commit();
    // Removes every temporary file (also done by the destructor).
    void discard();

private:
    struct Entry { std::string target, temp; };
    void commitNow();
    // Empty when `e` is in place, else the message.
    std::string moveIntoPlace(const Entry& e);
    bool overwrite_;
    std::vector<Entry> entries_;
    std::vector<std::pair<dev_t, ino_t>> inputs_;
    std::vector<std::string> inputPaths_;  // resolved
    std::vector<Pattern> sequences_;       // with resolved folders
};

struct Options;
// Protects every input of the command `o` describes, the one rule for every
// command: its picture, clip or sequence (render and sheet), the look
// document, the LUT, the picture export-lut checks with, and the colour config.
void protectInputs(Staging& staging, const Options& o);

// The largest look document --look-file reads (1 MiB; the bench's are a few
// KiB) and the largest .cube file --lut takes (512 MiB: a 256-point cube,
// the most a project stores, is about 470 MB as text).
inline constexpr std::size_t kMaxLookFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLutFileBytes = std::size_t{512} << 20;

// The whole file, refused (with `option` in the message) when it holds more
// than `limit` bytes; pipes are read up to the limit.
std::string readLimited(const std::string& path, std::size_t limit, const std::string& option);
// Checks that `path` is a regular file of at most `limit` bytes.
void checkFileSize(const std::string& path, std::size_t limit, const std::string& option);
// Empty when `path` is a regular file this program may read, of at most
// `limit` bytes; else why not, in a few words ("No such file or directory",
// "it is a pipe, not a file", "it is 2048 MiB; up to 512 MiB are taken").
// Never blocks on a pipe or device, and reads nothing.
std::string fileProblem(const std::string& path, std::size_t limit);

// The temporary name of `base` (a file name without folder): hidden, with
// `tag` and the extension, the stem shortened so the whole fits in `nameMax`
// bytes.
std::string tempName(const std::string& base, const std::string& tag, std::size_t nameMax);

// The last path component, and the extension with its dot ("" when none).
std::string baseName(const std::string& path);
std::string extensionOf(const std::string& path);
// Everything in the file open as fd, read from its start whatever its offset
// (a child's captured stderr, say).
std::string readFromStart(int fd);

}  // namespace bwk::cli
