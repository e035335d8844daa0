// What brasswick takes from ffprobe's text, and the frame-time arithmetic.
#include <gtest/gtest.h>

#include "tools/render/host_time.h"
#include "tools/media/probe.h"

namespace bwk::cli::test {
namespace {

// Feeds parseProbe short key=value texts, with no ffprobe run, and checks the ClipInfo it fills or
// the reason it gives when it returns false. frameTime is checked apart from that: it writes a
// time as a value over a scale, or throws Failure. This first text puts an audio stream after the
// video, with its own rate and count, so the parser must keep the two apart.
const char* const kPhoneClip =
    "codec_type=video\nwidth=640\nheight=360\npix_fmt=yuv420p\nr_frame_rate=30/1\navg_frame_rate=30/1\n"
    "nb_frames=72\nrotation=-90\ncodec_type=audio\nr_frame_rate=0/0\nnb_frames=141\nduration=3.000000\n";

TEST(ParseProbe, AQuarterTurnSwapsTheSidesAndTheCountIsAPromise) {
    ClipInfo info;
    std::string why;
    ASSERT_TRUE(parseProbe(kPhoneClip, info, why)) << why;
    EXPECT_EQ(info.w, 360);
    EXPECT_EQ(info.h, 640);
    EXPECT_EQ(info.rotation, 90);
    EXPECT_EQ(info.promised, 72);  // the video's count, not the audio's
    // 3 s at 30 fps would make 90 frames, so 72 shows that the count wins over the duration.
    EXPECT_EQ(info.frames, 72);
    EXPECT_TRUE(info.audio);
    EXPECT_EQ(info.rate.num, 30);
    EXPECT_EQ(info.depth, Depth::u8);
}

TEST(ParseProbe, RotationsBySide) {
    struct Case {
        const char* rotation;
        int w, h, turn;
    };
    // The turn is the negated angle, taken to a near quarter and into 0 to 270: -90 gives 90, 89.6
    // gives 270. 45 lies midway between quarters, N/A is no number and 1e400 overflows a double;
    // all three count as no turn.
    for (const Case& c : {Case{"90", 48, 64, 270}, Case{"-90", 48, 64, 90}, Case{"180", 64, 48, 180},
                          Case{"-180", 64, 48, 180}, Case{"270", 48, 64, 90}, Case{"89.6", 48, 64, 270},
                          Case{"45", 64, 48, 0}, Case{"N/A", 64, 48, 0}, Case{"1e400", 64, 48, 0}}) {
        ClipInfo info;
        std::string why;
        const std::string text = std::string("codec_type=video\nwidth=64\nheight=48\nrotation=") + c.rotation + "\n";
        ASSERT_TRUE(parseProbe(text, info, why)) << c.rotation;
        EXPECT_EQ(info.w, c.w) << c.rotation;
        EXPECT_EQ(info.h, c.h) << c.rotation;
        EXPECT_EQ(info.rotation, c.turn) << c.rotation;
    }
}

TEST(ParseProbe, WithoutACountTheDurationGivesAnEstimateOnly) {
    ClipInfo info;
    std::string why;
    // Carriage returns must not stick to the values. 0.25 s at 24 fps is 6 frames.
    ASSERT_TRUE(parseProbe("codec_type=video\r\nwidth=64\r\nheight=48\r\nr_frame_rate=24/1\r\nnb_frames=N/A\r\n"
                           "pix_fmt=yuv420p10le\r\nduration=0.250000\r\n",
                           info, why));
    EXPECT_EQ(info.frames, 6);
    EXPECT_EQ(info.promised, -1);
    EXPECT_EQ(info.depth, Depth::u16);
}

TEST(ParseProbe, RefusesWhatCanNotBeRead) {
    struct Case {
        const char* text;
        const char* why;
    };
    for (const Case& c :
         {Case{"codec_type=audio\nduration=2\n", "it has no video"},
          Case{"codec_type=video\nwidth=64\n", "its video has no frame size"},
          Case{"codec_type=video\nwidth=99999999999999999999\nheight=48\n", "its video has no frame size"},
          Case{"codec_type=video\nwidth=-64\nheight=48\n", "its video has no frame size"},
          Case{"codec_type=video\nwidth=65536\nheight=65536\n", "65536x65536 with 4 channels needs 96.0 GiB"},
          Case{"", "it has no video"}}) {
        ClipInfo info;
        std::string why;
        EXPECT_FALSE(parseProbe(c.text, info, why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(FrameTime, IsExactAndRefusesWhatOverflows) {
    std::int32_t v = 0;
    std::uint32_t s = 0;
    // Frame 48 at 24000/1001 fps falls at 48 * 1001 / 24000 = 2.002 s; kept as a fraction, nothing
    // is rounded.
    frameTime(48, Rate{24000, 1001}, v, s);
    EXPECT_EQ(v, 48 * 1001);
    EXPECT_EQ(s, 24000u);
    frameTime(-3, Rate{24, 1}, v, s);
    EXPECT_EQ(v, -3);
    // 4 * 2^62 is 2^64, past a signed 64-bit product; 3 * 2^31 in the next check fits 64 bits but
    // not the 32-bit value.
    EXPECT_THROW(frameTime(4, Rate{1, 4611686018427387904LL}, v, s), Failure);   // the product overflows
    EXPECT_THROW(frameTime(3, Rate{1, 1LL << 31}, v, s), Failure);              // past the clock
    EXPECT_THROW(frameTime(1, Rate{1LL << 33, 1}, v, s), Failure);              // a scale the clock can't hold
    // The lowest 64-bit number times the rate's 2 overflows downwards.
    EXPECT_THROW(frameTime(-9223372036854775807L - 1, Rate{24, 2}, v, s), Failure);
}

}  // namespace
}  // namespace bwk::cli::test
