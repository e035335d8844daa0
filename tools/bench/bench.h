// brasswick bench: a look editor in the browser. A small HTTP server on the
// loopback address serves the page (built into the program) and renders its
// previews through the effect, the way render does.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "engine/look.h"
#include "tools/cli/options.h"

namespace bwk::cli {

// Serves until `stop` becomes nonzero (Ctrl-C). Prints the address,
// http://127.0.0.1:PORT/, on standard output once the port is open.
int runBench(const Options& o, const volatile std::sig_atomic_t& stop);

// True for the Host header forms a loopback page sends: 127.0.0.1:PORT,
// localhost:PORT and [::1]:PORT (any case, the port required).
bool benchHostAllowed(const std::string& host, int port);

// What a look document loses on its way into the effect, one short line per
// point: values clamped to a slider's range, members the effect ignores
// (misspelt keys, wrong types, an unusable order, repeats in the order), and
// how many sliders the document leaves at their defaults: the notes of the
// effect's own reader (engine/look_document.h), in the bench's words. Empty
// for a text the reader refuses.
std::vector<std::string> lookNotes(const std::string& text);

// Why a look document is refused, in the bench's words: the reader's own
// message, or what is missing for the effect to take it.
std::string lookRefusal(const std::string& text);

}  // namespace bwk::cli
