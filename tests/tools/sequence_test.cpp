// Numbered sequences and clips: frame time drives the grain, ranges render
// only their frames, clips keep their frames and their sound.
#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

class CliSequence : public ToolTest {
protected:
    void grey(const std::string& pattern, int first, int count) {
        Pattern p;
        ASSERT_TRUE(parsePattern(path(pattern), p));
        Picture g;
        g.resize(64, 48);
        g.channels = 3;
        g.depth = Depth::u16;
        for (std::size_t i = 0; i < g.px.size(); ++i) g.px[i] = (i % 4 == 3) ? 1.0f : 0.45f;
        for (int n = first; n < first + count; ++n) writeStill(frameName(p, n), frameName(p, n), g);
    }
};

TEST_F(CliSequence, GrainMovesFromFrameToFrameAndHoldsAtRateZero) {
    grey("in.%04d.png", 1, 3);
    Outcome r = brasswick({"render", "in.%04d.png", "moving.####.png", "--fps", "24", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = brasswick({"render", "in.####.png", "still.%04d.png", "--set", "grainRate=0", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(meanDifference(read("moving.0001.png"), read("moving.0002.png")), 0.001);
    EXPECT_GT(meanDifference(read("moving.0002.png"), read("moving.0003.png")), 0.001);
    EXPECT_EQ(meanDifference(read("still.0001.png"), read("still.0002.png")), 0.0);
    EXPECT_EQ(meanDifference(read("still.0002.png"), read("still.0003.png")), 0.0);
}

TEST_F(CliSequence, FrameRangeRendersTheSameFramesAsTheWholeRun) {
    grey("in.%04d.png", 1, 4);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "all.%04d.png", "--quiet"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "part.%04d.png", "--frames", "2-3", "--quiet"}).status, 0);
    EXPECT_FALSE(exists("part.0001.png"));
    EXPECT_FALSE(exists("part.0004.png"));
    EXPECT_EQ(meanDifference(read("part.0002.png"), read("all.0002.png")), 0.0);
    EXPECT_EQ(meanDifference(read("part.0003.png"), read("all.0003.png")), 0.0);
}

TEST_F(CliSequence, FrameSizeChangeFailsAndLeavesNothing) {
    grey("in.%04d.png", 1, 2);
    Picture odd = testPicture(32, 48, Depth::u8);
    write("in.0003.png", odd);
    const Outcome r = brasswick({"render", "in.%04d.png", "out.%04d.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in.0003.png is 32x48"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("out", 0), std::string::npos) << f;
    for (const std::string& f : files()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

class CliClip : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
        // Six frames of a moving test pattern at 24 fps with a quarter second of tone.
        const Outcome r = runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=24",
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-frames:v", "6",
                                  "-t", "0.25", "-c:v", "ffv1", "-c:a", "pcm_s16le", "clip.mkv"},
                                 dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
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

TEST_F(CliClip, RangeToSequenceNumbersFramesFromZero) {
    const Outcome r = brasswick({"render", "clip.mkv", "f.%03d.png", "--frames", "2-3", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"clip.mkv", "f.002.png", "f.003.png"}));
    // The grain of clip frame 2 is the grain of time 2/24, whichever run renders it.
    ASSERT_EQ(brasswick({"render", "clip.mkv", "g.%03d.png", "--quiet"}).status, 0);
    EXPECT_EQ(meanDifference(read("f.002.png"), read("g.002.png")), 0.0);
}

TEST_F(CliClip, SequenceBecomesAClipAtTheGivenRate) {
    ASSERT_EQ(brasswick({"render", "clip.mkv", "f.%03d.png", "--quiet"}).status, 0);
    const Outcome r = brasswick({"render", "f.%03d.png", "back.mov", "--fps", "25", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = probe("back.mov", "stream=r_frame_rate,nb_read_frames");
    EXPECT_NE(info.find("r_frame_rate=25/1"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=6"), std::string::npos) << info;
}

}  // namespace
}  // namespace bwk::cli::test
