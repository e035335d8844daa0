/*
 * Drives Slurm's command-line tools as child processes and turns their text output into job ids,
 * task counts and a limit. The public functions build an argument vector and pass it to run, which
 * blocks until the command exits and returns its status with the captured text. They differ in how
 * they fail: submit and active throw Failure, arrayLimit records the reason in its result, and
 * cancel swallows it. No state is kept between calls, so job ids live with the caller.
 */
#include "tools/farm/slurm.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/cli/text.h"
#include "tools/media/picture.h"

extern char** environ;

namespace bwk::cli::slurm {

namespace {

struct Ran {
    bool started = false;
    // Being non-zero, -1 makes callers treat a killed command like one that failed.
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
};

std::string slurp(std::FILE* f) {
    std::string text;
    // The child wrote through a duplicate of this descriptor and so moved the shared offset to the
    // end of its output; without the rewind nothing would be read.
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

// Runs argv[0] (found on PATH) with `input` as its stdin (else /dev/null);
// its stdout and stderr go to anonymous files read back once it has exited.
Ran run(const std::vector<std::string>& argv, const std::string* input = nullptr) {
    Ran r;
    std::FILE* in = input ? std::tmpfile() : nullptr;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The flush moves the script from stdio's buffer into the file, and the seek resets the offset
    // the child will share; otherwise it could start reading at the end and see empty input.
    const bool made = out && err && (!input || (in && std::fwrite(input->data(), 1, input->size(), in) == input->size() &&
                                                 std::fflush(in) == 0 && ::lseek(::fileno(in), 0, SEEK_SET) == 0));
    if (!made) {
        // Saved first because fclose may change errno.
        const int e = errno;
        for (std::FILE* f : {in, out, err})
            if (f) std::fclose(f);
        throw Failure(std::string("can't make a temporary file: ") + std::strerror(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in) posix_spawn_file_actions_adddup2(&fa, ::fileno(in), 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, ::fileno(out), 1);
    posix_spawn_file_actions_adddup2(&fa, ::fileno(err), 2);
    std::vector<char*> args;
    // These pointers borrow argv's strings, which outlive the spawn call; the array must end in a
    // null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        r.started = true;
        int status = 0;
        // Retried when a signal interrupts the wait: giving up would leave status at 0, which
        // decodes as a successful exit.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
    }
    // Closed before the throws below so that a failed start leaks no files; rc holds the spawn
    // error itself, so these calls can't disturb it.
    if (in) std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    if (rc == ENOENT)
        throw Failure(argv[0] + " is not installed; the farm needs Slurm's commands (Debian: apt-get install slurm-client)");
    if (rc != 0) throw Failure("can't start " + argv[0] + ": " + std::strerror(rc));
    return r;
}

// The last non-empty line of a command's output, for a message.
std::string lastLine(const std::string& text) {
    std::string last;
    for (const std::string& line : splitLines(text))
        if (const std::string l = trimEnd(line); !l.empty()) last = l;
    return last;
}

std::string idList(const std::vector<long>& jobs) {
    std::string ids;
    for (long id : jobs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return ids;
}

}  // namespace

long submit(const std::string& script, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"sbatch", "--parsable"};
    argv.insert(argv.end(), options.begin(), options.end());
    const Ran r = run(argv, &script);  // sbatch reads the script from its stdin
    const std::string why = lastLine(r.err);
    if (r.status != 0) throw Failure("sbatch refused the job" + (why.empty() ? std::string() : ": " + why));
    // --parsable prints "id" or "id;cluster".
    const std::string line = lastLine(r.out);
    char* end = nullptr;
    const long id = std::strtol(line.c_str(), &end, 10);
    // "123;east" yields 123 with end at the ';'. Empty output, a zero or negative number, or other
    // trailing text is rejected.
    if (id <= 0 || end == line.c_str() || (*end != '\0' && *end != ';'))
        throw Failure("sbatch gave no job id (it printed \"" + line + "\")");
    return id;
}

int active(const std::vector<long>& jobs) {
    if (jobs.empty()) return 0;
    const Ran r = run({"squeue", "--noheader", "--array", "--format=%i", "--jobs=" + idList(jobs)});
    if (r.status != 0) {
        // Jobs Slurm has already forgotten are not an error here.
        if (r.err.find("Invalid job id") != std::string::npos) return 0;
        const std::string why = lastLine(r.err);
        throw Failure("can't ask Slurm about job " + idList(jobs) + (why.empty() ? std::string() : ": " + why));
    }
    // squeue lists pending, running, suspended, configuring and completing tasks: one line each.
    int n = 0;
    // Counts a newline only when it ends a non-empty line, so "7_1\n\n7_2" gives 1 here, and the
    // check after the loop adds the unterminated last line for 2.
    for (std::size_t k = 0; k < r.out.size(); ++k)
        if (r.out[k] == '\n' && k > 0 && r.out[k - 1] != '\n') ++n;
    if (!r.out.empty() && r.out.back() != '\n') ++n;
    return n;
}

// A Failure from run ends up in `why` instead of reaching the caller. A limit reported as 0 is
// accepted with `why` left empty, so `why` tells the two zeros apart.
ArrayLimit arrayLimit() {
    ArrayLimit limit;
    Ran r;
    try {
        r = run({"scontrol", "show", "config"});
    } catch (const Failure& f) {
        limit.why = f.what();
        return limit;
    }
    if (r.status != 0) {
        const std::string why = lastLine(r.err);
        limit.why = "scontrol show config failed" + (why.empty() ? std::string() : ": " + why);
        return limit;
    }
    // "MaxArraySize            = 1001"
    std::size_t at = 0;
    while ((at = r.out.find("MaxArraySize", at)) != std::string::npos) {
        // Only a match at the start of a line counts, and only spaces may stand between the name
        // and '=', so a longer key containing this name is passed over.
        if (at == 0 || r.out[at - 1] == '\n') {
            std::size_t k = at + 12;
            while (k < r.out.size() && r.out[k] == ' ') ++k;
            if (k < r.out.size() && r.out[k] == '=') {
                char* end = nullptr;
                const long n = std::strtol(r.out.c_str() + k + 1, &end, 10);
                if (end != r.out.c_str() + k + 1 && n >= 0) {
                    limit.maxArraySize = n;
                    return limit;
                }
            }
        }
        // Steps past the 12 characters of the name; otherwise find would return the same rejected
        // match forever.
        at += 12;
    }
    limit.why = "scontrol show config gave no MaxArraySize";
    return limit;
}

// The exit status is ignored too, and with no jobs scancel isn't run at all.
void cancel(const std::vector<long>& jobs) {
    if (jobs.empty()) return;
    try {
        std::vector<std::string> argv = {"scancel"};
        for (long id : jobs) argv.push_back(std::to_string(id));
        run(argv);
    } catch (const Failure&) {
    }
}

}  // namespace bwk::cli::slurm
