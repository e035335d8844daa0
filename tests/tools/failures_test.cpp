// Failures that used to pass for success: a full disk, a file-size limit,
// damaged or cut clips and pictures, oversize input, overflowing frame
// numbers. Each ends with exit status 1, one line of ours, no temporary file
// and any existing output as it was.
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <linux/capability.h>

#include <functional>
#include <map>

#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

// Whether a root that gives up its power over file permissions (as
// runWithFileLimit's `obeyPermissions` does) then finds a file it can't read.
bool rootCanGiveUpPermissions() {
    if (geteuid() != 0) return true;  // permissions hold anyway
    // The trial runs in a child because a capability dropped from the bounding set can't be put
    // back: done here, it would weaken later programs this test process starts. The child leaves
    // by _exit, so it doesn't run the test program's exit handlers or flush its buffers a second
    // time.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE) >= 0 && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) == 0 &&
                      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) == 0
                  ? 0
                  : 1);
    // Only a normal exit with status 0 counts as yes. A child that a signal ended, or one of whose
    // prctl calls failed, gives false, and the test that asked is then skipped instead of failing.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs brasswick in `dir` with a file-size limit, as `ulimit -f` would set it
// (0: none); with `obeyPermissions`, a root program can't read past file
// permissions (its bounding set loses them, so the program it starts never has them).
Outcome runWithFileLimit(const std::vector<std::string>& args, const std::string& dir, rlim_t bytes,
                         bool obeyPermissions = false) {
    // Both files lie in the folder that the test snapshots, dot names included, so they have to be
    // gone again before the second snapshot or the comparison fails.
    const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        // Dropping from the bounding set doesn't touch what the child holds now; the loss takes
        // effect at execv, when a root program's new capabilities are masked by that set. A failed
        // drop must stop here, or the program would read the locked file and the case would test
        // nothing.
        if (obeyPermissions && geteuid() == 0 &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0))
            _exit(127);
        // The relative names in `args` resolve against `dir`. outPath and errPath are built from
        // `dir` and opened after this chdir, so `dir` has to be an absolute path.
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY), out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Setup failures in the child end with 127, which can't be mistaken for the exit status 1
        // that the cases expect of brasswick itself.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Soft and hard limit are the same, and both survive execv. A write past the limit raises
        // SIGXFSZ, which ends a process by default; only where the signal is ignored or handled
        // does the write fail with EFBIG, the "File too large" the cases look for. The limit also
        // covers .stdout and .stderr, so a real limit of 0 would swallow the message.
        const rlimit limit{bytes, bytes};
        if (bytes > 0) setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<char*> argv;
        // execv wants writable char pointers. `program` and `copy` own the characters and must
        // outlive the call, and `copy` may not change once its pointers are in argv.
        std::string program = BWK_BRASSWICK;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Returns only on failure, so reaching the next statement means that the program could not
        // be started.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return awaitOutcome(pid, dir);
}

// Noise compresses badly, so its files are as large as their pixels.
Picture noise(int w, int h, unsigned seed) {
    // The buffer holds four floats a pixel even though channels is 3. Every fourth value is set to
    // 1, while the generator still steps for it.
    Picture p;
    p.resize(w, h);
    p.channels = 3;
    p.depth = Depth::u8;
    // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same picture on every run,
    // and the frames of a sequence, seeded 1, 2, 3, differ. The pixel comes from the top byte,
    // because the low bits of such a generator repeat after a few steps. Dividing by 255 gives
    // exact 8-bit levels: a top byte of 51 becomes 0.2.
    unsigned s = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < p.px.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        p.px[i] = (i % 4 == 3) ? 1.0f : static_cast<float>(s >> 24) / 255.0f;
    }
    return p;
}

// Declared ahead because the two types need each other: FailureCase's setUp takes a CliFailures&,
// and CliFailures has FailureCase as its test parameter.
class CliFailures;

// The cases fill this by position, so the order of the fields matters. `false, 16384` after the
// message sets fileLimit, `false, 0, true` sets clips, and `false, 0, false, true` sets
// obeyPermissions. A new field belongs at the end, with a default.
struct FailureCase {
    const char* what;
    // May be nullptr; the test then runs with just the in.png and out.png it writes itself.
    std::function<void(CliFailures&)> setUp;  // inputs and existing outputs
    std::vector<std::string> args;            // "full/" names the small full file system
    // Searched for anywhere in the standard error, so a case may leave out wording that varies or
    // that it doesn't care about.
    const char* message;                      // a part of the one line printed
    bool fullDisk = false;                    // needs the small file system (root only)
    // 0 means no limit. Either a limit or obeyPermissions sends the case through runWithFileLimit
    // instead of the plain brasswick helper.
    rlim_t fileLimit = 0;                     // a file-size limit, in bytes
    bool clips = false;                       // needs ffmpeg
    bool obeyPermissions = false;             // run without root's power over permissions
};

// googletest finds this by argument type when it prints a parameter; without it a failing case
// would show up as a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

// Contents of every file under a folder, by relative name (for a file of
// more than 64 MiB, a sparse one, its size and time instead).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> all;
    // Walks into subfolders too, so the mounted full/ is covered.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // Passes over folders and FIFOs. Opening a FIFO that has no writer would block the test
        // for ever, and some setups make one. A symbolic link to a file counts as a file, with its
        // target's contents.
        if (!e.is_regular_file()) continue;
        // The threshold is 67108864 bytes. The 2 GiB sparse.cube is far above it, and reading that
        // would put two copies of its zeros in memory, one for each snapshot.
        if (e.file_size() > (std::uintmax_t{64} << 20)) {
            all[std::filesystem::relative(e.path(), dir).string()] =
                std::to_string(e.file_size()) + " bytes, " +
                std::to_string(e.last_write_time().time_since_epoch().count());
            continue;
        }
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        all[std::filesystem::relative(e.path(), dir).string()] = s.str();
    }
    return all;
}

// WithParamInterface adds GetParam to the ToolTest fixture without bringing in a second
// ::testing::Test base. The using-declarations make ToolTest's protected helpers public, because
// the setup functions are free functions that get the fixture by reference.
class CliFailures : public ToolTest, public ::testing::WithParamInterface<FailureCase> {
public:
    using ToolTest::path;
    using ToolTest::write;
    using ToolTest::writeText;
    void SetUp() override {
        ToolTest::SetUp();
        // In the sanitizer build: a leak inside the image library's PNG error path (see the file).
        const std::string supp = (std::filesystem::path(__FILE__).parent_path() / "lsan.supp").string();
        // The programs the test starts inherit this variable. print_suppressions=0 matters as much
        // as the file: a list of matched suppressions on standard error would break the check for
        // exactly one line.
        setenv("LSAN_OPTIONS", ("suppressions=" + supp + ":print_suppressions=0").c_str(), 1);
    }
    void TearDown() override {
        // The mount goes before the base class's teardown. MNT_DETACH takes it out of the folder
        // tree at once, even if a file on it is still open. mounted_ keeps this from running for
        // the cases that never mounted anything.
        if (mounted_) umount2(path("full").c_str(), MNT_DETACH);
        ToolTest::TearDown();
    }
    // A 64 KiB file system, with an earlier output on it.
    bool mountFull() {
        std::filesystem::create_directories(path("full"));
        // False here, or when the mount is refused, which can happen to root in a container, makes
        // the test skip the case.
        if (geteuid() != 0) return false;
        if (mount("tmpfs", path("full").c_str(), "tmpfs", 0, "size=64k") != 0) return false;
        // Set straight after the mount, so that TearDown undoes it whatever happens to the writes
        // that follow.
        mounted_ = true;
        writeText("full/keep.png", "an earlier render");
        // The filler takes 57344 of the 65536 bytes. The smallest noise frame sent here, 96 x 96
        // with three bytes a pixel, has 27648 bytes of pixels, so even the first output of a
        // sequence can't fit.
        writeText("full/filler", std::string(56 << 10, 'f'));  // 8 KiB left
        return true;
    }
    // -nostdin keeps ffmpeg off the test's input, and -y keeps it from asking about existing
    // files. The ASSERT leaves only this method: the failure is recorded, but the setup function
    // that called goes on.
    void ffmpeg(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = runProgram(all, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Writes the first `part` of one file to another name and leaves the source as it is. The
    // length is rounded down: half of 1001 bytes is 500.
    void cut(const std::string& from, const std::string& to, double part) {
        const auto size = std::filesystem::file_size(path(from));
        std::ifstream in(path(from), std::ios::binary);
        std::string bytes(static_cast<std::size_t>(static_cast<double>(size) * part), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        writeText(to, bytes);
    }

private:
    bool mounted_ = false;
};

// The order counts. Skips come first, then the mount, the common inputs and the case's own setup,
// and only then the first snapshot, so that it holds everything the run must leave alone,
// full/keep.png and the filler included.
TEST_P(CliFailures, ExitOneWithOneLineAndNothingLeftBehind) {
    const FailureCase& c = GetParam();
    if (c.clips && (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))) GTEST_SKIP() << "ffmpeg is not installed";
    if (c.fullDisk && !mountFull())
        GTEST_SKIP() << "a full disk needs a small tmpfs, which only root can mount";
    if (c.obeyPermissions && !rootCanGiveUpPermissions())
        GTEST_SKIP() << "root here can't give up its power over file permissions, so it reads every file";
    // in.png and out.png exist in every case. The setup runs after them and could replace them;
    // out.png stands for an earlier render that has to come through unchanged.
    write("in.png", testPicture(64, 48, Depth::u8));
    writeText("out.png", "an earlier render");
    if (c.setUp) c.setUp(*this);
    const auto before = snapshot(dir_);
    // brasswick runs from inside dir_ here, so the names in args and in the expected messages are
    // relative to it.
    const Outcome r = c.fileLimit > 0 || c.obeyPermissions ? runWithFileLimit(c.args, dir_, c.fileLimit, c.obeyPermissions)
                                                           : brasswick(c.args);
    // Exactly 1, so a crash, a signal or the 127 of a failed start doesn't pass for a reported
    // failure.
    EXPECT_EQ(r.status, 1) << r.err;
    // Searching backwards from position 0 can match only at the start, so a library's own
    // complaint printed ahead of the message fails here, and one printed after it fails the
    // newline count.
    EXPECT_EQ(r.err.rfind("brasswick: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir_), before);  // no temporary file, no output, earlier ones untouched
}

// 256 x 256 pixels of three bytes are 196608 bytes, twelve times the 16384-byte limit, so the
// write is cut off well inside the file.
void stillInputs(CliFailures& t) { t.write("noise.png", noise(256, 256, 1)); }

// 96 x 96 x 3 is 27648 bytes a frame, so a single frame is already beyond the 16384-byte limit.
void sequenceInputs(CliFailures& t) {
    for (int n = 1; n <= 3; ++n) t.write("seq." + std::to_string(n) + ".png", noise(96, 96, n));
}

// Frames 1, 2, 4 and 5: frame 3 is missing.
void gappySequence(CliFailures& t) {
    for (int n : {1, 2, 4, 5}) t.write("gap." + std::to_string(n) + ".png", noise(32, 24, n));
}

// The inputs besides the picture, each under a picture's name, so that a
// render could be told to write over it.
void otherInputs(CliFailures& t) {
    // A valid identity LUT with red running fastest. The contents of these files are well formed,
    // so a refusal comes from the output being an input and not from a bad file.
    t.writeText("lut.png", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    t.writeText("look.tif", "{\"params\":{\"grain\":0.1}}");
    std::ifstream config(std::filesystem::path(__FILE__).parent_path() / "../../tools/colour/brasswick.ocio");
    std::stringstream text;
    text << config.rdbuf();
    t.writeText("config.png", text.str());
    // The link's target is relative to the link's own folder. The case writes to ./link.png, so
    // comparing names as text would miss that it is lut.png.
    std::filesystem::create_symlink("lut.png", t.path("link.png"));
}

// Look documents asking for what the reader can't give.
void badLooks(CliFailures& t) {
    t.writeText("text.json", R"({"params":{"exposure":"2"}})");
    // NaN is not JSON, which is why the document is written as raw text; the reader has to answer
    // with the parameter's name.
    t.writeText("nan.json", R"({"params":{"grain":0.1,"exposure":NaN}})");
    t.writeText("order.json", R"({"params":{},"order":["grain","print"]})");
}

void largeSequence(CliFailures& t) {
    for (int n = 1; n <= 3; ++n) t.write("big." + std::to_string(n) + ".png", noise(320, 240, n));
}

void clipInputs(CliFailures& t) {
    // 24 frames; a Matroska file and a fragmented MP4, each cut to half.
    t.ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=24", "-frames:v", "24", "-c:v", "ffv1", "whole.mkv"});
    // Half the file keeps the header at its start, so the clip opens and the damage shows only
    // while frames are being read.
    t.cut("whole.mkv", "cut.mkv", 0.5);
    t.ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=24", "-frames:v", "24", "-c:v", "mpeg4", "-g", "6",
              "-movflags", "frag_keyframe+empty_moov", "frag.mp4"});
    // empty_moov puts the header first and frag_keyframe starts a fragment at each keyframe; with
    // a keyframe at least every 6 frames, 24 frames make four or more. The cut file therefore
    // still opens and has whole fragments before the break. An ordinary MP4 has its index at the
    // end and would lose it.
    t.cut("frag.mp4", "cutfrag.mp4", 0.5);
    std::filesystem::remove(t.path("whole.mkv"));
    std::filesystem::remove(t.path("frag.mp4"));
}

// Read two at a time: libpng's complaint about the cut frame comes while
// another frame is being read, and must stay out of the one line.
void damagedSequence(CliFailures& t) {
    for (int n = 1; n <= 6; ++n) t.write("d." + std::to_string(n) + ".png", noise(160, 120, n));
    // Frame 4 has good frames on both sides, so others are in work when it fails. The cut copy is
    // then renamed over the original, which leaves no extra picture in the folder.
    t.cut("d.4.png", "cut.png", 0.5);
    std::filesystem::rename(t.path("cut.png"), t.path("d.4.png"));
}

// One setup serves several cases, each naming one of these files. The whole pictures are removed
// once their cut copies exist.
void damagedPictures(CliFailures& t) {
    t.write("noise.jpg", noise(128, 128, 2));
    t.cut("noise.jpg", "cut.jpg", 0.5);
    t.write("noise.png", noise(128, 128, 3));
    t.cut("noise.png", "cut.png", 0.5);
    std::filesystem::remove(t.path("noise.jpg"));
    std::filesystem::remove(t.path("noise.png"));
    t.writeText("empty.png", "");
    t.writeText("text.exr", "not a picture\n");
    // A PNG header that claims 16384 x 16384 RGBA pixels, with no pixels.
    const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0xa9, 0xc8, 0x10, 0x84, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0xa0, 0x3d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x86,
        0x64, 0x3c, 0x35, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed because the array holds zero bytes, and a string built from the pointer
    // alone would end at the first of them.
    t.writeText("huge.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
    // 1048577 bytes, one more than the 1 MiB the message allows.
    t.writeText("big.json", std::string((1 << 20) + 1, ' '));
}

// Some inputs sit at the ends of the number range: 4611686018427387904 is 2^62, so at 1/2^62
// frames a second one frame lasts 2^62 seconds, and -9223372036854775808 is the smallest 64-bit
// integer. That option is written with an equals sign because its value starts with a dash. The
// export case needs no setup: a 33-point cube has 35937 rows, more than 16384 bytes can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliFailures,
    ::testing::Values(
        FailureCase{"full disk png", stillInputs, {"render", "noise.png", "full/keep.png", "--overwrite"},
                    "can't write full/keep.png: No space left on device", true},
        FailureCase{"full disk jpeg", stillInputs, {"render", "noise.png", "full/new.jpg"},
                    "can't write full/new.jpg: No space left on device", true},
        FailureCase{"full disk sequence", sequenceInputs, {"render", "seq.%d.png", "full/o.%d.png"},
                    "No space left on device", true},
        FailureCase{"full disk clip", largeSequence, {"render", "big.%d.png", "full/o.mkv"}, "can't write full/o.mkv",
                    true, 0, true},
        FailureCase{"file limit png", stillInputs, {"render", "noise.png", "big.png"}, "can't write big.png: File too large",
                    false, 16384},
        FailureCase{"file limit exr", stillInputs, {"render", "noise.png", "big.exr"}, "can't write big.exr: File too large",
                    false, 16384},
        FailureCase{"file limit sequence", sequenceInputs, {"render", "seq.%d.png", "o.%d.tif"}, "File too large", false,
                    16384},
        FailureCase{"file limit export", nullptr, {"export-lut", "--look", "Clean", "big.cube"},
                    "can't write big.cube: File too large", false, 16384},
        FailureCase{"cut matroska", clipInputs, {"render", "cut.mkv", "o.%02d.png"}, "can't read cut.mkv: the video is damaged",
                    false, 0, true},
        FailureCase{"cut fragmented mp4", clipInputs, {"render", "cutfrag.mp4", "o.mkv"}, "can't read cutfrag.mp4", false, 0,
                    true},
        FailureCase{"truncated jpeg", damagedPictures, {"render", "cut.jpg", "o.png"}, "can't read cut.jpg"},
        FailureCase{"truncated png", damagedPictures, {"render", "cut.png", "o.png"}, "can't read cut.png"},
        FailureCase{"truncated png in a sequence", damagedSequence, {"render", "d.%d.png", "o.%d.png"}, "can't read d.4.png"},
        FailureCase{"empty file", damagedPictures, {"render", "empty.png", "o.png"}, "can't read empty.png: the file is empty"},
        FailureCase{"text named exr", damagedPictures, {"render", "text.exr", "o.exr"},
                    "can't read text.exr: \"text.exr\" is not an OpenEXR file"},
        FailureCase{"huge picture header", damagedPictures, {"render", "huge.png", "o.png"},
                    "16384x16384 with 4 channels needs 8.0 GiB of memory"},
        FailureCase{"endless lut", nullptr, {"render", "in.png", "o.png", "--lut", "/dev/zero"},
                    "can't read /dev/zero: --lut takes a file"},
        FailureCase{"large look file", damagedPictures, {"render", "in.png", "o.png", "--look-file", "big.json"},
                    "--look-file takes files of up to 1 MiB"},
        FailureCase{"missing frame in a sequence", gappySequence, {"render", "gap.%d.png", "o.%d.png"},
                    "can't read gap.%d.png: frame 3 (gap.3.png) is missing; --allow-gaps"},
        FailureCase{"missing frame in a sequence into a clip", gappySequence, {"render", "gap.%d.png", "o.mp4"},
                    "can't read gap.%d.png: frame 3 (gap.3.png) is missing", false, 0, true},
        FailureCase{"missing frame at the start of a range", gappySequence,
                    {"render", "gap.%d.png", "o.%d.png", "--frames", "3-5"},
                    "can't read gap.%d.png: frame 3 (gap.3.png) is missing"},
        FailureCase{"output is the lut", otherInputs, {"render", "in.png", "lut.png", "--lut", "lut.png", "-y"},
                    "lut.png is an input; brasswick never writes its input"},
        FailureCase{"output is the lut through a link", otherInputs,
                    {"render", "in.png", "./link.png", "--lut", "lut.png", "-y"},
                    "./link.png is an input; brasswick never writes its input"},
        FailureCase{"output is the look file", otherInputs, {"render", "in.png", "look.tif", "--look-file", "look.tif", "-y"},
                    "look.tif is an input; brasswick never writes its input"},
        FailureCase{"output is the colour config", otherInputs,
                    {"render", "in.png", "config.png", "--ocio", "config.png", "-y"},
                    "config.png is an input; brasswick never writes its input"},
        FailureCase{"output fills a gap of the input sequence", gappySequence,
                    {"render", "gap.%d.png", "gap.#.png", "--allow-gaps", "--frames", "3", "-y"},
                    "gap.3.png is an input; brasswick never writes its input"},
        FailureCase{"look document with text for a number", badLooks,
                    {"render", "in.png", "o.png", "--look-file", "text.json"},
                    "text.json: params.exposure is text, not a number"},
        FailureCase{"look document with nan", badLooks, {"render", "in.png", "o.png", "--look-file", "nan.json"},
                    "nan.json: params.exposure is not a finite number"},
        FailureCase{"look document with an order of two", badLooks,
                    {"render", "in.png", "o.png", "--look-file", "order.json"},
                    "order.json: order names 2 sections; a look document's order names all 6"},
        FailureCase{"export of a look document with nan", badLooks,
                    {"export-lut", "--look-file", "nan.json", "o.cube"}, "nan.json: params.exposure is not a finite number"},
        FailureCase{"frame time overflow", sequenceInputs,
                    {"render", "seq.%d.png", "o.%d.png", "--fps", "1/4611686018427387904", "--frames", "2-3"},
                    "frame 2 at 1/4611686018427387904 frames a second is beyond the host's clock"},
        FailureCase{"frame number overflow", sequenceInputs, {"render", "seq.%d.png", "o.%d.png", "--frames=-9223372036854775808-5"},
                    "frame numbers go from -999999999999 to 999999999999"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        // googletest takes only letters, digits and underscores in a name: "full disk png" becomes
        // full_disk_png. Names must stay unique after this, so two cases may not differ in
        // punctuation alone.
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// The same mapping as the lambda above, for the second set of cases: "config reading /dev/zero"
// becomes config_reading__dev_zero. The suites' prefixes, Cases and Messages, keep equal names in
// the two apart.
std::string caseName(const ::testing::TestParamInfo<FailureCase>& info) {
    std::string n = info.param.what;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// LUTs whose refusal names the file and says what is wrong with it.
void badLuts(CliFailures& t) {
    const std::string corners = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    auto withLine3 = [&](const std::string& line) {
        std::string text = "LUT_3D_SIZE 2\n" + corners;
        const auto at = text.find("0 1 0\n");
        return text.replace(at, 6, line + "\n");
    };
    t.writeText("nan.cube", withLine3("0 nan 0"));
    t.writeText("leadingnan.cube", withLine3("nan 1 0"));
    t.writeText("inf.cube", withLine3("0 1 -inf"));
    // The largest 32-bit float is about 3.4e38, so 1e39 is a fine number as text and as a double
    // but has no finite float value.
    t.writeText("huge.cube", withLine3("0 1e39 0"));
    // Size 2 calls for 2 x 2 x 2 = 8 rows, and only two follow.
    t.writeText("short.cube", "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n");
    t.writeText("nosize.cube", "TITLE \"x\"\n" + corners);
    // Nothing ever writes to this FIFO, so a plain open for reading would hang; the case passes
    // only if the kind of file is checked before that.
    ASSERT_EQ(mkfifo(t.path("fifo.cube").c_str(), 0644), 0);
}

// A clip of 48 frames.
void shortClip(CliFailures& t) {
    // The case asks for frames 100 to 200, wholly past the 48 there are.
    t.ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=24", "-frames:v", "48", "-c:v", "ffv1", "c48.mkv"});
}

// A float OpenEXR nobody may read.
void lockedExr(CliFailures& t) {
    Picture p = testPicture(8, 8, Depth::f32);
    t.write("locked.exr", p);
    // Comes after the write, which needs the permissions. An ordinary user is refused by the mode
    // itself; root would read the file regardless, hence obeyPermissions in this case.
    std::filesystem::permissions(t.path("locked.exr"), std::filesystem::perms::none);
}

// Our own config with one more colour space, "Hostile", whose file transform
// reads `src`; a FIFO, a 2 GB sparse .cube and a 257-point one to name.
void hostileConfigs(CliFailures& t) {
    const std::string ours = ourConfigSearching(BWK_OCIO_CONFIG, "\".\"");
    ASSERT_FALSE(ours.empty());
    // Each config is ours with an entry added at the very end, so the entry joins whichever list
    // the config's text ends with; that has to stay the list of colour spaces, with the same
    // indentation.
    for (const auto& [name, src] : std::vector<std::pair<std::string, std::string>>{
             {"zero", "/dev/zero"}, {"urandom", "/dev/urandom"}, {"fifo", "fifo.cube"}, {"sparse", "sparse.cube"},
             {"c257", "c257.cube"}})
        t.writeText(name + ".ocio", ours + "\n  - !<ColorSpace>\n    name: Hostile\n    to_scene_reference: !<FileTransform> {src: " +
                                        src + ", interpolation: linear}\n");
    ASSERT_EQ(mkfifo(t.path("fifo.cube").c_str(), 0644), 0);
    // Two FIFOs for two checks: fifo.cube is a LUT that a config names, pipe.ocio is given as the
    // config itself.
    ASSERT_EQ(mkfifo(t.path("pipe.ocio").c_str(), 0644), 0);
    { std::ofstream sparse(t.path("sparse.cube")); }
    // Growing an empty file leaves a hole, so the 2147483648 bytes, the message's 2048 MiB, take
    // next to no disk space.
    std::filesystem::resize_file(t.path("sparse.cube"), std::uintmax_t{2} << 30);
    // Only the size line matters. A full cube would need 257^3 = 16974593 rows, so the expected
    // message depends on the size being judged before the missing rows are noticed.
    t.writeText("c257.cube", "LUT_3D_SIZE 257\n0 0 0\n1 1 1\n");
}

// Naming Hostile as the input space is what brings the added file transform into the render.
std::vector<std::string> hostile(const std::string& config) {
    return {"render", "in.png", "o.png", "--ocio", config, "--input-space", "Hostile"};
}

// These cases pin the wording. The space name with a newline and an escape character must come
// back as \n and \x1b in text: printed raw, the newline would break the one-line rule and the
// escape sequence would reach the terminal.
INSTANTIATE_TEST_SUITE_P(
    Messages, CliFailures,
    ::testing::Values(
        FailureCase{"lut shorter than its size", badLuts, {"render", "in.png", "o.png", "--lut", "short.cube"},
                    "can't read short.cube: The file is shorter than its size says"},
        FailureCase{"lut without a size", badLuts, {"render", "in.png", "o.png", "--lut", "nosize.cube"},
                    "can't read nosize.cube: No LUT_3D_SIZE or LUT_1D_SIZE line"},
        FailureCase{"lut with a nan", badLuts, {"render", "in.png", "o.png", "--lut", "nan.cube"},
                    "can't read nan.cube: The file holds a value that isn't a number: \"nan\" on line 4 is not a number"},
        FailureCase{"lut with a leading nan", badLuts, {"render", "in.png", "o.png", "--lut", "leadingnan.cube"},
                    "can't read leadingnan.cube: The file holds a value that isn't a number: \"nan\" on line 4"},
        FailureCase{"lut with an infinity", badLuts, {"render", "in.png", "o.png", "--lut", "inf.cube"},
                    "can't read inf.cube: The file holds a value that isn't a number: \"-inf\" on line 4 is an infinity"},
        FailureCase{"lut beyond float", badLuts, {"render", "in.png", "o.png", "--lut", "huge.cube"},
                    "can't read huge.cube: The file holds a value that isn't a number: \"1e39\" on line 4 is beyond the "
                    "range of a 32-bit float"},
        FailureCase{"missing lut", nullptr, {"render", "in.png", "o.png", "--lut", "/nonexist.cube"},
                    "can't read /nonexist.cube: No such file or directory"},
        FailureCase{"fifo lut", badLuts, {"render", "in.png", "o.png", "--lut", "fifo.cube"},
                    "can't read fifo.cube: --lut takes a file, and this is not one"},
        FailureCase{"frames past a clip's end", shortClip, {"render", "c48.mkv", "o.%03d.png", "--frames", "100-200"},
                    "can't read c48.mkv: no frames from 100 to 200 (it has 48)", false, 0, true},
        FailureCase{"unreadable exr", lockedExr, {"render", "locked.exr", "o.exr"},
                    "can't read locked.exr: Permission denied", false, 0, false, true},
        FailureCase{"empty input space", nullptr, {"render", "in.png", "o.png", "--input-space", ""},
                    "--input-space takes a colour space's name"},
        FailureCase{"empty output space", nullptr, {"render", "in.png", "o.png", "--output-space", ""},
                    "--output-space takes a colour space's name"},
        FailureCase{"newline in a space name", nullptr, {"render", "in.png", "o.png", "--input-space", "Log\nC3\x1b[2J"},
                    "no colour space \"Log\\nC3\\x1b[2J\" in the OpenColorIO config"},
        FailureCase{"config from a device", nullptr, {"render", "in.png", "o.png", "--ocio", "/dev/zero", "--input-space", "x"},
                    "can't use the OpenColorIO config /dev/zero: it is a device, not a file"},
        FailureCase{"config from a fifo", hostileConfigs, hostile("pipe.ocio"),
                    "can't use the OpenColorIO config pipe.ocio: it is a pipe, not a file"},
        FailureCase{"config reading /dev/zero", hostileConfigs, hostile("zero.ocio"),
                    "can't use the OpenColorIO config zero.ocio: /dev/zero (a file transform's source): it is a device, not a file"},
        FailureCase{"config reading /dev/urandom", hostileConfigs, hostile("urandom.ocio"),
                    "can't use the OpenColorIO config urandom.ocio: /dev/urandom (a file transform's source): it is a device"},
        FailureCase{"config reading a fifo", hostileConfigs, hostile("fifo.ocio"),
                    "fifo.cube (a file transform's source): it is a pipe, not a file"},
        FailureCase{"config reading a sparse cube", hostileConfigs, hostile("sparse.ocio"),
                    "sparse.cube (a file transform's source): it is 2048 MiB; up to 512 MiB are taken"},
        FailureCase{"config reading a 257 point cube", hostileConfigs, hostile("c257.ocio"),
                    "c257.cube (a file transform's source): it has 257 points a side; OpenColorIO takes up to 129"}),
    caseName);

class CliNames : public ToolTest {};

// The output name already uses up the file system's limit, so a temporary name made by adding to
// it would be refused; the render succeeds only if that name is shortened.
TEST_F(CliNames, AnOutputNameAsLongAsTheFileSystemAllowsIsWritten) {
    write("in.png", testPicture(16, 16, Depth::u8));
    // pathconf gives -1 when there is no limit or on an error, and both lead to the skip.
    const long nameMax = pathconf(dir_.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0 || nameMax > 1024) GTEST_SKIP() << "no limit on names here";
    // The 4 taken off are for ".png": with a limit of 255 the name is 251 letters and the
    // extension.
    const std::string name = std::string(static_cast<std::size_t>(nameMax) - 4, 'n') + ".png";
    const Outcome r = brasswick({"render", "in.png", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"in.png", name}));
}

TEST(TempName, ShortensTheStemToFitAndKeepsTheExtension) {
    // Only the last dot starts the extension, so the frame number stays with the stem. The leading
    // dot and .part with the tag go around it.
    EXPECT_EQ(tempName("shot.0001.exr", "77-0", 255), ".shot.0001.part77-0.exr");
    const std::string longStem(250, 's');
    // ".part12345-17.png" is 17 characters and the leading dot is one, so 255 leaves room for 237
    // of the 250 letters.
    const std::string t = tempName(longStem + ".png", "12345-17", 255);
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t.rfind(".part12345-17.png"), t.size() - 17);
    // A multi-byte character is dropped whole, never cut.
    const std::string accented = std::string(236, 'a') + "\xc3\xa9" + "b.png";
    // The dot and ".part1-0.png" take 13 of the 250 bytes, leaving 237 for the stem. That would
    // fit the 236 letters and the first byte of the two-byte character, so the whole character
    // goes and the result is 249 bytes, one under the limit.
    EXPECT_EQ(tempName(accented, "1-0", 250), "." + std::string(236, 'a') + ".part1-0.png");
}

}  // namespace
}  // namespace bwk::cli::test
