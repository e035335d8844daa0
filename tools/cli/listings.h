// The commands that list what the program knows (looks, params, spaces,
// gpus, version) and the catalogue the manual and the completion list.
#pragma once

#include <csignal>

#include "tools/cli/options.h"

namespace bwk::cli {

int runLooks(const Options& o, const volatile std::sig_atomic_t& stop);
int runParams(const Options& o, const volatile std::sig_atomic_t& stop);
int runSpaces(const Options& o, const volatile std::sig_atomic_t& stop);
int runGpus(const Options& o, const volatile std::sig_atomic_t& stop);
int runVersion(const Options& o, const volatile std::sig_atomic_t& stop);

// What the manual and the completion list besides the tables: from the
// effect, the built-in colour config and the encoder table.
Catalogue catalogue();

}  // namespace bwk::cli
