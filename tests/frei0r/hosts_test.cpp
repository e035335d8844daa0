// brasswick.so in the hosts people run it in: ffmpeg's frei0r filter, melt
// and a GStreamer pipeline, each against brasswick render of the same 8-bit
// frames at the same times. Frames travel as raw RGBA or PNG, so the
// comparison is exact: within one code value.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "tests/frei0r/frei0r_fixture.h"

// Starts each host as a child process on generated frames and compares the raw RGBA it writes with
// the output of the brasswick command line. makeFrames fills a scratch folder of the test's own
// and records the size and frame count, so it has to run before render, makeClip, gst and
// expectFrames. The ffmpeg, melt and gst methods just build argument lists; together starts such
// lists side by side, while run and mustRun take one and wait for it. The children work inside the
// scratch folder, on an environment merged from environ and env_, which is why the arguments can
// be bare file names.
extern char** environ;

namespace bwk::frei0r::test {
namespace {

// Looks for an executable of this name in each PATH folder. Empty entries are passed over, and an
// unset PATH finds nothing.
bool onPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream s(path ? path : "");
    std::string dir;
    while (std::getline(s, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// status is the exit code, or -1 for a process that could not be started or was ended by a signal.
struct Outcome {
    int status = -1;
    std::string err;
};

class HostsTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef BWK_BRASSWICK
        GTEST_SKIP() << "brasswick is not built here";
#endif
        // A skip returns from SetUp at once, so dir_ stays empty and TearDown has nothing to
        // remove.
        if (!onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (it makes and reads the test frames)";
        // The process id and the test's name keep tests that run in parallel out of each other's
        // files.
        dir_ = (std::filesystem::temp_directory_path() /
                ("bwk-frei0r-hosts-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        // An earlier process with the same id may have left a folder behind, and its frames would
        // mix with the new ones.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/home");
        // The hosts find the plug-in here and keep their caches in the scratch folder.
        env_ = {{"FREI0R_PATH", BWK_FREI0R_DIR},
                {"HOME", dir_ + "/home"},
                {"XDG_CACHE_HOME", dir_ + "/cache"},
                {"GST_REGISTRY", dir_ + "/gst-registry.bin"},
                {"GST_REGISTRY_FORK", "no"},
                {"LADSPA_PATH", dir_}};
#ifdef BWK_SANITIZER_RUNTIME
        // The plug-in is built with the sanitizers; the hosts are not.
        env_["LD_PRELOAD"] = BWK_SANITIZER_RUNTIME;
        // Without detect_leaks=0, memory a host leaves unfreed at exit could turn its exit status
        // into a failure.
        env_["ASAN_OPTIONS"] = "detect_leaks=0:intercept_tls_get_addr=0";
#endif
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Starts argv[0], looked up through PATH, with stdin and stdout on /dev/null and stderr going
    // to errFile. Returns the process id, or -1 if the start failed; the caller hands it to wait,
    // which collects the child.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& errFile) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            // An inherited variable that env_ also sets is dropped here, since with two entries of
            // one name it would be up to the host which one counts.
            if (!env_.count(v.substr(0, v.find('=')))) vars.push_back(v);
        }
        for (const auto& [k, v] : env_) vars.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        // These pointers lead into the strings of vars and a, so neither vector may change between
        // here and posix_spawnp. Both pointer lists end in a null, as exec expects.
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = argv;
        for (std::string& s : a) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Makes in.%03d.png, look.json and the like resolve in the scratch folder, without
        // changing the test process's own working directory.
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        pid_t pid = -1;
        // posix_spawnp returns the error number itself, so zero means the child was started.
        const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }

    // Reads the stderr file after the process has ended, so the text is complete.
    Outcome wait(pid_t pid, const std::string& errFile) {
        Outcome o;
        int status = 0;
        // The test for pid > 0 matters: waitpid takes -1 to mean any child, and would collect
        // another host's result.
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid) o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(errFile);
        std::stringstream s;
        s << in.rdbuf();
        o.err = s.str();
        return o;
    }

    Outcome run(const std::vector<std::string>& argv) {
        const std::string err = path(".stderr");
        return wait(spawn(argv, err), err);
    }

    // Hosts started together, each with its own stderr file; what each
    // said, in order.
    std::vector<Outcome> together(const std::vector<std::vector<std::string>>& runs) {
        std::vector<pid_t> pids;
        // Everything is started before the first wait, so the hosts really overlap. Because stderr
        // goes to files and not pipes, a host that writes a lot can't stall while another one is
        // being waited for.
        for (std::size_t k = 0; k < runs.size(); ++k) pids.push_back(spawn(runs[k], path(".stderr" + std::to_string(k))));
        std::vector<Outcome> out;
        for (std::size_t k = 0; k < runs.size(); ++k) out.push_back(wait(pids[k], path(".stderr" + std::to_string(k))));
        return out;
    }

    // ASSERT_EQ leaves mustRun but not its caller: the test is marked failed and carries on with
    // whatever files there are.
    void mustRun(const std::vector<std::string>& argv) {
        const Outcome o = run(argv);
        ASSERT_EQ(o.status, 0) << argv[0] << " failed:\n" << o.err;
    }

    // A file that can't be opened reads as an empty string, which the size checks in expectFrames
    // then report.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& name, const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a host is started.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // `frames` frames of w x h as in.rgba and in.000.png ...; a still input repeats one picture, so that only
    // the grain tells its frames apart.
    void makeFrames(int w, int h, int frames, bool still) {
        w_ = w;
        h_ = h;
        frames_ = frames;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            // Frames left from an earlier, longer sequence would be picked up by the numbered
            // patterns as extra input or output.
            if (name.rfind("in.", 0) == 0 || name.rfind("cli.", 0) == 0) std::filesystem::remove(e.path());
        }
        std::string raw;
        for (int k = 0; k < frames; ++k) {
            std::vector<std::uint32_t> px = testFrame(w, h);
            // Shifts the colours a little for each frame: for k = 2 the sum adds 0x140a06, which
            // is 6 to red, 10 to green and 20 to blue. A channel that overflows carries into the
            // next one, and the two masks keep alpha as it was.
            if (!still)
                for (auto& p : px) p = (p & 0xff000000u) | ((p + static_cast<std::uint32_t>(k) * 0x000a0503u) & 0x00ffffffu);
            raw.append(reinterpret_cast<const char*>(px.data()), px.size() * 4);
        }
        write("in.rgba", raw);
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // PNG is lossless, so the readers of the PNG files and the readers of in.rgba start from
        // the same pixels.
        mustRun({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", size, "-r", kRate,
                 "-i", "in.rgba", "-start_number", "0", "in.%03d.png"});
    }

    // The frames as PNG in QuickTime, which melt reads.
    void makeClip() {
        mustRun({"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", kRate, "-start_number", "0", "-i", "in.%03d.png",
                 "-c:v", "png", "in.mov"});
    }

    // brasswick render of the PNG frames with `look` options, as raw RGBA.
    std::string render(const std::vector<std::string>& look) {
        // The rate is the one the hosts are given. The grain depends on a frame's time, so another
        // rate would give other grain.
        std::vector<std::string> argv = {BWK_BRASSWICK_PATH, "render", "in.%03d.png", "cli.%03d.png", "--fps", kRate, "-q", "-y"};
        argv.insert(argv.end(), look.begin(), look.end());
        mustRun(argv);
        // Unpacks the rendered PNG files into one raw stream laid out like the hosts' output, so
        // the two can be compared byte by byte.
        mustRun({"ffmpeg", "-nostdin", "-v", "error", "-y", "-start_number", "0", "-i", "cli.%03d.png", "-f", "rawvideo",
                 "-pix_fmt", "rgba", "cli.rgba"});
        return read("cli.rgba");
    }

    // Values in params go by position with '|' between them, so these strings depend on the order
    // in which the plug-in lists its parameters.
    std::vector<std::string> ffmpeg(const std::string& params, const std::string& out) const {
        return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", kRate, "-start_number", "0", "-i", "in.%03d.png",
                "-vf", "frei0r=brasswick:" + params, "-f", "rawvideo", "-pix_fmt", "rgba", out};
    }
    // A negative realTime has melt process frames in that many threads without dropping late ones;
    // a positive one would allow drops and upset the frame count.
    std::vector<std::string> melt(const std::vector<std::string>& props, const std::string& out, int realTime) const {
        std::vector<std::string> argv = {"melt", "-quiet", "in.mov", "-filter", "frei0r.brasswick"};
        argv.insert(argv.end(), props.begin(), props.end());
        const std::vector<std::string> consumer = {"-consumer", "avformat:" + out, "f=rawvideo", "vcodec=rawvideo",
                                                   "pix_fmt=rgba", "real_time=" + std::to_string(realTime)};
        argv.insert(argv.end(), consumer.begin(), consumer.end());
        return argv;
    }
    // Raw video has no header, so the parser is told the size that makeFrames stored. Property
    // names take hyphens here where melt takes underscores, as in lut-file and lut_file.
    std::vector<std::string> gst(const std::vector<std::string>& props, const std::string& out) const {
        std::vector<std::string> argv = {"gst-launch-1.0", "-q", "filesrc", "location=in.rgba", "!", "rawvideoparse",
                                         "width=" + std::to_string(w_), "height=" + std::to_string(h_), "format=rgba",
                                         std::string("framerate=") + kRate + "/1", "!", "frei0r-filter-brasswick"};
        argv.insert(argv.end(), props.begin(), props.end());
        const std::vector<std::string> sink = {"!", "filesink", "location=" + out};
        argv.insert(argv.end(), sink.begin(), sink.end());
        return argv;
    }

    // Each frame of `got` against `want`: sizes and every byte within one.
    void expectFrames(const std::string& got, const std::string& want, const char* host) const {
        // One 96 x 64 frame is 96 * 64 * 4 = 24576 bytes, and four of them 98304.
        const std::size_t frame = static_cast<std::size_t>(w_) * h_ * 4;
        // The reference is checked first, so a failed render isn't blamed on the host. Both size
        // checks also keep the pointers in the loop inside the two strings.
        ASSERT_EQ(want.size(), frame * frames_);
        ASSERT_EQ(got.size(), want.size()) << host << " wrote " << got.size() / frame << " frames";
        for (int k = 0; k < frames_; ++k)
            EXPECT_LE(maxDifference(got.data() + k * frame, want.data() + k * frame, frame), 1) << host << " frame " << k;
    }

    static constexpr const char* kRate = "24";
#ifdef BWK_BRASSWICK
    static constexpr const char* BWK_BRASSWICK_PATH = BWK_BRASSWICK;
#else
    // Lets the class compile without the program; SetUp skips the tests before this name is used.
    static constexpr const char* BWK_BRASSWICK_PATH = "brasswick";
#endif
    std::string dir_;
    std::map<std::string, std::string> env_;
    int w_ = 0, h_ = 0, frames_ = 0;
};

// A document as the bench saves one: sliders, switches, order and a LUT block.
const char* const kLookDoc = R"({"params":{"exposure":0.2,"grain":0.09,"grainSize":1.8,"halAmt":0.8,"vignette":0.4,
  "sat":1.2,"jitter":0.5},"modules":{"glue":false},"order":["grain","offset","scatter","squash","glue","print"],
  "lut":{"position":"before","amount":0.7}})";

// A 2-point 3D LUT that warms the picture.
const char* const kWarmCube = "LUT_3D_SIZE 2\n0.05 0 0\n1 0 0\n0 0.95 0\n1 0.95 0\n0 0 0.8\n1 0 0.8\n0 0.95 0.8\n1 0.95 0.8\n";

TEST_F(HostsTest, FfmpegAndGstreamerAtOnceEqualRenderAndTheGrainMovesFrameToFrame) {
    // ffmpeg 5.1's frei0r filter hands over rows padded to 64 bytes: a width
    // of a multiple of 16 pixels keeps them packed.
    makeFrames(96, 64, 4, true);
    // The same values as the hosts get, in the sliders' own units: -3 + 0.55 * 6 = 0.3 for
    // exposure and 0.5 * 0.25 = 0.125 for grain.
    const std::string want = render({"--look", "Night halation", "--set", "exposure=0.3", "--set", "grain=0.125"});
    std::vector<std::vector<std::string>> hosts = {
        // By position: look, lut_file, lut_position, lut_amount, mix, exposure (0.55 of -3..3), grain (0.5 of 0..0.25).
        ffmpeg("Night halation||auto|1|1|0.55|0.5", "ff.rgba")};
    const bool gstreamer = onPath("gst-launch-1.0");
    // No shell is involved: the inner quotes are for gst-launch's own parser, because the look's
    // name has a space in it.
    if (gstreamer) hosts.push_back(gst({"look=\"Night halation\"", "exposure=0.55", "grain=0.5"}, "gst.rgba"));
    for (const Outcome& o : together(hosts)) ASSERT_EQ(o.status, 0) << o.err;
    const std::string got = read("ff.rgba");
    expectFrames(got, want, "ffmpeg");
    if (gstreamer) expectFrames(read("gst.rgba"), want, "gst-launch-1.0");
    // The input frames are all the same picture: only the grain moves.
    const std::size_t frame = 96 * 64 * 4;
    // A failed assertion inside expectFrames returns from that method alone, so the size is
    // asserted again before the loop below takes pointers into got.
    ASSERT_EQ(got.size(), 4 * frame);
    for (int k = 1; k < 4; ++k)
        EXPECT_GT(maxDifference(got.data() + (k - 1) * frame, got.data() + k * frame, frame), 2) << "frame " << k;
}

TEST_F(HostsTest, MeltWithFourInstancesAndGstreamerAtOnceEqualRenderAtAnOddSize) {
    const bool melted = onPath("melt"), gstreamer = onPath("gst-launch-1.0");
    if (!melted && !gstreamer) GTEST_SKIP() << "neither melt nor gst-launch-1.0 is installed";
    // 322 is 20 * 16 + 2, not a multiple of 16, so ffmpeg's filter with its padded rows is left
    // out of this test. The frames differ from one another, so a lost or swapped one shows.
    makeFrames(322, 242, 3, false);
    write("look.json", kLookDoc);
    write("warm.cube", kWarmCube);
    const std::string want = render({"--look-file", "look.json", "--lut", "warm.cube", "--lut-position", "before"});
    std::vector<std::vector<std::string>> hosts;
    if (melted) {
        makeClip();
        // -4 asks melt for four threads with no frames dropped.
        hosts.push_back(melt({"look_file=look.json", "lut_file=warm.cube", "lut_position=before"}, "melt.rgba", -4));
    }
    if (gstreamer) hosts.push_back(gst({"look-file=look.json", "lut-file=warm.cube", "lut-position=before"}, "gst.rgba"));
    for (const Outcome& o : together(hosts)) ASSERT_EQ(o.status, 0) << o.err;
    if (melted) expectFrames(read("melt.rgba"), want, "melt");
    if (gstreamer) expectFrames(read("gst.rgba"), want, "gst-launch-1.0");
}

TEST_F(HostsTest, GstreamerEqualsRenderAtOnePixel) {
    if (!onPath("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    makeFrames(1, 1, 3, false);
    const std::string want = render({"--look", "Pushed tungsten", "--set", "mix=0.75"});
    // The look is in lower case here and has a capital in the render call, so the test also relies
    // on the plug-in matching names without regard to case.
    mustRun(gst({"look=\"pushed tungsten\"", "mix=0.75"}, "gst.rgba"));
    expectFrames(read("gst.rgba"), want, "gst-launch-1.0");
}

TEST_F(HostsTest, ABadLookDocumentOrLutPassesTheFramesThroughWithOneLine) {
    makeFrames(48, 32, 3, false);
    write("broken.json", "{\"params\": {\"exposure\": 1,");
    write("big.cube", "LUT_3D_SIZE 257\n");
    const std::string in = read("in.rgba");
    struct Case {
        std::vector<std::string> argv;
        std::string out;
        const char* expected;
    };
    // The first case puts a file name in the look position, where the plug-in is expected to read
    // it as a look document and not as the name of a look.
    std::vector<Case> cases = {
        {ffmpeg("broken.json", "doc.rgba"), "doc.rgba", "brasswick.so: look document broken.json is not a look document: "},
        {ffmpeg("Clean|big.cube", "lut.rgba"), "lut.rgba", "brasswick.so: LUT big.cube: Couldn't read that LUT: "},
    };
    if (onPath("melt")) {
        makeClip();
        cases.push_back({melt({"look=nope"}, "melt.rgba", -1), "melt.rgba", "brasswick.so: unknown look \"nope\""});
    }
    if (onPath("gst-launch-1.0"))
        cases.push_back({gst({"lut-file=big.cube"}, "gst.rgba"), "gst.rgba", "brasswick.so: LUT big.cube: Couldn't read that LUT: "});
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) runs.push_back(c.argv);
    const std::vector<Outcome> got = together(runs);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const Outcome& o = got[k];
        SCOPED_TRACE(c.argv[0]);
        // A bad parameter must not fail the host: it still exits with 0 and writes all its frames.
        EXPECT_EQ(o.status, 0) << o.err;
        // Compared inside EXPECT_TRUE so that a failure doesn't print whole frames of raw bytes.
        EXPECT_TRUE(read(c.out) == in) << "the frames did not pass through unchanged";
        const auto at = o.err.find(c.expected);
        EXPECT_NE(at, std::string::npos) << o.err;
        // The expected text begins with the prefix, so a search from one character further on
        // finds a second message. If the text was not found at all, npos + 1 wraps to 0 and the
        // whole output is searched.
        EXPECT_EQ(o.err.find("brasswick.so:", at + 1), std::string::npos) << "more than one line:\n" << o.err;
    }
}

}  // namespace
}  // namespace bwk::frei0r::test
