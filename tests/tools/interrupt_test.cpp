// Ctrl-C and SIGTERM end any command, even while a thread is blocked in the
// kernel (open() on a FIFO) or ffmpeg is writing the output: the program
// ends with 130 or 143, one line, and leaves the folder as it found it (no
// temporary file, no output, no ffmpeg left running).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

using namespace std::chrono_literals;

enum class Moment {
    blockedOnFifo,  // a thread sits in open() on a FIFO
    writing         // a temporary output file exists
};

class Interrupts;

struct InterruptCase {
    const char* what;
    std::function<void(Interrupts&)> setUp;
    std::vector<std::string> args;
    Moment moment;
    int signal;
    bool clips = false;  // needs ffmpeg
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.what; }

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Interrupts : public ToolTest, public ::testing::WithParamInterface<InterruptCase> {
public:
    using ToolTest::path;
    using ToolTest::write;
    void fifo(const std::string& name) { ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0); }
    void ffmpeg(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = runProgram(all, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Starts brasswick in the folder, its output and errors into files outside it.
    pid_t start(const std::vector<std::string>& args) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        std::vector<std::string> all = args;
        all.insert(all.begin(), BWK_BRASSWICK);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }
    // Whether one of the process's threads waits in the kernel for a FIFO's other end.
    static bool waitsOnFifo(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
            if (slurp(t.path().string() + "/wchan").find("wait_for_partner") != std::string::npos) return true;
        return false;
    }
    bool temporaryFileExists() const {
        for (const std::string& f : files())
            if (f.find(".part") != std::string::npos) return true;
        return false;
    }
    // Processes still running in the scratch folder (ffmpeg, which brasswick starts there).
    std::vector<std::string> leftRunning() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
            std::error_code none;
            if (std::filesystem::read_symlink(p.path() / "cwd", none).string() != dir_) continue;
            std::string cmd = slurp(p.path().string() + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            found.push_back(cmd);
        }
        return found;
    }
    void TearDown() override {
        std::filesystem::remove(dir_ + ".stdout");
        std::filesystem::remove(dir_ + ".stderr");
        ToolTest::TearDown();
    }
};

TEST_P(Interrupts, EndWithTheSignalsStatusAndLeaveNothing) {
    const InterruptCase& c = GetParam();
    if (c.clips && (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))) GTEST_SKIP() << "ffmpeg is not installed";
    write("in.png", testPicture(64, 48, Depth::u8));
    if (c.setUp) c.setUp(*this);
    const auto before = files();
    const pid_t pid = start(c.args);
    ASSERT_GT(pid, 0);

    // Up to the moment the case is about (a stalled program is caught below all the same).
    bool reached = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !reached && std::chrono::steady_clock::now() < until;) {
        reached = c.moment == Moment::blockedOnFifo ? waitsOnFifo(pid) : temporaryFileExists();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the signal: " << slurp(dir_ + ".stderr");
        if (!reached) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reached) << "never reached the moment of the case";

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, c.signal), 0);
    // It ends: a program that ignores the signal is stopped after 30 s and fails the test.
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < 30s)
        std::this_thread::sleep_for(5ms);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running 30 s after the signal";
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, not by the program: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    const std::string err = slurp(dir_ + ".stderr");
    EXPECT_NE(err.find("brasswick: interrupted; nothing was written\n"), std::string::npos) << err;
    EXPECT_EQ(files(), before);  // no output, no temporary file
    EXPECT_EQ(leftRunning(), std::vector<std::string>{});
    std::printf("%s: ended %.3f s after the signal\n", c.what, took);
}

void fifoPicture(Interrupts& t) { t.fifo("f.png"); }
void fifoLook(Interrupts& t) { t.fifo("look.json"); }
void longClip(Interrupts& t) {
    // Long enough never to finish before the signal: the test stops it once
    // the output is being written.
    t.ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=24", "-frames:v", "480", "-c:v", "ffv1", "in.mkv"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interrupts,
    ::testing::Values(InterruptCase{"fifo input, Ctrl-C", fifoPicture, {"render", "f.png", "o.png"}, Moment::blockedOnFifo, SIGINT},
                      InterruptCase{"fifo input, SIGTERM", fifoPicture, {"render", "f.png", "o.png"}, Moment::blockedOnFifo, SIGTERM},
                      InterruptCase{"fifo look file, Ctrl-C", fifoLook, {"render", "in.png", "o.png", "--look-file", "look.json"},
                                    Moment::blockedOnFifo, SIGINT},
                      InterruptCase{"fifo look file, SIGTERM", fifoLook,
                                    {"render", "in.png", "o.png", "--look-file", "look.json"}, Moment::blockedOnFifo, SIGTERM},
                      InterruptCase{"clip to clip, Ctrl-C", longClip, {"render", "in.mkv", "o.mp4"}, Moment::writing, SIGINT, true},
                      InterruptCase{"clip to clip, SIGTERM", longClip, {"render", "in.mkv", "o.mkv"}, Moment::writing, SIGTERM, true},
                      InterruptCase{"clip to sequence, Ctrl-C", longClip, {"render", "in.mkv", "o.%04d.png"}, Moment::writing,
                                    SIGINT, true},
                      InterruptCase{"sheet of a fifo, SIGTERM", fifoPicture, {"sheet", "f.png", "o.png"}, Moment::blockedOnFifo,
                                    SIGTERM},
                      InterruptCase{"export with a fifo look, Ctrl-C", fifoLook, {"export-lut", "--look-file", "look.json", "o.cube"},
                                    Moment::blockedOnFifo, SIGINT}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) {
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
}  // namespace bwk::cli::test
