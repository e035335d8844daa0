// Desktop services for the host effect: the clipboard's text (for "Paste from
// bench"), a chooser for one .cube file and whole-file reading (both for
// "Load .cube..."). They hand back plain byte strings and true/false only, so
// no desktop type reaches the rest of the effect, report no messages of their
// own and keep no state between calls. Each operating system provides its
// own definitions of these three functions; a host can stand in for the
// clipboard and the chooser through desktop_hooks.h.
#pragma once

#include <string>

// The clipboard's plain text as UTF-8 bytes, up to its first NUL byte; an
// empty string when the clipboard is empty or holds no text.
std::string bwkClipboardText();

// Lets the user pick one .cube file. True when a file was chosen: `path` then
// holds its file-system path (UTF-8). On false (cancelled, no chooser)
// `path` is left as it was.
bool bwkChooseCube(std::string& path);

// What keeps the clipboard from being read on this machine, as a message for
// the user ("No clipboard program found: install wl-clipboard or xclip."), or
// an empty string when nothing does (or a host answers for it). Asked after
// an empty clipboard, so that a missing tool is not taken for no text.
std::string bwkClipboardMissing();

// The same for the .cube chooser, asked when nothing was chosen, so that a
// missing chooser is not taken for a cancel.
std::string bwkChooserMissing();

// Reads the whole file at `path`. True when it was read: `out` then holds its
// exact bytes, whatever they are, and is empty for an empty file. On false
// (missing, unreadable, a folder) `out` is left as it was.
bool bwkReadFile(const std::string& path, std::string& out);
