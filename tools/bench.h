// brasswick bench: a look editor in the browser. A small HTTP server on the
// loopback address serves the page (built into the program) and renders its
// previews through the effect, the way render does.
#pragma once

#include <csignal>
#include <string>

#include "engine/look.h"
#include "tools/options.h"

namespace bwk::cli {

// Serves until `stop` becomes nonzero (Ctrl-C). Prints the address,
// http://127.0.0.1:PORT/, on standard output once the port is open.
int runBench(const Options& o, const volatile std::sig_atomic_t& stop);

// True for the Host header forms a loopback page sends: 127.0.0.1:PORT,
// localhost:PORT and [::1]:PORT (any case, the port required).
bool benchHostAllowed(const std::string& host, int port);

// The look document of `p` in the form "Paste from bench" reads: "params"
// with every slider, "modules", "order", and "lut" when the LUT is placed.
std::string lookDocument(const Params& p);

}  // namespace bwk::cli
