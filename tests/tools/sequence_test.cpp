// Numbered sequences and clips: frame time drives the grain, ranges render
// only their frames, clips keep their frames and their sound.
#include <poll.h>
#include <pty.h>

#include "tests/tools/run.h"
#include "tools/media/output_settings.h"

namespace bwk::cli {
// Googletest finds PrintTo through argument-dependent lookup, so it stands in bwk::cli and not in
// the test namespace below. A parameter named ffv1 with the container mkv prints as "ffv1 into
// .mkv".
void PrintTo(const OfferedEncoder& e, std::ostream* os) { *os << e.name << " into ." << e.container; }
}  // namespace bwk::cli

namespace bwk::cli::test {
namespace {

// Fixture for numbered stills. Its source frames are all the same flat grey, so a difference
// between two rendered frames comes from the render and not from the input.
class CliSequence : public ToolTest {
protected:
    // Writes `count` identical frames numbered from `first` up. Calls with separate ranges leave
    // gaps on purpose.
    void grey(const std::string& pattern, int first, int count) {
        Pattern p;
        // The pattern needs the full scratch path because this process does not run in that
        // folder. The brasswick child starts there, so its arguments stay bare names.
        ASSERT_TRUE(parsePattern(path(pattern), p));
        Picture g;
        g.resize(64, 48);
        g.channels = 3;
        g.depth = Depth::u16;
        // Pixels are stored as RGBA even with three channels, so indices 3, 7, 11 and so on are
        // alpha and get 1. The grey sits well away from 0 and 1, which leaves grain room in both
        // directions.
        for (std::size_t i = 0; i < g.px.size(); ++i) g.px[i] = (i % 4 == 3) ? 1.0f : 0.45f;
        for (int n = first; n < first + count; ++n) writeStill(frameName(p, n), frameName(p, n), g);
    }
};

TEST_F(CliSequence, GrainMovesFromFrameToFrameAndHoldsAtRateZero) {
    grey("in.%04d.png", 1, 3);
    // The same numbering is spelled %04d for the input and #### for the output here, and the other
    // way round in the next run, so both spellings are covered on both sides.
    Outcome r = brasswick({"render", "in.%04d.png", "moving.####.png", "--fps", "24", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = brasswick({"render", "in.####.png", "still.%04d.png", "--set", "grainRate=0", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // meanDifference gives -1 for empty pictures or unequal sizes, so these bounds and the exact
    // zeros below fail in that case too.
    EXPECT_GT(meanDifference(read("moving.0001.png"), read("moving.0002.png")), 0.001);
    EXPECT_GT(meanDifference(read("moving.0002.png"), read("moving.0003.png")), 0.001);
    EXPECT_EQ(meanDifference(read("still.0001.png"), read("still.0002.png")), 0.0);
    EXPECT_EQ(meanDifference(read("still.0002.png"), read("still.0003.png")), 0.0);
}

// --allow-gaps fills each missing frame with the one before, at the missing
// frame's own time, and says so a line for each run of missing frames.
TEST_F(CliSequence, AllowGapsHoldsTheFrameBeforeAndSaysSo) {
    // Frames 1, 2, 5, 7 and 8 exist after these three calls, which leaves one gap of two frames
    // (3-4) and one of a single frame (6).
    grey("in.%04d.png", 1, 2);
    grey("in.%04d.png", 5, 1);
    grey("in.%04d.png", 7, 2);
    Outcome r = brasswick({"render", "in.%04d.png", "out.%04d.png", "--allow-gaps", "--set", "grainRate=0", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole of stderr is compared: --quiet must keep these notices, and nothing else may be
    // printed.
    EXPECT_EQ(r.err, "brasswick: frames 3-4 missing: holding frame 2\nbrasswick: frame 6 missing: holding frame 5\n");
    for (int n = 1; n <= 8; ++n) EXPECT_TRUE(exists("out.000" + std::to_string(n) + ".png")) << n;
    // With grainRate=0 the grain stands still, so held frame 3 must equal rendered frame 2
    // exactly.
    EXPECT_EQ(meanDifference(read("out.0003.png"), read("out.0002.png")), 0.0);
    // A range that starts inside a gap (as a farm chunk may) holds the frame
    // before the range; its grain moves with the missing frame's time.
    r = brasswick({"render", "in.%04d.png", "moving.%04d.png", "--allow-gaps", "--frames", "4-5", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Frame 3 is missing as well but lies outside 4-5, so the notice names frame 4 alone.
    EXPECT_EQ(r.err, "brasswick: frame 4 missing: holding frame 2\n");
    EXPECT_TRUE(exists("moving.0004.png"));
    EXPECT_TRUE(exists("moving.0005.png"));
    EXPECT_FALSE(exists("moving.0003.png"));
    // Both pictures come from source frame 2. out.0002 has standing grain, while moving.0004 has
    // the grain of frame 4's time, so they must differ.
    EXPECT_GT(meanDifference(read("moving.0004.png"), read("out.0002.png")), 0.001);
}

// Runs brasswick with its stderr on a terminal and returns what the terminal showed.
std::string onTerminal(const std::vector<std::string>& args, const std::string& dir, int& status) {
    int master = -1, slave = -1;
    // Distinct from the exit codes 0 to 255 and from the -1 set below for a child that did not
    // exit normally.
    status = -2;  // no terminal to be had
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Standard output is dropped, so whatever reaches the terminal was written to stderr.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    // The child inherits the master end too; closing it there leaves this process as its only
    // holder.
    posix_spawn_file_actions_addclose(&fa, master);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> all = {BWK_BRASSWICK};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must be complete before this loop and stay
    // unchanged until the spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the slave must go before the loop. While it stayed open, the master
    // would not report the end when the child exits, and the loop would sit out the poll timeout.
    close(slave);
    std::string shown;
    if (rc == 0) {
        char buf[4096];
        while (true) {
            pollfd p{master, POLLIN, 0};
            // The two minutes start again with each chunk, so they limit silence and not the
            // length of the whole run.
            if (poll(&p, 1, 120000) <= 0) break;
            // This is the POSIX read, since onTerminal is a free function; inside the fixtures
            // `read` loads a Picture.
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the program has closed the terminal
            shown.append(buf, static_cast<std::size_t>(n));
        }
        int st = 0;
        // Reaped only after the terminal is drained: a child blocked on a full terminal buffer
        // would never exit if the wait came first.
        waitpid(pid, &st, 0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    close(master);
    return shown;
}

TEST_F(CliSequence, ProgressBarOnATerminalOnlyAndNotWithQuiet) {
    grey("in.%04d.png", 1, 3);
    int status = -1;
    const std::string shown = onTerminal({"render", "in.%04d.png", "out.%04d.png"}, dir_, status);
    if (status == -2) GTEST_SKIP() << "no pseudo-terminal on this machine";
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("frame 3/3"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" fps"), std::string::npos) << shown;
    EXPECT_NE(shown.find("took "), std::string::npos) << shown;
    const std::string quiet = onTerminal({"render", "in.%04d.png", "q.%04d.png", "--quiet"}, dir_, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(quiet.find("frame"), std::string::npos) << quiet;
    // Not a terminal: nothing but errors on stderr.
    const Outcome r = brasswick({"render", "in.%04d.png", "p.%04d.png"});
    EXPECT_EQ(r.status, 0);
    // runProgram sends stderr to a file, so even without --quiet no progress may appear.
    EXPECT_EQ(r.err, "");
}

TEST_F(CliSequence, FrameRangeRendersTheSameFramesAsTheWholeRun) {
    grey("in.%04d.png", 1, 4);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "all.%04d.png", "--quiet"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "part.%04d.png", "--frames", "2-3", "--quiet"}).status, 0);
    EXPECT_FALSE(exists("part.0001.png"));
    EXPECT_FALSE(exists("part.0004.png"));
    // Frame 2 is the first one rendered in the partial run and the second in the whole run.
    // Equality shows that its grain follows the frame number and not the position in the run.
    EXPECT_EQ(meanDifference(read("part.0002.png"), read("all.0002.png")), 0.0);
    EXPECT_EQ(meanDifference(read("part.0003.png"), read("all.0003.png")), 0.0);
}

TEST_F(CliSequence, FrameSizeChangeFailsAndLeavesNothing) {
    grey("in.%04d.png", 1, 2);
    Picture odd = testPicture(32, 48, Depth::u8);
    // Frame 3 is 32x48 after two frames of 64x48, so the failure comes when earlier frames have
    // already been accepted.
    write("in.0003.png", odd);
    const Outcome r = brasswick({"render", "in.%04d.png", "out.%04d.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in.0003.png is 32x48"), std::string::npos) << r.err;
    // One newline means the error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("out", 0), std::string::npos) << f;
    // Temporary names start with a dot, so the prefix check above would miss them; this one looks
    // anywhere in the name.
    for (const std::string& f : files()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

// Fixture for clips. SetUp makes clip.mkv, and a skip or fatal failure there keeps the test body
// from running.
class CliClip : public ToolTest {
protected:
    void SetUp() override {
        // The base creates the folder that ffmpeg runs in, so it goes first.
        ToolTest::SetUp();
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
        // Six frames of a moving test pattern at 24 fps with a quarter second of tone.
        const Outcome r = runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=24",
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-frames:v", "6",
                                  "-t", "0.25", "-c:v", "ffv1", "-c:a", "pcm_s16le", "clip.mkv"},
                                 dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // -count_frames makes ffprobe decode the stream, so nb_read_frames counts frames that can
    // really be read. The answer is key=value lines, and a failed probe shows up as a key the
    // callers do not find.
    std::string probe(const std::string& name, const std::string& entries) {
        const Outcome r = runProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries", entries, "-of",
                                  "default=noprint_wrappers=1", name},
                                 dir_);
        return r.out;
    }
};

TEST_F(CliClip, RendersEveryFrameAndCarriesTheSound) {
    const Outcome r = brasswick({"render", "clip.mkv", "out.mkv", "--look", "Squashed print", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = probe("out.mkv", "stream=codec_type,width,height,nb_read_frames");
    EXPECT_NE(info.find("codec_type=video"), std::string::npos) << info;
    EXPECT_NE(info.find("codec_type=audio"), std::string::npos) << info;
    EXPECT_NE(info.find("width=64"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=6"), std::string::npos) << info;
}

TEST_F(CliClip, ARotatedClipComesOutUprightAtItsUprightSize) {
    // A phone's clip: frames stored 64x48 with a quarter turn in the display matrix.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "clip.mkv", "-an", "-c:v", "mpeg4", "-q:v", "2",
                          "plain.mp4"},
                         dir_)
                  .status,
              0);
    // The stream is copied, so the stored frames stay 64x48 and only the rotation is added.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "plain.mp4", "-c", "copy", "-metadata:s:v:0",
                          "rotate=90", "rot.mp4"},
                         dir_)
                  .status,
              0);
    // ffmpeg applies the rotation when it decodes, which makes this frame the reference.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "rot.mp4", "-frames:v", "1", "upright.png"}, dir_)
                  .status,
              0);
    const Outcome r = brasswick({"render", "rot.mp4", "r.%02d.png", "--set", "mix=0", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture first = read("r.00.png");
    EXPECT_EQ(first.w, 48);
    EXPECT_EQ(first.h, 64);
    // Flipping both ways is a half turn, which is what a quarter turn in the wrong direction would
    // give. It has the same 48x64 size, so the size checks cannot tell the two apart.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "upright.png", "-vf", "hflip,vflip", "turned.png"}, dir_)
                  .status,
              0);
    // ffmpeg's own upright frame (up to the conversion of colours), not the one turned the other way.
    EXPECT_LT(meanDifference(first, read("upright.png")), 0.02);
    EXPECT_LT(meanDifference(first, read("upright.png")) * 5, meanDifference(first, read("turned.png")));
    // Clip frames count from 0, so the last of six is 05.
    EXPECT_TRUE(exists("r.05.png"));
}

TEST_F(CliClip, RangeToSequenceNumbersFramesFromZero) {
    const Outcome r = brasswick({"render", "clip.mkv", "f.%03d.png", "--frames", "2-3", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The exact list also shows that no temporary file is left.
    EXPECT_EQ(files(), (std::vector<std::string>{"clip.mkv", "f.002.png", "f.003.png"}));
    // The grain of clip frame 2 is the grain of time 2/24, whichever run renders it.
    ASSERT_EQ(brasswick({"render", "clip.mkv", "g.%03d.png", "--quiet"}).status, 0);
    EXPECT_EQ(meanDifference(read("f.002.png"), read("g.002.png")), 0.0);
}

TEST_F(CliClip, SequenceBecomesAClipAtTheGivenRate) {
    ASSERT_EQ(brasswick({"render", "clip.mkv", "f.%03d.png", "--quiet"}).status, 0);
    // 25 differs from the 24 of the clip the frames came from, so the rate found below must come
    // from --fps.
    const Outcome r = brasswick({"render", "f.%03d.png", "back.mov", "--fps", "25", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = probe("back.mov", "stream=r_frame_rate,nb_read_frames");
    EXPECT_NE(info.find("r_frame_rate=25/1"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=6"), std::string::npos) << info;
}

TEST_F(CliClip, AnHevcClipStaysHevcAndIsWritten) {
    // x265 prints its own lines past ffmpeg's log level unless told not to.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", "clip.mkv", "-an", "-c:v", "libx265", "-x265-params",
                          "log-level=error", "-pix_fmt", "yuv420p10le", "hevc10.mp4"},
                         dir_)
                  .status,
              0);
    // No --codec is given: the HEVC codec and the 10-bit format checked below must follow from the
    // input.
    const Outcome r = brasswick({"render", "hevc10.mp4", "out.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string info = probe("out.mp4", "stream=codec_name,pix_fmt,nb_read_frames");
    EXPECT_NE(info.find("codec_name=hevc"), std::string::npos) << info;
    EXPECT_NE(info.find("pix_fmt=yuv420p10le"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=6"), std::string::npos) << info;
}

// Every encoder the program offers, end to end on three small frames: it
// exits 0 having said nothing, and the file holds the frames at their length.
class CliEncoders : public ToolTest, public ::testing::WithParamInterface<OfferedEncoder> {};

TEST_P(CliEncoders, WritesEveryFrameAndSaysNothing) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const OfferedEncoder& e = GetParam();
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=24", "-frames:v",
                          "3", "f.%d.png"},
                         dir_)
                  .status,
              0);
    const std::string out = "out." + e.container;
    const Outcome r = brasswick({"render", "f.%d.png", out, "--codec", e.name, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Outcome p = runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,nb_read_frames:format=duration", "-of", "default=noprint_wrappers=1",
                                  out},
                                 dir_);
    ASSERT_EQ(p.status, 0) << p.err;
    // Cuts the text between "key=" and the end of its line. For "duration=0.125000" at position 0
    // the newline is at 17, so 17 - 0 - 8 - 1 = 8 characters are taken. A missing key gives an
    // empty string, which atof reads as 0 and the check then fails.
    const auto value = [&](const std::string& key) {
        const auto at = p.out.find(key + "=");
        return at == std::string::npos ? std::string() : p.out.substr(at + key.size() + 1, p.out.find('\n', at) - at - key.size() - 1);
    };
    // Without --fps the sequence runs at 24, so three frames last 0.125 s. The tolerance is far
    // below one frame (about 0.042 s), so a lost frame would show.
    EXPECT_NEAR(std::atof(value("duration").c_str()), 3.0 / 24.0, 0.002) << p.out;
    // An encoder that codes a repeat as nothing may hold fewer frames; the
    // duration above says they all arrived.
    if (!skipsRepeats(e.name)) {
        EXPECT_EQ(value("nb_read_frames"), "3") << p.out;
    }
    EXPECT_EQ(files().size(), 4u);  // the frames and the clip, nothing temporary
}

INSTANTIATE_TEST_SUITE_P(Table, CliEncoders, ::testing::ValuesIn(offeredEncoders()),
                         [](const ::testing::TestParamInfo<OfferedEncoder>& info) {
                             std::string n = info.param.name;
                             // Googletest allows only letters, digits and underscores in these
                             // names, so "a-b" becomes "a_b". The results must stay unique within
                             // the table.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// An encoder that exits 0 but writes fewer frames than it was given (here
// ffmpeg told to stop after two) fails the render, saying so, leaving nothing.
TEST_F(CliSequence, AClipShortOfItsFramesIsNotWritten) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    grey("in.%04d.png", 1, 3);
    std::string real;
    // The wrapper needs an absolute path: calling plain ffmpeg would find the wrapper itself,
    // first on PATH, and run it again without end.
    for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"})
        if (real.empty() && access((std::string(d) + "/ffmpeg").c_str(), X_OK) == 0) real = std::string(d) + "/ffmpeg";
    ASSERT_FALSE(real.empty());
    std::filesystem::create_directories(path("bin"));
    // The real ffmpeg with -frames:v 2 before the output name.
    writeText("bin/ffmpeg", "#!/bin/bash\nargs=(\"$@\")\nexec " + real +
                                " \"${args[@]:0:$#-1}\" -frames:v 2 \"${args[$#-1]}\"\n");
    std::filesystem::permissions(path("bin/ffmpeg"), std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // runProgram hands this process's environment to the child, so the change must be made here.
    setenv("PATH", (path("bin") + ":" + oldPath).c_str(), 1);
    const Outcome r = brasswick({"render", "in.%04d.png", "out.mkv", "--codec", "ffv1", "--quiet"});
    // Put back before the checks, so a failure among them cannot leave the wrapper's folder on
    // PATH for later tests.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "brasswick: can't write out.mkv: the file holds 2 frames where 3 were written\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"bin", "in.0001.png", "in.0002.png", "in.0003.png"}));
}

}  // namespace
}  // namespace bwk::cli::test
