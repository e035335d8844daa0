// Pieces shared by the desktop services of every operating system, and the
// child-process runner of the Linux ones. Not for use outside platform/ and
// its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bwk::desktop {

// Asks the clipboard hook a host installed. False when none is installed;
// otherwise true with the hook's answer in `text` (cut at its first NUL byte,
// empty when the hook had no text).
bool hookedClipboardText(std::string& text);

// Asks the chooser hook a host installed. False when none is installed;
// otherwise true with `chosen` set, and `path` replaced only when chosen is
// true (a hook that answers with an empty path has chosen nothing).
bool hookedChooseCube(bool& chosen, std::string& path);

// Whether a host has installed a clipboard or a chooser hook.
bool clipboardHooked();
bool chooserHooked();

// One run of a desktop tool: started directly from an argument vector (the
// program is looked up in PATH, no shell), standard input and error on
// /dev/null, standard output collected.
struct ToolRun {
    bool started = false;  // false: not installed, or it could not be started
    bool exited = false;   // it ended by itself within the limits
    int status = -1;       // its exit status when `exited`
    std::string out;       // what it wrote to standard output
    bool ok() const { return exited && status == 0; }
};

// Runs `argv` (argv[0] is the program). A child still running after `limit`,
// or writing more than `maxOut` bytes, is killed and reported as not exited.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                std::size_t maxOut);

}  // namespace bwk::desktop
