// The Slurm commands the farm uses (sbatch, squeue, scancel), each run from an
// argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace bwk::cli::slurm {

// Submits the batch script `script` (its text, handed to sbatch as it is)
// with the extra `options`; returns the job id.
long submit(const std::string& script, const std::vector<std::string>& options);

// How many tasks of these jobs Slurm still has pending or running.
int active(const std::vector<long>& jobs);

// The cluster's MaxArraySize (`scontrol show config`): one more than the
// highest array task index it takes; 0 with `why` set when scontrol can't say.
struct ArrayLimit {
    long maxArraySize = 0;
    std::string why;
};
ArrayLimit arrayLimit();

// Cancels the jobs (errors ignored: it is only ever a clean-up).
void cancel(const std::vector<long>& jobs);

}  // namespace bwk::cli::slurm
