// The frame pipeline of clips and sequences: the same frame gives the same
// bytes through a clip, a sequence and a still; clip output settings follow
// the input unless told otherwise; a container that cannot be written is
// refused before anything renders.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/tools/run.h"
#include "tools/media/clip.h"

namespace bwk::cli::test {
namespace {

// Runs the brasswick program on small inputs and checks exit status, stderr text and decoded
// pixels. The fixture skips its tests when ffmpeg or ffprobe is missing; the OutputSettings test
// has no fixture and calls chooseOutput directly, so it needs neither. Each fixture test makes its
// input first, renders it, then looks at what is in the test's folder. Pixels are compared as
// whole 16-bit numbers, so the formats in between must be lossless and at least that deep.
class CliPipeline : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // A skip in SetUp keeps the test body from running at all.
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    // An ASSERT returns only from the function it stands in, so a failure here is recorded but the
    // calling test goes on.
    void ffmpeg(std::vector<std::string> args) {
        // These go in front of the caller's options: -nostdin keeps ffmpeg off the console, -y
        // overwrites without a prompt, and -v error keeps stderr short for the assertion below.
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
        const Outcome r = runProgram(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The RGB of a 16-bit picture, in 1/65535 steps.
    static std::vector<long> rgb16(const Picture& p) {
        std::vector<long> v;
        // Pixels hold four values each, so an index with remainder 3 is alpha and is dropped.
        // Rounding undoes the float error: code 1000, held as 1000/65535, comes back as exactly
        // 1000.
        for (std::size_t i = 0; i < p.px.size(); ++i)
            if (i % 4 != 3) v.push_back(std::lround(p.px[i] * 65535.0));
        return v;
    }
};

TEST_F(CliPipeline, ClipSequenceAndStillGiveTheSameFrames) {
    // Three 16-bit frames, numbered from 0, and the same frames as a lossless clip at 25 fps.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "3", "-pix_fmt", "rgb48be", "-start_number", "0",
            "f.%04d.png"});
    // FFV1 with planar 16-bit RGB has no YUV conversion and no chroma subsampling, so the clip
    // holds the PNG values exactly.
    ffmpeg({"-framerate", "25", "-start_number", "0", "-i", "f.%04d.png", "-c:v", "ffv1", "-pix_fmt", "gbrp16le",
            "clip.mkv"});
    // Grain changes with time, so a path that gives a frame the wrong time shows up as different
    // pixels.
    const std::vector<std::string> look = {"--look", "Night halation", "--set", "grain=0.08", "--quiet"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "render");
        args.insert(args.end(), look.begin(), look.end());
        const Outcome r = brasswick(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    run({"clip.mkv", "out.mkv", "--codec", "ffv1", "--pix-fmt", "gbrp16le"});
    run({"clip.mkv", "c.%04d.png"});
    // At 25 fps frame n falls at n/25 s, the same times as in the clip.
    run({"f.%04d.png", "s.%04d.png", "--fps", "25"});
    // A single picture is given its time by hand: frame 1 is 1/25 = 0.04 s, frame 2 is 2/25 = 0.08
    // s.
    run({"f.0001.png", "t1.png", "--time", "0.04"});
    run({"f.0002.png", "t2.png", "--time", "0.08"});
    ffmpeg({"-i", "out.mkv", "-f", "rawvideo", "-pix_fmt", "rgb48le", "out.raw"});
    std::ifstream raw(path("out.raw"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    // 64 x 48 pixels, 6 bytes each, 3 frames: 55296 bytes. The loop below indexes bytes without
    // checks, so a short file must stop the test here.
    ASSERT_EQ(bytes.size(), std::size_t{64 * 48 * 6 * 3});

    for (int n = 0; n < 3; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.png", n);
        const std::vector<long> fromSequence = rgb16(read(std::string("s.") + name));
        std::vector<long> fromClip;
        for (std::size_t i = 0; i < std::size_t{64 * 48 * 3}; ++i) {
            std::uint16_t v;
            // A frame is 64 * 48 * 3 = 9216 samples of two bytes, so frame 1 starts at byte 18432.
            // The little-endian samples are copied as they lie, which needs a little-endian host.
            std::memcpy(&v, bytes.data() + (static_cast<std::size_t>(n) * 64 * 48 * 3 + i) * 2, 2);
            fromClip.push_back(v);
        }
        EXPECT_EQ(rgb16(read(std::string("c.") + name)), fromSequence) << "clip to sequence, frame " << n;
        EXPECT_EQ(fromClip, fromSequence) << "clip to clip, frame " << n;
        if (n > 0) {
            EXPECT_EQ(rgb16(read("t" + std::to_string(n) + ".png")), fromSequence) << "still, frame " << n;
        }
    }
    // The grain moved: the frames are not all one.
    EXPECT_NE(rgb16(read("s.0001.png")), rgb16(read("s.0002.png")));
}

TEST_F(CliPipeline, UnwritableContainerIsRefusedBeforeAnyFrameRenders) {
    // The second frame has another size: had the first frame rendered, that
    // would be the message.
    Picture a = testPicture(32, 24, Depth::u8), b = testPicture(40, 24, Depth::u8);
    write("in.0001.png", a);
    write("in.0002.png", b);
    for (const auto& args : {std::vector<std::string>{"out.y4m"},
                                                std::vector<std::string>{"out.mp4", "--codec", "prores_ks"}}) {
        const std::string target = args[0];
        std::vector<std::string> all = {"render", "in.%04d.png", "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = brasswick(all);
        EXPECT_EQ(r.status, 1) << target;
        // rfind with position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(r.err.rfind("brasswick: can't write " + target + " as ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("a sequence keeps one frame size"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Neither a finished output nor a partial one may stay behind; the second pass would also
        // see leftovers of the first.
        EXPECT_EQ(files(), (std::vector<std::string>{"in.0001.png", "in.0002.png"})) << target;
    }
}

TEST_F(CliPipeline, ChosenSettingsAreOneLineAndQuietSaysNothing) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=24", "-frames:v", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            "clip.mp4"});
    Outcome r = brasswick({"render", "clip.mp4", "out.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "brasswick: wrote out.mp4 as libx264, yuv420p, default quality\n");
    r = runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt", "-of",
                    "default=noprint_wrappers=1", "out.mp4"},
                   dir_);
    // ffprobe reports the format, h264, not the encoder's name, libx264.
    EXPECT_EQ(r.out, "codec_name=h264\npix_fmt=yuv420p\n");
    r = brasswick({"render", "clip.mp4", "q.mp4", "--quiet", "--quality", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 52 is one past the top of the range; --quiet does not silence an error.
    r = brasswick({"render", "clip.mp4", "bad.mp4", "--quiet", "--quality", "52"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brasswick: --quality 52: libx264 takes 0 to 51\n");
}

// Input codec and pixel format (or a still sequence) -> the settings chosen.
TEST(OutputSettings, FollowTheInputUnlessTold) {
    struct Case {
        OutputSource src;
        std::string target, codec, pixFmt;
        std::optional<int> quality;
        std::string wantCodec, wantProfile, wantPixFmt;
    };
    auto clip = [](std::string codec, std::string profile, std::string pixFmt) {
        OutputSource s;
        s.codec = std::move(codec);
        s.profile = std::move(profile);
        s.pixFmt = std::move(pixFmt);
        return s;
    };
    auto still = [](Depth d, bool alpha) {
        OutputSource s;
        s.depth = d;
        s.alpha = alpha;
        return s;
    };
    // A codec the target is not to hold gives way while the pixel format stays: ProRes into mp4
    // becomes libx264, H.264 into webm becomes libvpx-vp9. yuvj420p becomes yuv420p, and 12-bit
    // ProRes comes out 10-bit. A still gets ProRes in mov and libx264 in mp4 or mkv, the latter
    // without alpha. A codec or format asked for wins, and the ProRes profile follows the format:
    // yuv444p10le turns an HQ source into 4444.
    const Case cases[] = {
        {clip("h264", "High", "yuv420p"), "o.mp4", "", "", {}, "libx264", "", "yuv420p"},
        {clip("h264", "High 10", "yuv420p10le"), "o.mkv", "", "", {}, "libx264", "", "yuv420p10le"},
        {clip("h264", "High 4:2:2", "yuv422p"), "o.mov", "", "", {}, "libx264", "", "yuv422p"},
        {clip("h264", "High", "yuvj420p"), "o.mp4", "", "", {}, "libx264", "", "yuv420p"},
        {clip("hevc", "Main 10", "yuv420p10le"), "o.mp4", "", "", {}, "libx265", "", "yuv420p10le"},
        {clip("prores", "HQ", "yuv422p10le"), "o.mov", "", "", {}, "prores_ks", "hq", "yuv422p10le"},
        {clip("prores", "LT", "yuv422p10le"), "o.mov", "", "", {}, "prores_ks", "lt", "yuv422p10le"},
        {clip("prores", "4444", "yuva444p10le"), "o.mov", "", "", {}, "prores_ks", "4444", "yuva444p10le"},
        {clip("prores", "4444 XQ", "yuv444p12le"), "o.mov", "", "", {}, "prores_ks", "4444xq", "yuv444p10le"},
        {clip("prores", "HQ", "yuv422p10le"), "o.mp4", "", "", {}, "libx264", "", "yuv422p10le"},
        {clip("vp9", "Profile 0", "yuv420p"), "o.webm", "", "", {}, "libvpx-vp9", "", "yuv420p"},
        {clip("h264", "High", "yuv420p"), "o.webm", "", "", {}, "libvpx-vp9", "", "yuv420p"},
        {clip("ffv1", "", "gbrp16le"), "o.mkv", "", "", {}, "ffv1", "", ""},
        {clip("mpeg4", "Simple Profile", "yuv420p"), "o.avi", "", "", {}, "mpeg4", "", "yuv420p"},
        {still(Depth::u8, false), "o.mov", "", "", {}, "prores_ks", "hq", "yuv422p10le"},
        {still(Depth::u16, true), "o.mov", "", "", {}, "prores_ks", "4444", "yuva444p10le"},
        {still(Depth::u8, false), "o.mp4", "", "", {}, "libx264", "", "yuv444p"},
        {still(Depth::half, true), "o.mkv", "", "", {}, "libx264", "", "yuv444p10le"},
        {clip("h264", "High", "yuv420p"), "o.mp4", "libx264", "yuv444p10le", {}, "libx264", "", "yuv444p10le"},
        {clip("h264", "High", "yuv420p"), "o.mov", "prores_ks", "", {}, "prores_ks", "hq", "yuv422p10le"},
        {clip("prores", "HQ", "yuv422p10le"), "o.mov", "", "yuv444p10le", {}, "prores_ks", "4444", "yuv444p10le"},
        {clip("h264", "High", "yuv420p"), "o.mkv", "libx265", "", 30, "libx265", "", "yuv420p"},
    };
    for (const Case& c : cases) {
        const OutputSettings o = chooseOutput(c.src, c.target, c.codec, c.pixFmt, c.quality);
        const std::string what = c.src.codec + " " + c.src.profile + " " + c.src.pixFmt + " -> " + c.target;
        EXPECT_EQ(o.codec, c.wantCodec) << what;
        EXPECT_EQ(o.profile, c.wantProfile) << what;
        EXPECT_EQ(o.pixFmt, c.wantPixFmt) << what;
        EXPECT_EQ(o.quality, c.quality) << what;
    }
    const OutputSettings q = chooseOutput(clip("h264", "High", "yuv420p"), "o.mp4", "", "", 18);
    // libx264 gets its quality as -crf, and with an empty profile no profile option is added.
    EXPECT_EQ(q.args(), (std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18"}));
    EXPECT_EQ(q.text(), "libx264, yuv420p, crf 18");
    EXPECT_THROW(chooseOutput(clip("h264", "High", "yuv420p"), "o.mp4", "", "", 52), Failure);
    // 3 is within libx264's range; it is refused here because the codec is ffv1.
    EXPECT_THROW(chooseOutput(clip("ffv1", "", "gbrp16le"), "o.mkv", "", "", 3), Failure);
}

}  // namespace
}  // namespace bwk::cli::test
