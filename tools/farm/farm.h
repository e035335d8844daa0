// brasswick farm: a render split into chunks of frames and run as a Slurm job
// array, with a dependent job that commits the frames or joins the clip.
#pragma once

#include <csignal>
#include <string>
#include <vector>


namespace bwk::cli {

// brasswick farm render|status|retry|finish ...; `args` follow "farm".
// The render's checks and plan come from the render job itself (planRender).
int runFarm(const std::vector<std::string>& args, const volatile std::sig_atomic_t& stop);

}  // namespace bwk::cli
