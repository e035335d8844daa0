// brasswick farm: the batch scripts it writes (run here by sh, as Slurm would
// run them), and whole jobs on a one-machine Slurm cluster that the tests
// start and stop themselves.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

namespace fs = std::filesystem;

// Found on PATH or where Debian puts daemons.
std::string findProgram(const std::string& name) {
    // An unset PATH counts as an empty one, so the two sbin folders are still searched. They come
    // last, so a program found earlier on PATH wins. An empty result means the program was found
    // nowhere, which callers use to skip.
    const char* path = std::getenv("PATH");
    std::stringstream s(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    // Empty entries, as in "a::b" or the leading colon left by an unset PATH, are passed over, so
    // a name is not looked up as "/name".
    for (std::string dir; std::getline(s, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// A file that can't be opened gives an empty string, not an error. That suits the log texts added
// to failure messages, but two missing files compare equal, so callers that compare contents check
// that the file exists first.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A 2-point .cube: `invert` turns every colour around, else it leaves them.
std::string cube(bool invert) {
    std::string t = "LUT_3D_SIZE 2\n";
    // Red changes fastest, then green, then blue, the order a .cube table is read in. The two
    // points an axis give 8 lines.
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) {
                // XOR with 1 swaps 0 and 1: the first entry, r = g = b = 0, is written "1 1 1"
                // when inverting and "0 0 0" when not.
                const int k = invert ? 1 : 0;
                t += std::to_string(k ^ r) + " " + std::to_string(k ^ g) + " " + std::to_string(k ^ b) + "\n";
            }
    return t;
}

// The fixture of all these tests: it makes inputs in dir_, finds the staging folders the farm
// leaves there and compares sequences. Tests that need no Slurm prepare a job with --dry-run and
// run its chunks.sh and finish.sh themselves; those on the cluster derive from it.
class Farm : public ToolTest {
protected:
    // The job records go to a state folder of the test's own.
    void SetUp() override {
        ToolTest::SetUp();
        // The state folder lies beside dir_, not in it, so the job records don't show up when a
        // test walks dir_. Whatever an earlier run left under the same name is removed first,
        // because some tests read the one record they expect to find.
        state_ = dir_ + "-state";
        fs::remove_all(state_);
        // Set in this process's environment, so the programs the test starts inherit it. SetUp
        // replaces the value for the next test, whose state folder is named after its own dir_.
        setenv("XDG_STATE_HOME", state_.c_str(), 1);
    }
    void TearDown() override {
        ToolTest::TearDown();
        fs::remove_all(state_);
    }
    std::string state_;
    // `count` small 16-bit frames from number 1: a ramp, a little brighter each frame.
    void sequence(const std::string& folder, int count) {
        // The brightness argument is 0.51 for frame 1, 0.62 for frame 12 and 0.98 for frame 48.
        // Frames that differ are what let a byte comparison notice a frame rendered under the
        // wrong number.
        for (int n = 1; n <= count; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "in.%04d.png", n);
            writeStill(folder + "/" + name, folder + "/" + name, testPicture(64, 36, Depth::u16, 0.5f + n / 100.0f));
        }
    }
    // clip.mp4: `seconds` of 64x36 H.264 at 24 fps (a test picture) with AAC sound.
    bool clipWithSound(int seconds) {
        // The length is given to both sources, so picture and sound end together: 2 seconds are 48
        // frames, which the tests count on when they choose a chunk size. ffmpeg runs in dir_, so
        // clip.mp4 lands there. False means ffmpeg failed.
        const std::string d = std::to_string(seconds);
        return runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=24:d=" + d, "-f",
                           "lavfi", "-i", "sine=f=440:d=" + d, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac",
                           "-shortest", "clip.mp4"},
                          dir_)
                   .status == 0;
    }
    // Looks at the folder's direct entries, in no set order. The match is on the start of the
    // name, so a staging folder renamed with a suffix such as ".moved" is still found.
    std::vector<std::string> stagingFolders(const std::string& folder) const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(".brasswick-farm-", 0) == 0) found.push_back(e.path().string());
        return found;
    }
    // A job prepared with --dry-run and its chunks run by hand, as Slurm would
    // run them: its staging folder, or empty when that failed (and said why).
    std::string dryRunJob(std::vector<std::string> args) {
        // The new staging folder is found by comparing the listings before and after, so several
        // jobs can be prepared in one test. The listing covers dir_ alone, so the target has to
        // lie directly in dir_. finish.sh is left for the caller to run.
        const std::vector<std::string> before = stagingFolders(dir_);
        args.insert(args.begin(), {"farm", "render"});
        args.push_back("--dry-run");
        const Outcome r = brasswick(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string stage;
        for (const std::string& s : stagingFolders(dir_))
            if (std::find(before.begin(), before.end(), s) == before.end()) stage = s;
        if (r.status != 0 || stage.empty()) return {};
        // The number of chunks is read from the printed script: tasks run from 1 until no line
        // starts with the next number. The newline in the search keeps "11) frames=" from passing
        // for task 1.
        for (int task = 1; r.out.find("\n" + std::to_string(task) + ") frames=") != std::string::npos; ++task) {
            // Slurm gives each array task its number in this variable, and chunks.sh picks its
            // frame range by it, so setting it is all a run by hand needs.
            const Outcome t = runProgram({"env", "SLURM_ARRAY_TASK_ID=" + std::to_string(task), "sh", stage + "/chunks.sh"}, dir_);
            // The chunk writes what went wrong to a log in the staging folder, so the failure
            // message quotes that log and not the program's own output.
            EXPECT_EQ(t.status, 0) << slurp(stage + "/logs/chunk-" + std::to_string(task) + ".log");
            if (t.status != 0) return {};
        }
        return stage;
    }
    // Every frame of two sequences (1 to count) is the same file, byte for byte.
    void expectSameFrames(const std::string& a, const std::string& b, int count) {
        // a and b are printf patterns relative to dir_, each with one number in it. Counting
        // starts at 1, so the frames rendered from a clip, numbered from 0, are compared by their
        // own loop in the clip test.
        for (int n = 1; n <= count; ++n) {
            char na[512], nb[512];
            std::snprintf(na, sizeof na, a.c_str(), n);
            std::snprintf(nb, sizeof nb, b.c_str(), n);
            // Without this check two missing frames would both read as empty and count as the
            // same. ASSERT leaves this helper only; the calling test goes on.
            ASSERT_TRUE(fs::exists(path(na))) << na;
            // The comparison is made inside EXPECT_TRUE so that a failure prints the two names and
            // not the bytes of two pictures.
            EXPECT_TRUE(slurp(path(na)) == slurp(path(nb))) << na << " differs from " << nb;
        }
    }
};

// ------------------------------------------------------------ scripts, without Slurm

TEST_F(Farm, DryRunScriptsDoWhatTheySayWhateverThePathsHold) {
    // Spaces, both quotes, a command substitution, backquotes, a semicolon and
    // a newline: the scripts must treat all of it as a name.
    const std::string sub = "we ird 'q' \"dq\" $(touch pwned) `touch pwned2`; x\ny";
    const std::string folder = path(sub);
    fs::create_directories(folder);
    sequence(folder, 12);
    const std::string lut = folder + "/print 'it'.cube";
    writeText(sub + "/print 'it'.cube", cube(true));

    // The same options go to the local render and to the farm, so any difference in the frames
    // comes from the splitting or the scripts. Grain is among them because a chunk that starts at
    // frame 6 must give frame 6 the grain it has in a whole render.
    const std::vector<std::string> look = {"--lut", lut, "--lut-position", "after", "--set", "grain=0.1"};
    std::vector<std::string> local = {"render", folder + "/in.%04d.png", folder + "/local.%04d.png", "--quiet"};
    local.insert(local.end(), look.begin(), look.end());
    ASSERT_EQ(brasswick(local).status, 0);

    std::vector<std::string> farm = {"farm", "render", folder + "/in.%04d.png", folder + "/out.%04d.png", "--chunk",
                                     "5", "--dry-run"};
    farm.insert(farm.end(), look.begin(), look.end());
    const Outcome r = brasswick(farm);
    ASSERT_EQ(r.status, 0) << r.err;
    // 12 frames in chunks of 5 need three tasks: 1-5, 6-10 and the two left over, 11-12.
    EXPECT_NE(r.out.find("#SBATCH --array=1-3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1) frames=1-5 ;;\n2) frames=6-10 ;;\n3) frames=11-12 ;;"), std::string::npos) << r.out;
    // In single quotes the shell expands nothing, so the substitution stands there as plain text.
    // A single quote can't stand inside them, so it is written as '\'': close, an escaped quote,
    // open again.
    EXPECT_NE(r.out.find("'\\''q'\\'' \"dq\" $(touch pwned)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("nothing submitted"), std::string::npos) << r.err;
    const std::vector<std::string> stages = stagingFolders(folder);
    ASSERT_EQ(stages.size(), 1u);
    const std::string stage = stages[0];
    // The folder is open to its owner alone (0700) and the manifest is 0600. The last step refuses
    // a staging folder whose mode lets others in, as a later test shows, so these modes are part
    // of what the job depends on.
    EXPECT_EQ(fs::status(stage).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(stage + "/manifest.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The manifest is strict JSON (the newline in the paths escaped), read back
    // by the job with its escapes translated.
    EXPECT_NE(slurp(stage + "/manifest.json").find("; x\\ny/in.%04d.png\""), std::string::npos);

    // The job uses its own copy of the LUT: changing the file now changes nothing.
    writeText(sub + "/print 'it'.cube", cube(false));
    // By now the LUT on disk leaves colours as they are, while the local frames were made with the
    // inverting one. The comparison at the end passes only if the tasks read the job's copy.
    for (int task = 1; task <= 3; ++task) {
        const Outcome t = runProgram({"env", "SLURM_ARRAY_TASK_ID=" + std::to_string(task), "sh", stage + "/chunks.sh"}, dir_);
        ASSERT_EQ(t.status, 0) << "task " << task << ": " << slurp(stage + "/logs/chunk-" + std::to_string(task) + ".log");
        // The tasks write into the staging folder; the target appears when finish.sh runs. A job
        // that fails halfway therefore leaves no partial sequence behind.
        EXPECT_FALSE(fs::exists(folder + "/out.0001.png")) << "a task wrote into the target";
    }
    const Outcome f = runProgram({"sh", stage + "/finish.sh"}, dir_);
    ASSERT_EQ(f.status, 0) << slurp(stage + "/logs/finish.log");
    // A last step that succeeds removes the staging folder, so the status asked for next has to
    // come from the record in the state folder. The path of the removed folder still names the job
    // there.
    EXPECT_FALSE(fs::exists(stage));
    // The job's record says so, the staging folder gone.
    const Outcome s = brasswick({"farm", "status", stage});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("finished: " + folder + "/out.%04d.png is written (12 frames)"), std::string::npos) << s.out;
    expectSameFrames(sub + "/out.%04d.png", sub + "/local.%04d.png", 12);
    // A substitution that ran would leave its file in whatever folder the script was in at the
    // time, so the whole tree under dir_ is searched.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_TRUE(e.path().filename() != "pwned" && e.path().filename() != "pwned2") << e.path();
}

// The job keeps its own copy of the colour config, like the LUT and the look
// document: a config edited (here broken) after the job was submitted
// changes nothing, and the copy still finds the LUT files the config names
// beside it, through its relative search path.
TEST_F(Farm, TheJobKeepsItsOwnColourConfig) {
    std::string config = ourConfigSearching(BWK_OCIO_CONFIG, "luts");
    ASSERT_FALSE(config.empty());
    // The text is appended as one more list item, so it parses only if the config it is added to
    // ends inside its list of colour spaces. Studio goes through grade.cube first and then from
    // ACEScg to ACES2065-1.
    config += "\n  - !<ColorSpace>\n    name: Studio\n    to_scene_reference: !<GroupTransform>\n      children:\n"
              "        - !<FileTransform> {src: grade.cube, interpolation: linear}\n"
              "        - !<ColorSpaceTransform> {src: ACEScg, dst: ACES2065-1}\n";
    fs::create_directories(path("cfg/luts"));
    writeText("cfg/studio.ocio", config);
    // An inverting LUT changes the picture plainly, so a chunk that left it out could not match
    // the local render.
    writeText("cfg/luts/grade.cube", cube(true));
    sequence(dir_, 4);
    const std::vector<std::string> colour = {"--ocio", "cfg/studio.ocio", "--input-space", "Studio"};
    std::vector<std::string> local = {"render", "in.%04d.png", "local.%04d.png", "--quiet"};
    local.insert(local.end(), colour.begin(), colour.end());
    // The reference is rendered while the config is still whole; further down the same file is
    // overwritten with text that is no config.
    ASSERT_EQ(brasswick(local).status, 0);

    std::vector<std::string> farm = {"farm", "render", "in.%04d.png", "out.%04d.png", "--chunk", "2", "--dry-run"};
    farm.insert(farm.end(), colour.begin(), colour.end());
    const Outcome r = brasswick(farm);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> stages = stagingFolders(dir_);
    ASSERT_EQ(stages.size(), 1u);
    const std::string stage = stages[0];
    // From here on the original can't be loaded, so a task that went back to it instead of the
    // job's copy would fail. The LUT beside it stays unchanged.
    writeText("cfg/studio.ocio", "not a config");
    for (int task = 1; task <= 2; ++task) {
        const Outcome t = runProgram({"env", "SLURM_ARRAY_TASK_ID=" + std::to_string(task), "sh", stage + "/chunks.sh"}, dir_);
        ASSERT_EQ(t.status, 0) << "task " << task << ": " << slurp(stage + "/logs/chunk-" + std::to_string(task) + ".log");
    }
    const Outcome done = runProgram({"sh", stage + "/finish.sh"}, dir_);
    ASSERT_EQ(done.status, 0) << slurp(stage + "/logs/finish.log");
    expectSameFrames("out.%04d.png", "local.%04d.png", 4);
}

TEST_F(Farm, RefusesWhatRenderRefusesBeforeMakingAnything) {
    sequence(dir_, 3);
    // Only the middle one of the three target frames exists, so the check has to look at the whole
    // range and not just at the first frame. The text lets the test see at the end that the file
    // was not replaced.
    writeText("out.0002.png", "kept");
    writeStill(path("still.png"), path("still.png"), testPicture(64, 36, Depth::u8));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"missing.%04d.png", "o.%04d.png"}, "can't read missing.%04d.png: no frames"},
        {{"in.%04d.png", "o.%04d.png", "--set", "grain=9"}, "outside the slider's range"},
        {{"in.%04d.png", "out.%04d.png"}, "out.0002.png exists; add --overwrite to replace it"},
        {{"in.%04d.png", "o.%04d.png", "--frames", "7-9"}, "no frames from 7 to 9"},
        {{"still.png", "o.png"}, "is a still"},
        {{"in.%04d.png", "o.%04d.png", "--chunk", "0"}, "--chunk is a number of frames"},
        {{"in.%04d.png", "o.%04d.png", "--sbatch", "--comment=a b"}, "--sbatch takes one sbatch option"},
        {{"in.%04d.png", "o.%04d.png", "--sbatch", "--array=1-3"}, "the farm sets the array"},
    };
    // Taken after the inputs are made and compared after every case: a refused job must leave no
    // staging folder, no script and no frame.
    const std::vector<std::string> before = files();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"farm", "render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--dry-run");
        const Outcome r = brasswick(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One newline means one line of output: the reason and nothing after it, such as a usage
        // text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(files(), before) << c.message;
    }
    EXPECT_EQ(slurp(path("out.0002.png")), "kept");
}

TEST_F(Farm, SbatchOptionsPassOnlyTheAllowedOnesUnderTheirFullNames) {
    // sbatch takes any unambiguous prefix of a long option: the farm reads each
    // as sbatch would and writes the option it checked under its full name.
    sequence(dir_, 2);
    struct Case {
        std::string option;
        std::string directive;  // the #SBATCH line written, or empty: refused
        std::string message;    // refused: part of the one-line reason
    };
    // A directive marks an option that is passed on, an empty one an option that is refused with
    // the message. Short options are covered in their joined form too: -t5 stands for --time=5 and
    // -pfarm,other for --partition=farm,other.
    const Case cases[] = {
        {"--outp=/tmp/x", "", "is --output: the farm sets the array, the dependency and the output itself"},
        {"--arr=1-3", "", "is --array: the farm sets"},
        {"--dep=afterok:1", "", "is --dependency: the farm sets"},
        {"-o/tmp/x", "", "is --output: the farm sets"},
        {"--o=x", "", "--o could be any of --open-mode, --output, --overcommit, --oversubscribe"},
        {"--wrap=id", "", "--wrap is not an option the farm passes on (it passes on --account, --comment"},
        {"--mem-per=2G", "", "--mem-per could be any of --mem-per-cpu, --mem-per-gpu"},
        {"--nosuch=1", "", "sbatch has no option --nosuch"},
        {"--part=farm", "#SBATCH --partition=farm\n", ""},
        {"--time=1:00:00", "#SBATCH --time=1:00:00\n", ""},
        {"-t5", "#SBATCH --time=5\n", ""},
        {"--mem=1G", "#SBATCH --mem=1G\n", ""},
        {"--mem-per-c=2G", "#SBATCH --mem-per-cpu=2G\n", ""},
        {"-pfarm,other", "#SBATCH --partition=farm,other\n", ""},
        {"--comment=$(touch${IFS}pwned)", "#SBATCH --comment=$(touch${IFS}pwned)\n", ""},
    };
    // The refused ones one at a time; the passed ones all in one job.
    std::vector<std::string> passed = {"farm", "render", "in.%04d.png", "o.%04d.png", "--dry-run"};
    // Refused options need a run each, since a run ends with one reason. The others collect in
    // passed, in table order, which is the order the directives are expected in below.
    for (const Case& c : cases) {
        if (!c.directive.empty()) {
            passed.insert(passed.end(), {"--sbatch", c.option});
            continue;
        }
        const Outcome r = brasswick({"farm", "render", "in.%04d.png", "o.%04d.png", "--sbatch", c.option, "--dry-run"});
        EXPECT_EQ(r.status, 1) << c.option << ": " << r.out;
        EXPECT_NE(r.err.find("--sbatch " + c.option), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(stagingFolders(dir_).empty()) << c.option;
    }
    const Outcome r = brasswick(passed);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string directives;
    // The refused cases have an empty directive and add nothing, so this is the block of #SBATCH
    // lines as it should stand in a script, without a gap.
    for (const Case& c : cases) directives += c.directive;
    // In both scripts, in the order given, each under its full name.
    const auto first = r.out.find(directives);
    ASSERT_NE(first, std::string::npos) << r.out;
    // The dry run prints both scripts, so the block must turn up a second time after the first.
    EXPECT_NE(r.out.find(directives, first + 1), std::string::npos) << r.out;
    for (const Case& c : cases) {
        // Options already given under their full name, such as --mem=1G, are left out, because
        // there the typed form and the written one are the same. For the others the typed form,
        // such as "#SBATCH -t5", must not appear.
        if (!c.directive.empty() && c.directive != "#SBATCH " + c.option + "\n") {
            EXPECT_EQ(r.out.find("#SBATCH " + c.option + "\n"), std::string::npos) << c.option;
        }
    }
    // The --comment value holds a command substitution; preparing the job must copy it as text and
    // not run it.
    EXPECT_FALSE(exists("pwned"));
}

// A finishing job run by hand, as Slurm would run it, on a staging folder that
// is not what the job made: it must refuse, leave every target untouched and
// leave the job failed with the reason.
TEST_F(Farm, FinishRefusesAStagingFolderOrManifestThatIsNotTheJobs) {
    sequence(dir_, 2);
    fs::create_directories(path("victim"));
    writeText("victim/precious.0001.png", "precious");
    writeText("victim/precious.0002.png", "precious");
    // Each case changes the staging folder between the chunks and the last step. change gets the
    // folder and the manifest's text as the job wrote it, read beforehand, because some cases move
    // the folder away.
    struct Case {
        const char* name;
        std::function<void(const std::string& stage, const std::string& manifest)> change;
        std::string message;
    };
    // The manifest as it was, naming the victim's frames with --overwrite.
    const auto evil = [&](const std::string& manifest) {
        // Works on the absolute path of the target, which is how the manifest names it though the
        // command line gave a relative one. If either text is not found, replace throws, so a
        // manifest of another form fails the test instead of passing unchanged.
        std::string t = manifest;
        const auto at = t.find(path("out.%04d.png"));
        t.replace(at, path("out.%04d.png").size(), path("victim/precious.%04d.png"));
        const auto ow = t.find("\"overwrite\": false");
        // 18 is the length of "overwrite": false with its quotes, the colon and the space, so the
        // value is replaced together with its key.
        t.replace(ow, 18, "\"overwrite\": true");
        return t;
    };
    // The frames carry the names of the victim's files, so a last step that went ahead would have
    // something to put in their place. Without them the test could pass merely because there was
    // nothing to move.
    const auto evilFrames = [&](const std::string& stage) {
        for (const char* n : {"precious.0001.png", "precious.0002.png"})
            std::ofstream(stage + "/frames/" + n) << "evil";
    };
    const Case cases[] = {
        {"the manifest rewritten",
         [&](const std::string& stage, const std::string& manifest) {
             // The folder itself is the job's own here, so its identity and mode are right. Only
             // comparing the manifest with the job's record can tell that it was changed.
             std::ofstream(stage + "/manifest.json") << evil(manifest);
             evilFrames(stage);
         },
         "manifest.json does not match the job's record"},
        {"another folder of the same user in its place",
         [&](const std::string& stage, const std::string& manifest) {
             // The replacement has the same path, owner, mode and manifest text as the original.
             // What is left to tell them apart is that it is not the same folder, which is the
             // check this case is after.
             fs::rename(stage, stage + ".moved");
             // The empty name comes first, because it makes the staging folder itself and the
             // three others go inside it.
             for (const char* sub : {"", "/frames", "/status", "/logs"}) fs::create_directory(stage + sub);
             fs::permissions(stage, fs::perms::owner_all);
             std::ofstream(stage + "/manifest.json") << manifest;
             evilFrames(stage);
         },
         "is not the staging folder this job made: another folder took its place"},
        {"a link to another folder in its place",
         [&](const std::string& stage, const std::string& manifest) {
             // The link leads to a folder with the right mode and layout, so a check that followed
             // it would find little amiss; the refusal has to come from the entry being a link.
             fs::rename(stage, stage + ".moved");
             fs::create_directories(path("elsewhere/frames"));
             fs::create_directories(path("elsewhere/status"));
             fs::create_directories(path("elsewhere/logs"));
             fs::permissions(path("elsewhere"), fs::perms::owner_all);
             std::ofstream(path("elsewhere/manifest.json")) << evil(manifest);
             evilFrames(path("elsewhere"));
             fs::create_directory_symlink(path("elsewhere"), stage);
         },
         "is not the staging folder this job made: it is not a folder of its own"},
        {"a folder others may write to",
         [&](const std::string& stage, const std::string&) {
             // Nothing is replaced in this case: the job's own folder is refused once its mode is
             // 0777, since its contents could then have come from someone else.
             fs::permissions(stage, fs::perms::all);
         },
         "is not the staging folder this job made: others may open it (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case prepares a fresh job. No chunk is run, because the refusal must come before
        // the last step looks at any frames.
        const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--dry-run"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> stages = stagingFolders(dir_);
        ASSERT_EQ(stages.size(), 1u);
        const std::string stage = stages[0];
        // Slurm keeps the script as it was submitted.
        const std::string finish = slurp(stage + "/finish.sh");
        c.change(stage, slurp(stage + "/manifest.json"));

        const Outcome f = runProgram({"sh", "-c", finish}, dir_);
        EXPECT_EQ(f.status, 1) << f.out;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        EXPECT_EQ(slurp(path("victim/precious.0001.png")), "precious");
        EXPECT_EQ(slurp(path("victim/precious.0002.png")), "precious");
        EXPECT_FALSE(exists("out.0001.png"));
        // The job's result, kept outside the staging folder, says so.
        std::string result;
        // Each case ends by removing the state folder, so the one .result file found here belongs
        // to this job.
        for (const auto& e : fs::directory_iterator(state_ + "/brasswick/farm"))
            if (e.path().extension() == ".result") result = slurp(e.path().string());
        // The result starts with a line holding the outcome, and the reason follows it. This is
        // what is left to report from when the staging folder can't be relied on.
        EXPECT_EQ(result.rfind("failed\n", 0), 0u) << result;
        EXPECT_NE(result.find(c.message), std::string::npos) << result;

        // The start of the name also matches the ".moved" folders, so the next case again finds
        // exactly one staging folder. Where the entry is a link, remove_all takes the link and not
        // what it points to; that folder goes under its own name, elsewhere.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind(".brasswick-farm-", 0) == 0 || e.path().filename() == "elsewhere")
                fs::remove_all(e.path());
        fs::remove_all(state_);
    }
}

// Two jobs with --overwrite into one target, their last steps run at once:
// the lock beside the target makes one wait for the other's whole commit, so
// the target holds one job's frames only, and the lock file goes with the last.
TEST_F(Farm, TwoCommitsIntoOneTargetNeverMix) {
    sequence(dir_, 6);
    writeText("invert.cube", cube(true));
    // Both possible outcomes are rendered locally first. The inverted frames differ clearly from
    // the plain ones, so a target holding some of each can't match either set.
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "plain.%04d.png", "--quiet"}).status, 0);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "inverted.%04d.png", "--lut", "invert.cube", "--quiet"}).status, 0);
    const std::string plain = dryRunJob({"in.%04d.png", "out.%04d.png", "--overwrite"});
    const std::string inverted = dryRunJob({"in.%04d.png", "out.%04d.png", "--overwrite", "--lut", "invert.cube"});
    ASSERT_FALSE(plain.empty() || inverted.empty());

    // The test holds the lock first: neither commit may begin until it lets go.
    const std::string lock = path(".out.%04d.png.brasswick-lock");
    // O_CLOEXEC matters here. A flock lock lasts until every copy of its descriptor is closed, so
    // a finish.sh that inherited this one would keep the lock held after the close below, and both
    // jobs would wait on.
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string stages[] = {plain, inverted};
    // Each thread writes its own element, and they are read after the joins, so no mutex is
    // needed.
    Outcome done[2];
    std::vector<std::thread> finishes;
    // The threads refer to locals of this test, so they must be joined before it returns. That is
    // why the checks from here to the join are EXPECT and not ASSERT: an early return would
    // destroy running threads and end the program.
    for (int k = 0; k < 2; ++k) {
        fs::create_directories(path("run" + std::to_string(k)));  // each its own .stdout
        finishes.emplace_back([&, k] {
            done[k] = runProgram({"sh", stages[k] + "/finish.sh"}, path("run" + std::to_string(k)));
        });
    }
    // Both reach the lock and wait there, however long a loaded machine takes
    // to start them; nothing is committed meanwhile.
    const auto waiting = [&](const std::string& stage) {
        return slurp(stage + "/logs/finish.log").find("waiting for another job's commit into " + path("out.%04d.png")) !=
               std::string::npos;
    };
    // Up to 1200 waits of 50 ms, about a minute, ending as soon as both logs say that the job is
    // waiting.
    for (int tries = 0; tries < 1200 && !(waiting(plain) && waiting(inverted)); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& stage : stages) EXPECT_TRUE(waiting(stage)) << stage;
    // Gives a last step that says it waits but goes on anyway the time to write its first frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exists("out.0001.png")) << "a commit began while the target was locked";
    // Closing the one descriptor releases the lock, and the two waiting jobs take it one after the
    // other.
    close(fd);
    for (std::thread& t : finishes) t.join();
    for (int k = 0; k < 2; ++k) EXPECT_EQ(done[k].status, 0) << done[k].err;
    // Either job may commit last, so frame 1 decides which set to expect, and all six frames must
    // then come from that set.
    const bool first = slurp(path("out.0001.png")) == slurp(path("plain.0001.png"));
    expectSameFrames("out.%04d.png", first ? "plain.%04d.png" : "inverted.%04d.png", 6);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(stagingFolders(dir_).empty());
}

// More chunks than the cluster's job arrays take: refused before anything is
// made or submitted, naming the --chunk that fits, by the cluster's own limit
// or by Slurm's default when scontrol can't say; a job that fits goes on to sbatch.
TEST_F(Farm, MoreChunksThanTheClusterTakesAreRefusedNamingTheChunkThatFits) {
    sequence(dir_, 1);
    char name[32];
    // The frames are copies of one file, since only their number matters here: 1001 is one more
    // than the 1000 chunks that Slurm's default limit allows at one frame a chunk.
    for (int n = 2; n <= 1001; ++n) {
        std::snprintf(name, sizeof name, "in.%04d.png", n);
        fs::copy_file(path("in.0001.png"), path(name));
    }
    fs::create_directories(path("bin"));
    writeText("bin/sbatch", "#!/bin/sh\ntouch \"$0.ran\"\necho 'sbatch: error: not this time' >&2\nexit 1\n");
    fs::permissions(path("bin/sbatch"), fs::perms::owner_all);
    // Copied into a string before setenv, because the pointer getenv returned may no longer be
    // valid once the variable changes.
    const std::string searchPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (path("bin") + ":" + searchPath).c_str(), 1);
    struct Case {
        const char* scontrol;  // the fake's script
        const char* chunk;
        std::string message;
    };
    const std::string tooMany = "1001 frames in ";
    // A MaxArraySize of 4 allows task numbers up to 3. 1001 frames by 250 are 5 chunks, too many;
    // split in 3 they need 334 a chunk, which the last case uses to get through. With the default
    // of 1001, 1000 chunks are allowed and 2 frames a chunk make 501.
    const Case cases[] = {
        {"echo 'MaxJobCount             = 10000'; echo 'MaxArraySize            = 4'", "250",
         "1001 frames in 5 chunks of up to 250 are more than the cluster takes in one job array: its MaxArraySize 4 "
         "allows 3 chunks; --chunk 334 fits"},
        {"echo 'slurm_load_ctl_conf error: Unable to contact slurm controller' >&2; exit 1", "1",
         "1001 frames in 1001 chunks of up to 1 are more than the cluster takes in one job array: its MaxArraySize "
         "1001 (scontrol show config failed: slurm_load_ctl_conf error: Unable to contact slurm controller; Slurm's "
         "default assumed) allows 1000 chunks; --chunk 2 fits"},
        {"echo 'MaxArraySize            = 4'", "334", "sbatch refused the job: sbatch: error: not this time"},
    };
    // The order counts: sbatch.ran is not removed between cases, so the one case that reaches
    // sbatch has to come last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        writeText("bin/scontrol", std::string("#!/bin/sh\n") + c.scontrol + "\n");
        fs::permissions(path("bin/scontrol"), fs::perms::owner_all);
        const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--chunk", c.chunk});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "brasswick: " + c.message + "\n");
        // The marker must exist exactly when the message is not the one about too many chunks:
        // refused jobs stop before sbatch, the fitting one gets as far as calling it.
        EXPECT_EQ(exists("bin/sbatch.ran"), c.message.rfind(tooMany, 0) != 0);
        EXPECT_TRUE(stagingFolders(dir_).empty());
        EXPECT_FALSE(exists("out.0001.png"));
    }
    setenv("PATH", searchPath.c_str(), 1);
}

// Chunks of a clip start where they start: each chunk but the first seeks
// to its first frame (checked, the decode from the start the fallback), and
// its frames are those of a local render of the whole clip, from inside a
// group of pictures with B-frames.
TEST_F(Farm, ClipChunksSeekToTheirFirstFrameAndMatchALocalRender) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // The 24 frames come in groups of at most 12 with up to 2 B-frames in a row. Chunks of 9 start
    // at frames 0, 9 and 18, so the second and third have to decode from an earlier key frame to
    // reach their first frame.
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=24:d=1", "-pix_fmt",
                          "yuv420p", "-c:v", "libx264", "-g", "12", "-bf", "2", "clip.mp4"},
                         dir_)
                  .status,
              0);
    ASSERT_EQ(brasswick({"render", "clip.mp4", "local.%04d.png", "--set", "grain=0.1", "--quiet"}).status, 0);
    // ffmpeg as the chunks run it, each call written down.
    fs::create_directories(path("bin"));
    // The real ffmpeg is looked up now, before bin goes to the front of PATH. Looked up later, it
    // would be this wrapper, which would then start itself. The wrapper notes its arguments and
    // hands them on unchanged.
    writeText("bin/ffmpeg", "#!/bin/sh\necho \"$*\" >>\"" + path("calls") + "\"\nexec \"" + findProgram("ffmpeg") +
                                "\" \"$@\"\n");
    fs::permissions(path("bin/ffmpeg"), fs::perms::owner_all);
    const std::string searchPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (path("bin") + ":" + searchPath).c_str(), 1);
    const std::string stage = dryRunJob({"clip.mp4", "out.%04d.png", "--set", "grain=0.1", "--chunk", "9"});
    // Put back before the ASSERT below, which may leave the test.
    setenv("PATH", searchPath.c_str(), 1);
    ASSERT_FALSE(stage.empty());
    const Outcome f = runProgram({"sh", stage + "/finish.sh"}, dir_);
    ASSERT_EQ(f.status, 0) << slurp(stage + "/logs/finish.log");
    // A clip's frames are numbered from 0 in the output, so this runs from 0 to 23 and can't use
    // expectSameFrames, which starts at 1.
    for (int n = 0; n < 24; ++n) {
        char out[32], local[32];
        std::snprintf(out, sizeof out, "out.%04d.png", n);
        std::snprintf(local, sizeof local, "local.%04d.png", n);
        ASSERT_TRUE(exists(out)) << out;
        EXPECT_TRUE(slurp(path(out)) == slurp(path(local))) << out;
    }
    // Chunks 2 (frame 9) and 3 (frame 18) decoded from a seek, no frame before it.
    const std::string calls = slurp(path("calls"));
    // The frames can't show whether a chunk seeked, since decoding from the start gives the same
    // ones. The noted calls can: a decode after a seek has -ss, -copyts and raw video output on
    // one line. Chunk 1 starts at frame 0 and needs no seek.
    int seeks = 0;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" -ss ") != std::string::npos && line.find("-copyts -i file:") != std::string::npos &&
            line.find(" -f rawvideo ") != std::string::npos)
            ++seeks;
    EXPECT_EQ(seeks, 2) << calls;
}

// A long-GOP clip: each chunk encoded apart (starting with a key frame, no
// sound, in the target's container), its frames counted in its progress
// file (which farm status adds up), the chunks joined by copying with the
// sound once. The frames differ from a single encode's only as the codec's
// own loss does.
TEST_F(Farm, LongGopChunksAreEncodedApartAndJoinedWithinTheCodecsOwnDifference) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(clipWithSound(2));
    // The lossless render is the yardstick for both encodes below: it holds the rendered frames
    // before H.264 changes them, so the PSNR measures the codec's loss and not the look.
    ASSERT_EQ(brasswick({"render", "clip.mp4", "lossless.mkv", "--codec", "ffv1", "--quiet"}).status, 0);
    ASSERT_EQ(brasswick({"render", "clip.mp4", "local.mp4", "--quiet"}).status, 0);
    const std::string stage = dryRunJob({"clip.mp4", "out.mp4", "--chunk", "16"});
    ASSERT_FALSE(stage.empty());
    const auto probe = [&](const std::string& clip, const std::string& what) {
        return runProgram({"ffprobe", "-v", "error", "-show_entries", what, "-of", "csv=p=0", clip}, dir_).out;
    };
    // 48 frames by 16 make three full chunks. A single "video" line from ffprobe shows that a
    // chunk has no sound stream; sound cut at chunk borders would not join cleanly, so it is added
    // once at the end.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(probe(stage + "/chunks/chunk-" + std::to_string(k) + ".mp4", "stream=codec_type"), "video\n");
        EXPECT_EQ(slurp(stage + "/progress/chunk-" + std::to_string(k)), "16\n");
    }
    // A chunk still running counts the frames it has said.
    fs::remove(stage + "/status/chunk-3");
    // writeText takes a path relative to dir_, so dir_ and the slash after it are cut from the
    // front of the staging folder's path.
    writeText(stage.substr(dir_.size() + 1) + "/progress/chunk-3", "5\n");
    const Outcome s = brasswick({"farm", "status", stage});
    EXPECT_NE(s.out.find("frames: 37 of 48 rendered; chunks: 2 done, 0 failed, 1 to go"), std::string::npos) << s.out;
    // Both files are put back as the finished chunk left them, so that the last step finds three
    // chunks done.
    writeText(stage.substr(dir_.size() + 1) + "/progress/chunk-3", "16\n");
    writeText(stage.substr(dir_.size() + 1) + "/status/chunk-3", "0\n");

    const Outcome f = runProgram({"sh", stage + "/finish.sh"}, dir_);
    ASSERT_EQ(f.status, 0) << slurp(stage + "/logs/finish.log");
    // rfind with position 0 tests how the text starts: an H.264 stream of 2 seconds and 48 frames,
    // then an AAC one, whose own numbers are compared with the local render's in the next check.
    EXPECT_EQ(probe("out.mp4", "stream=codec_name,nb_frames,duration").rfind("h264,2.000000,48\naac,", 0), 0u);
    EXPECT_EQ(probe("out.mp4", "stream=codec_name,nb_frames,duration"), probe("local.mp4", "stream=codec_name,nb_frames,duration"));
    // Key frames where the chunks begin (and maybe elsewhere, as the encoder chose).
    std::set<long> keys;
    std::istringstream packets(probe("out.mp4", "packet=pts_time,flags"));
    // A line holds the time and the flags, and K marks a key frame. stod stops at the comma, and
    // the time by 24 gives the frame: 0.666667 becomes 16. Rounding takes up the digits the
    // printed time lacks.
    for (std::string line; std::getline(packets, line);)
        if (line.find(",K") != std::string::npos) keys.insert(std::lround(std::stod(line) * 24));
    for (long first : {0L, 16L, 32L}) EXPECT_EQ(keys.count(first), 1u) << first;
    const auto sound = [&](const std::string& clip) {
        return runProgram({"ffmpeg", "-v", "error", "-i", clip, "-map", "0:a", "-f", "md5", "-"}, dir_).out;
    };
    EXPECT_EQ(sound("out.mp4"), sound("local.mp4"));
    const auto psnr = [&](const std::string& clip) {
        // The filter's summary is printed as information on the error output, so this call leaves
        // out the "-v error" used elsewhere.
        const Outcome p = runProgram({"ffmpeg", "-nostdin", "-i", clip, "-i", "lossless.mkv", "-lavfi", "[0:v][1:v]psnr",
                                      "-f", "null", "-"},
                                     dir_);
        // The last "average:" is the summary's, and 8 is the length of that word with its colon.
        // Without a match the result is 0 dB, which fails the check for more than 25 and can't
        // pass as a good value.
        const auto at = p.err.rfind("average:");
        return at == std::string::npos ? 0.0 : std::atof(p.err.c_str() + at + 8);
    };
    const double single = psnr("local.mp4"), apart = psnr("out.mp4");
    EXPECT_GT(single, 25.0);
    // Chunks encoded apart can't be byte for byte the single encode, because the encoder starts
    // afresh at each one. Up to 1 dB below the single encode is accepted.
    EXPECT_GT(apart, single - 1.0) << "a single encode: " << single << " dB, chunks encoded apart: " << apart << " dB";
}

// The frames a chunk takes, by default, come from the job's first frames
// timed here: the message says what they cost.
TEST_F(Farm, ChunkSizeComesFromTheFirstFramesTimedHere) {
    // No --chunk is given, so the farm renders some frames itself to find a size. Times vary
    // between machines, so the checks match the wording around the numbers and not the numbers.
    sequence(dir_, 5);
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("5 frames in 1 chunk of up to "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" (a frame took "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s to start: about 3 minutes a chunk)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1) frames=1-5 ;;"), std::string::npos) << r.out;
    // The frames rendered for timing go into a measure folder, which must be gone again once the
    // job is prepared.
    for (const std::string& stage : stagingFolders(dir_)) EXPECT_FALSE(fs::exists(stage + "/measure")) << stage;
}

// A sequence with missing frames: refused as render refuses it, or with
// --allow-gaps (passed on to every chunk) held as a local render holds them,
// also in a chunk that starts inside a gap.
TEST_F(Farm, MissingFramesAreRefusedOrHeldAsARenderHoldsThem) {
    sequence(dir_, 8);
    fs::remove(path("in.0004.png"));
    fs::remove(path("in.0005.png"));
    const std::vector<std::string> before = files();
    Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--chunk", "3", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brasswick: can't read in.%04d.png: frame 4 (in.0004.png) is missing; --allow-gaps holds the frame "
                     "before in place of each missing one\n");
    EXPECT_EQ(files(), before);

    ASSERT_EQ(brasswick({"render", "in.%04d.png", "local.%04d.png", "--allow-gaps", "--quiet"}).status, 0);
    // With chunks of 4 the second one starts at frame 5, which is missing like frame 4. The frame
    // to hold is 3, which lies in the first chunk's range, so the second chunk has to look back
    // beyond its own start.
    r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--allow-gaps", "--chunk", "4", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1) frames=1-4 ;;\n2) frames=5-8 ;;"), std::string::npos) << r.out;
    const std::vector<std::string> stages = stagingFolders(dir_);
    ASSERT_EQ(stages.size(), 1u);
    for (int task = 1; task <= 2; ++task) {
        const Outcome t = runProgram({"env", "SLURM_ARRAY_TASK_ID=" + std::to_string(task), "sh", stages[0] + "/chunks.sh"},
                                     dir_);
        ASSERT_EQ(t.status, 0) << slurp(stages[0] + "/logs/chunk-" + std::to_string(task) + ".log");
    }
    const Outcome f = runProgram({"sh", stages[0] + "/finish.sh"}, dir_);
    ASSERT_EQ(f.status, 0) << slurp(stages[0] + "/logs/finish.log");
    expectSameFrames("out.%04d.png", "local.%04d.png", 8);
}

// The farm never names an input as its target: checked when the job is
// submitted, as render checks it.
TEST_F(Farm, NeverWritesAnInput) {
    sequence(dir_, 3);
    // The LUT has a frame's name on purpose: frame 2 of the target lut.%04d.png is this very file.
    // --overwrite rules out a refusal merely because the file exists, so the refusal has to come
    // from its being an input.
    writeText("lut.0002.png", cube(true));
    const std::vector<std::string> before = files();
    const Outcome r = brasswick(
        {"farm", "render", "in.%04d.png", "lut.%04d.png", "--lut", "lut.0002.png", "--overwrite", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brasswick: lut.0002.png is an input; brasswick never writes its input\n");
    EXPECT_EQ(files(), before);
}

// ------------------------------------------------------------ a one-machine cluster

// munged, slurmctld and slurmd for this test program, with their key, state,
// spool, sockets and logs in a temporary folder; they die with the program.
class Cluster {
public:
    // How start() reports, since it can't fail a test by itself: skip says why this machine can't
    // run a cluster, error why one that should have started did not. Both empty means the cluster
    // is up.
    std::string skip, error;

    void start() {
        if (geteuid() != 0) {
            skip = "the one-machine Slurm cluster runs its daemons as root";
            return;
        }
        for (const char* p : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"})
            if (findProgram(p).empty()) {
                skip = std::string(p) + " is not installed (Debian: slurm-wlm and munge)";
                return;
            }
        // The process number in the name keeps two test programs running at once apart. Until this
        // line dir_ is empty, which tells stop() that there is nothing to remove.
        dir_ = (fs::temp_directory_path() / ("bwk-farm-cluster-" + std::to_string(getpid()))).string();
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/munge");
        fs::create_directories(dir_ + "/state");
        fs::create_directories(dir_ + "/spool");
        fs::permissions(dir_ + "/munge", fs::perms::owner_all);
        {
            // munged and the Slurm programs prove who they are with this key, so it is made anew
            // for each run and readable by its owner alone. The block closes the files before
            // munged starts.
            std::ifstream random("/dev/urandom", std::ios::binary);
            std::string key(1024, '\0');
            random.read(key.data(), static_cast<std::streamsize>(key.size()));
            std::ofstream(dir_ + "/munge/key", std::ios::binary) << key;
            fs::permissions(dir_ + "/munge/key", fs::perms::owner_read | fs::perms::owner_write);
        }
        char host[256] = {};
        // The size passed is one short of the zeroed buffer, so the name ends with a zero even if
        // it had to be cut.
        gethostname(host, sizeof host - 1);
        std::string shortHost = host;
        // Cuts the domain off; a name without a dot stays whole, since find then returns npos.
        shortHost = shortHost.substr(0, shortHost.find('.'));
        const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const std::string conf = dir_ + "/slurm.conf";
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before any daemon reads it. Both daemons listen on ports that were free a
        // moment ago, on this machine's loopback address.
        std::ofstream(conf) << "ClusterName=bwkfarm\n"
                            << "SlurmctldHost=" << shortHost << "(127.0.0.1)\n"
                            << "SlurmctldPort=" << freePort() << "\nSlurmdPort=" << freePort() << "\n"
                            << "SlurmUser=root\nSlurmdUser=root\n"
                            << "AuthType=auth/munge\nCredType=cred/munge\n"
                            << "AuthInfo=socket=" << dir_ << "/munge/socket\n"
                            << "StateSaveLocation=" << dir_ << "/state\nSlurmdSpoolDir=" << dir_ << "/spool\n"
                            << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\nSlurmdPidFile=" << dir_ << "/slurmd.pid\n"
                            << "SlurmctldLogFile=" << dir_ << "/slurmctld.log\nSlurmdLogFile=" << dir_ << "/slurmd.log\n"
                            << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                            << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
                            // A dependent job starts within a second of the tasks it waits for.
                            << "SchedulerType=sched/backfill\nSchedulerParameters=bf_interval=1\n"
                            << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                            << "MpiDefault=none\nReturnToService=2\nSlurmdParameters=config_overrides\n"
                            // Array task ids up to 5: a job of more chunks is refused.
                            << "MaxArraySize=6\n"
                            << "NodeName=bwknode NodeAddr=127.0.0.1 NodeHostname=" << shortHost << " CPUs=" << cpus
                            << " State=UNKNOWN\n"
                            << "PartitionName=farm Nodes=bwknode Default=YES MaxTime=INFINITE State=UP\n";
        // Set before the daemons start, so that they and the later sbatch, squeue and brasswick
        // calls inherit it and talk to this cluster rather than to one the machine may belong to.
        setenv("SLURM_CONF", conf.c_str(), 1);

        // munged goes first, because the Slurm daemons authenticate through its socket. -F here
        // and -D below keep the daemons in the foreground: one that put itself in the background
        // would leave pids_ holding the number of a process that has ended.
        daemon("munged", {findProgram("munged"), "-F", "-f", "-S", dir_ + "/munge/socket", "--key-file=" + dir_ + "/munge/key",
                          "--pid-file=" + dir_ + "/munge/pid", "--log-file=" + dir_ + "/munge/log",
                          "--seed-file=" + dir_ + "/munge/seed"});
        if (!waitFor([&] { return fs::exists(dir_ + "/munge/socket"); })) {
            error = "munged did not start: " + slurp(dir_ + "/munged.out");
            return;
        }
        daemon("slurmctld", {findProgram("slurmctld"), "-D", "-f", conf});
        daemon("slurmd", {findProgram("slurmd"), "-D", "-f", conf, "-N", "bwknode"});
        // A single "idle" means that the node has registered with slurmctld and can take jobs;
        // jobs submitted earlier would just wait.
        if (!waitFor([&] { return runProgram({"sinfo", "--noheader", "--format=%T"}, dir_).out == "idle\n"; }))
            error = "the cluster did not come up; see " + dir_ + "/slurmctld.log and slurmd.log";
    }

    void stop() {
        // Last started, first stopped, so munged is still there while the Slurm daemons shut down.
        // Each gets up to 100 waits of 50 ms, 5 seconds, to end by itself before it is killed, and
        // is waited for either way so that no zombie stays.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            kill(*it, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int k = 0; k < 100 && !gone; ++k) {
                gone = waitpid(*it, &status, WNOHANG) == *it;
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!gone) {
                kill(*it, SIGKILL);
                waitpid(*it, &status, 0);
            }
        }
        pids_.clear();
        // After a failed start the folder is kept, because the error message points to the logs in
        // it.
        if (!dir_.empty() && error.empty()) fs::remove_all(dir_);
        unsetenv("SLURM_CONF");
    }

private:
    // Started under setpriv --pdeathsig, so that it dies with this program
    // whatever happens to it.
    void daemon(const std::string& name, std::vector<std::string> argv) {
        // setpriv replaces itself with the daemon, so the process number stays the same and stop()
        // signals the daemon itself. Where setpriv is missing the daemon is started directly and
        // ends through stop() alone.
        const std::string setpriv = findProgram("setpriv");
        if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
        const std::string log = dir_ + "/" + name + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in this order in the child: input from /dev/null, output to the log, and
        // then errors to the same place, which works only once output has been opened.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        // The pointers lead into the strings of argv, this function's own copy, which must not
        // change from here until the spawn.
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so args[0] has to be the full path findProgram gave. A
        // daemon that fails to start is not reported here; start() notices when its wait runs out.
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pids_.push_back(pid);
        posix_spawn_file_actions_destroy(&fa);
    }

    template <class F>
    static bool waitFor(F ready) {
        // 300 tries 100 ms apart: about 30 seconds, plus the time the checks themselves take.
        for (int k = 0; k < 300; ++k) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static int freePort() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address has port 0, which asks the kernel to choose a free one; getsockname
        // then tells which. The socket is closed so that the daemon can bind the port itself. 0 is
        // returned when either call fails.
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }

    std::string dir_;
    std::vector<pid_t> pids_;
};

// The tests that need real scheduling. One cluster serves the whole suite, since starting it takes
// a while, so jobs of earlier tests may still be known to Slurm; each test asks by its own job
// number. The files and job records are each test's own.
class FarmCluster : public Farm {
protected:
    static void SetUpTestSuite() {
        cluster_ = new Cluster;
        cluster_->start();
    }
    static void TearDownTestSuite() {
        cluster_->stop();
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        Farm::SetUp();
        // Checked after the base SetUp has made the folders. A skip or a failed ASSERT in SetUp
        // keeps the test's body from running, so the tests themselves can take the cluster for
        // granted.
        if (!cluster_->skip.empty()) GTEST_SKIP() << cluster_->skip;
        ASSERT_TRUE(cluster_->error.empty()) << cluster_->error;
    }
    // The job id from "submitted job N: ...".
    static std::string jobId(const std::string& out) {
        // The number is what stands between the key and the next colon: "submitted job 12: ..."
        // gives "12". Without the key the result is empty, which callers check before using it.
        const std::string key = "submitted job ";
        const auto at = out.find(key);
        if (at == std::string::npos) return {};
        return out.substr(at + key.size(), out.find(':', at) - at - key.size());
    }
    // Both job ids from "submitted job A: ..., then job F ...".
    static std::pair<std::string, std::string> jobIds(const std::string& out) {
        // The first number is the array of chunks, the second the last step that depends on it.
        // The second ends at a space, not a colon; if it is missing, that half of the pair is
        // empty.
        const std::string first = jobId(out);
        const std::string key = ", then job ";
        const auto at = out.find(key);
        if (first.empty() || at == std::string::npos) return {first, {}};
        return {first, out.substr(at + key.size(), out.find(' ', at + key.size()) - at - key.size())};
    }
    template <class F>
    static bool waitFor(F ready, int seconds = 120) {
        // Five tries a second, so the default of 120 seconds is 600 tries; the time the check
        // takes comes on top.
        for (int k = 0; k < seconds * 5; ++k) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Slurm no longer runs or queues the job.
    bool ended(const std::string& id) {
        // squeue fails on a number it has already forgotten and prints nothing for a job that is
        // known but over, so either counts as ended.
        const Outcome q = runProgram({"squeue", "--noheader", "--jobs=" + id}, dir_);
        return q.status != 0 || q.out.empty();
    }
    // farm status until no task of the job is queued or running.
    Outcome settledStatus(const std::string& job) {
        // The last status is returned even when the wait ran out, so the caller's checks fail with
        // the text that was seen.
        Outcome s;
        waitFor([&] {
            s = brasswick({"farm", "status", job});
            return s.out.find("queued or running: 0") != std::string::npos || s.out.find("finished") != std::string::npos;
        });
        return s;
    }
    static Cluster* cluster_;
};
Cluster* FarmCluster::cluster_ = nullptr;

TEST_F(FarmCluster, SequenceInChunksIsByteIdenticalToALocalRender) {
    // 48 frames by 10 make 5 chunks, the most this cluster takes, since its MaxArraySize of 6
    // allows task numbers 1 to 5.
    sequence(dir_, 48);
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "local.%04d.png", "--look", "Night halation", "--quiet"}).status, 0);
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--look", "Night halation",
                                 "--chunk", "10", "--wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("48 frames in 5 chunks"), std::string::npos) << r.out;
    expectSameFrames("out.%04d.png", "local.%04d.png", 48);
    EXPECT_TRUE(stagingFolders(dir_).empty());
    // Asked by Slurm's number after the staging folder has gone, so the answer comes from the
    // job's record.
    const Outcome s = brasswick({"farm", "status", jobId(r.out)});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("finished"), std::string::npos) << s.out;
}

// A clip with sound into ProRes: each chunk encoded as the clip is and the
// chunks joined by copying, the sound added once; and into H.264 with
// --single-encode, lossless chunks encoded once. Both are the clip a local
// render writes, frame for frame, with the same sound.
TEST_F(FarmCluster, ClipChunksJoinWithTheSoundIntoTheClipALocalRenderWrites) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(clipWithSound(1));
    // Decoded frame by frame and the sound as a whole.
    auto digest = [&](const std::string& clip, const std::string& stream, const std::string& format) {
        // framemd5 prints one line a frame after header lines starting with #, which are dropped
        // because they describe the run and the stream, not the frames. With the md5 format one
        // line covers the whole sound.
        const Outcome d = runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", clip, "-map", stream, "-f", format, "-"}, dir_);
        std::string lines;
        std::istringstream s(d.out);
        for (std::string line; std::getline(s, line);)
            if (!line.empty() && line[0] != '#') lines += line + "\n";
        return lines;
    };
    struct Case {
        const char* output;
        std::vector<std::string> options;
        const char* said;
    };
    const Case cases[] = {
        {"out.mov", {"--codec", "prores_ks"}, "(each chunk encoded so, joined by copying)"},
        {"out.mp4", {"--single-encode"}, "(lossless chunks, encoded once by the last step)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string local = std::string("local") + extensionOf(c.output);
        std::vector<std::string> args = {"render", "clip.mp4", local, "--look", "Night halation", "--quiet"};
        // --single-encode is an option of the farm; the local render gets the others, so both
        // encode with the same settings.
        for (const std::string& o : c.options)
            if (o != "--single-encode") args.push_back(o);
        ASSERT_EQ(brasswick(args).status, 0);
        args = {"farm", "render", "clip.mp4", c.output, "--look", "Night halation", "--chunk", "10", "--wait"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = brasswick(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("24 frames in 3 chunks"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        const std::string frames = digest(c.output, "0:v", "framemd5");
        // One line a frame. The count also rules out that two empty digests, from clips that
        // failed to decode, are taken for equal; the search for "MD5=" below does the same for the
        // sound.
        EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 24);
        EXPECT_EQ(frames, digest(local, "0:v", "framemd5"));
        const std::string sound = digest(c.output, "0:a", "md5");
        EXPECT_NE(sound.find("MD5="), std::string::npos) << "no sound";
        EXPECT_EQ(sound, digest(local, "0:a", "md5"));
        EXPECT_TRUE(stagingFolders(dir_).empty());
    }
}

TEST_F(FarmCluster, FailedChunkLeavesNoTargetAndRetryCompletesIt) {
    sequence(dir_, 48);
    // The good frame is kept in memory so that it can be put back before the retry. Frame 25 lies
    // in chunk 3, frames 21 to 30.
    const std::string good = slurp(path("in.0025.png"));
    writeText("in.0025.png", "not a picture");
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--set", "grain=0.1", "--chunk",
                                 "10", "--wait"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("chunk 3 (frames 21-30): can't read "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.0025.png"), std::string::npos) << r.err;
    // Four chunks were rendered, but their frames stay in the staging folder: the target gets all
    // of the sequence or nothing.
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("out.", 0), std::string::npos) << f;
    const std::string job = jobId(r.out);
    ASSERT_FALSE(job.empty()) << r.out;
    const Outcome s = brasswick({"farm", "status", job});
    EXPECT_EQ(s.status, 1) << s.err;
    EXPECT_NE(s.out.find("chunks: 4 done, 1 failed"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("failed: chunk 3 (frames 21-30): can't read "), std::string::npos) << s.out;

    writeText("in.0025.png", good);
    // The message names chunk 3 alone; the four finished chunks are taken from the staging folder,
    // which the failed job has kept.
    const Outcome again = brasswick({"farm", "retry", job, "--wait"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("chunk 3 again"), std::string::npos) << again.out;
    // Rendered only now, because the local render would have stopped at the broken frame too.
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "local.%04d.png", "--set", "grain=0.1", "--quiet"}).status, 0);
    expectSameFrames("out.%04d.png", "local.%04d.png", 48);
    EXPECT_TRUE(stagingFolders(dir_).empty());
}


TEST_F(FarmCluster, FailedJobWithoutItsStagingFolderIsNeverFinished) {
    sequence(dir_, 4);
    writeText("in.0003.png", "not a picture");
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--chunk", "2", "--wait"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    const std::string job = jobId(r.out);
    const std::vector<std::string> stages = stagingFolders(dir_);
    ASSERT_EQ(stages.size(), 1u);
    struct Case {
        const char* name;
        std::string gone;     // removed before asking
        std::string status;   // what status says
        std::string retry;    // what retry says
    };
    // The cases build on each other: first only the manifest goes, then the rest of the folder, so
    // their order can't be changed.
    const Case cases[] = {
        {"its manifest gone", stages[0] + "/manifest.json", "failed: can't read " + stages[0] + "/manifest.json",
         "can't be retried: can't read " + stages[0] + "/manifest.json"},
        {"its staging folder gone", stages[0], "lost: its staging folder " + stages[0] + " is gone; nothing says ",
         "can't be retried: its staging folder " + stages[0] + " is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(c.gone);
        const Outcome s = brasswick({"farm", "status", job});
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_NE(s.out.find(c.status), std::string::npos) << s.out;
        // Only a job whose result says so may be called finished; a missing staging folder alone
        // is no proof, though a job that succeeded leaves none either.
        EXPECT_EQ(s.out.find("finished"), std::string::npos) << s.out;
        const Outcome again = brasswick({"farm", "retry", job});
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_NE(again.err.find(c.retry), std::string::npos) << again.err;
        EXPECT_EQ(again.err.find("finished"), std::string::npos) << again.err;
    }
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("out.", 0), std::string::npos) << f;
}

TEST_F(FarmCluster, CancelledLastStepIsReportedAndRetriedAlone) {
    sequence(dir_, 4);
    // Without --wait the command returns once both jobs are queued, which leaves the test free to
    // cancel the second.
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "out.%04d.png", "--chunk", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto [job, finish] = jobIds(r.out);
    ASSERT_FALSE(finish.empty()) << r.out;
    // Only the last step is cancelled; the chunks run on to their end, so the job is left with all
    // its frames rendered and no one to write them.
    ASSERT_EQ(runProgram({"scancel", finish}, dir_).status, 0);
    ASSERT_TRUE(waitFor([&] { return ended(job) && ended(finish); }));

    const Outcome s = settledStatus(job);
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.out.find("chunks: 2 done, 0 failed, 0 to go"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("the last step ended without a result (cancelled or killed before it wrote " +
                         path("out.%04d.png") + "); brasswick farm retry " + job + " runs it again"),
              std::string::npos)
        << s.out;
    EXPECT_FALSE(exists("out.0001.png"));

    const Outcome again = brasswick({"farm", "retry", job, "--wait"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // With both chunks done there is nothing to render again, so the retry submits the last step
    // alone.
    EXPECT_NE(again.out.find(": the last step again"), std::string::npos) << again.out;
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "local.%04d.png", "--quiet"}).status, 0);
    expectSameFrames("out.%04d.png", "local.%04d.png", 4);
    EXPECT_TRUE(stagingFolders(dir_).empty());
    const Outcome done = brasswick({"farm", "status", job});
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_NE(done.out.find("finished: " + path("out.%04d.png") + " is written (4 frames)"), std::string::npos) << done.out;
}

// A target that appeared while the job ran: the last step refuses it, status
// says how to replace it, and the retry with --overwrite runs only the last
// step, into it.
TEST_F(FarmCluster, TargetThatAppearedIsReplacedByRetryWithOverwrite) {
    sequence(dir_, 4);
    // Prepared and rendered by hand, so the job has no Slurm number and goes by its staging
    // folder. The cluster is needed for the retry below, which is submitted.
    const std::string stage = dryRunJob({"in.%04d.png", "out.%04d.png", "--chunk", "2"});
    ASSERT_FALSE(stage.empty());
    writeText("out.0003.png", "appeared");
    const Outcome f = runProgram({"sh", stage + "/finish.sh"}, dir_);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(slurp(path("out.0003.png")), "appeared");
    // Frame 1 comes before the one in the way, so its absence shows that the whole target is
    // checked before the first frame is moved.
    EXPECT_FALSE(exists("out.0001.png"));
    const Outcome s = brasswick({"farm", "status", stage});
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.out.find("last step failed: " + path("out.0003.png") + " exists; brasswick farm retry " + stage +
                         " --overwrite replaces it"),
              std::string::npos)
        << s.out;

    const Outcome again = brasswick({"farm", "retry", stage, "--overwrite", "--wait"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(": the last step again"), std::string::npos) << again.out;
    ASSERT_EQ(brasswick({"render", "in.%04d.png", "local.%04d.png", "--quiet"}).status, 0);
    expectSameFrames("out.%04d.png", "local.%04d.png", 4);
    EXPECT_TRUE(stagingFolders(dir_).empty());
}

// Jobs named after their output; failed chunks one per line; farm list with
// each job's state; farm cancel of a job whose last step waits.
TEST_F(FarmCluster, ListCancelAndFailedChunksOnePerLine) {
    sequence(dir_, 6);
    ASSERT_EQ(brasswick({"farm", "render", "in.%04d.png", "prepared.%04d.png", "--dry-run"}).status, 0);
    // Taken while this is the only staging folder; later there are three and their order is not
    // fixed.
    const std::string prepared = stagingFolders(dir_).at(0);

    // More chunks than the cluster's own limit, as scontrol tells it.
    const Outcome big = brasswick({"farm", "render", "in.%04d.png", "big.%04d.png", "--chunk", "1"});
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("6 frames in 6 chunks of up to 1 are more than the cluster takes in one job array: its "
                           "MaxArraySize 6 allows 5 chunks; --chunk 2 fits"),
              std::string::npos)
        << big.err;

    // Chunks 2 and 3 fail.
    fs::copy_file(path("in.0003.png"), path("good.png"));
    // With chunks of 2, frame 3 spoils chunk 2 and frame 5 chunk 3, while chunk 1 succeeds.
    writeText("in.0003.png", "not a picture");
    writeText("in.0005.png", "not a picture");
    const Outcome failed = brasswick({"farm", "render", "in.%04d.png", "failed.%04d.png", "--chunk", "2", "--wait"});
    EXPECT_EQ(failed.status, 1);
    const std::string failedJob = jobId(failed.out);
    ASSERT_FALSE(failedJob.empty()) << failed.out;
    EXPECT_NE(failed.err.find("brasswick: job " + failedJob + ": chunk 2 (frames 3-4): can't read "), std::string::npos)
        << failed.err;
    // The newline in the search shows that the second failure starts a line of its own and is not
    // joined to the first.
    EXPECT_NE(failed.err.find("\nbrasswick: job " + failedJob + ": chunk 3 (frames 5-6): can't read "), std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("\nbrasswick: job " + failedJob + " failed: 2 chunks failed; nothing was written"),
              std::string::npos)
        << failed.err;
    const Outcome s = brasswick({"farm", "status", failedJob});
    EXPECT_NE(s.out.find("\nfailed: chunk 2 (frames 3-4): can't read "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("\nfailed: chunk 3 (frames 5-6): can't read "), std::string::npos) << s.out;
    fs::copy_file(path("good.png"), path("in.0003.png"), fs::copy_options::overwrite_existing);
    fs::copy_file(path("good.png"), path("in.0005.png"), fs::copy_options::overwrite_existing);

    // A job whose last step is held: named after its output, listed, cancelled.
    const Outcome r = brasswick({"farm", "render", "in.%04d.png", "held:out.%04d.png", "--chunk", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [job, finish] = jobIds(r.out);
    // A held job stays pending even when the chunks it waits for are done, so the job is still
    // "queued or running" when it is listed and cancelled, however fast the chunks were.
    ASSERT_EQ(runProgram({"scontrol", "hold", finish}, dir_).status, 0);
    const Outcome names = runProgram({"squeue", "--noheader", "--format=%j", "--jobs=" + job + "," + finish}, dir_);
    // The colon in the output's name becomes an underscore in the job name, while the path shown
    // by farm list below keeps it.
    EXPECT_NE(names.out.find("brasswick:held_out.%04d.png\n"), std::string::npos) << names.out;
    EXPECT_NE(names.out.find("brasswick-finish:held_out.%04d.png\n"), std::string::npos) << names.out;
    std::vector<std::string> stages = stagingFolders(dir_);
    ASSERT_EQ(stages.size(), 3u);

    Outcome list = brasswick({"farm", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The newline put in front lets the first line be matched like the others, by a search that
    // starts with one.
    list.out = "\n" + list.out;  // each job on a line of its own
    EXPECT_NE(list.out.find("\n" + prepared + "  prepared (dry run)  " + path("prepared.%04d.png") + "  (6 frames, "),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("\n" + failedJob + "  failed  " + path("failed.%04d.png")), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\n" + job + "  queued or running  " + path("held:out.%04d.png")), std::string::npos)
        << list.out;

    const Outcome c = brasswick({"farm", "cancel", job});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("cancelled job " + job + ": "), std::string::npos) << c.out;
    // Asked at once, without waiting: farm cancel must not return before Slurm has let go of both
    // jobs.
    EXPECT_TRUE(ended(job) && ended(finish));
    // The folders of the prepared and the failed job are left; cancelling removes the cancelled
    // job's own and no other.
    EXPECT_EQ(stagingFolders(dir_).size(), 2u);
    const Outcome after = brasswick({"farm", "status", job});
    EXPECT_EQ(after.status, 1);
    EXPECT_NE(after.out.find("cancelled: brasswick farm cancel " + job), std::string::npos) << after.out;
    EXPECT_NE(("\n" + brasswick({"farm", "list"}).out).find("\n" + job + "  cancelled  "), std::string::npos);
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("held", 0), std::string::npos) << f;
}

// Another local user, for the tests of a shared folder; made once, removed
// at the end of the test program.
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string skip;
    bool made = false;
    static constexpr const char* kName = "bwkfarmother";
    OtherUser() {
        if (geteuid() != 0) {
            skip = "making another user needs root";
            return;
        }
        if (findProgram("useradd").empty() || findProgram("setpriv").empty()) {
            skip = "useradd or setpriv is not installed";
            return;
        }
        // A user left from an earlier run is used as it is. made stays false then, so the
        // destructor removes only a user that this run added.
        if (!getpwnam(kName)) {
            const Outcome u = runProgram({findProgram("useradd"), "--system", "--no-create-home", "--user-group",
                                          "--shell", "/usr/sbin/nologin", kName},
                                         "/");
            if (u.status != 0) {
                skip = "useradd failed: " + u.err;
                return;
            }
            made = true;
        }
        // Looked up again, since useradd chose the numbers. getpwnam returns storage of its own
        // that a later call may overwrite, so they are copied at once.
        const passwd* p = getpwnam(kName);
        if (!p) {
            skip = "no user " + std::string(kName);
            return;
        }
        uid = p->pw_uid;
        gid = p->pw_gid;
    }
    ~OtherUser() {
        if (made) runProgram({findProgram("userdel"), kName}, "/");
    }
    // Runs a shell command line as this user, with $1, $2, ... as `args`.
    Outcome sh(const std::string& script, const std::vector<std::string>& args, const std::string& dir) const {
        // --clear-groups drops the groups this process, running as root, may have, so the command
        // has only the other user's own rights. The last "sh" becomes $0, which makes the first of
        // args $1.
        std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                         "--clear-groups", "sh", "-c", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, dir);
    }
};

TEST_F(FarmCluster, AnotherUsersStagingFolderInAnOpenFolderChangesNothing) {
    // An output folder every user may write to (0777, no sticky bit), as shared
    // project folders often are: another user puts their own staging folder
    // in the job's place, naming the submitting user's precious frames.
    static OtherUser other;
    if (!other.skip.empty()) GTEST_SKIP() << other.skip;
    // dir_ is opened to 0755, because the other user has to pass through it to reach the shared
    // folder and to read evil.json.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string shared = path("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    fs::create_directories(path("victim"));  // the submitting user's alone
    for (int n = 1; n <= 4; ++n) writeText("victim/precious.000" + std::to_string(n) + ".png", "precious");
    sequence(shared, 4);

    const Outcome r = brasswick({"farm", "render", "shared/in.%04d.png", "shared/out.%04d.png", "--chunk", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto [job, finish] = jobIds(r.out);
    ASSERT_FALSE(finish.empty()) << r.out;
    // Held so that the last step can't run before the swap; the chunks are not held and are waited
    // for below, so the folder that gets moved holds all four frames.
    ASSERT_EQ(runProgram({"scontrol", "hold", finish}, dir_).status, 0);  // until the swap is done
    const std::vector<std::string> stages = stagingFolders(shared);
    ASSERT_EQ(stages.size(), 1u);
    const std::string stage = stages[0];
    ASSERT_TRUE(waitFor([&] { return ended(job); }));

    // The job's own manifest, naming the victim's frames with --overwrite, in
    // a staging folder of the other user's with frames of theirs.
    std::string manifest = slurp(stage + "/manifest.json");
    const std::string output = shared + "/out.%04d.png";
    manifest.replace(manifest.find(output), output.size(), path("victim/precious.%04d.png"));
    manifest.replace(manifest.find("\"overwrite\": false"), 18, "\"overwrite\": true");
    writeText("evil.json", manifest);
    // Mode 0604: the other user's cp has to read this file, which root owns.
    fs::permissions(path("evil.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Moving the staging folder takes write permission on the folder around it, not on the staging
    // folder, so its mode of 0700 does not prevent this. mkdir -m sets the mode whatever the umask
    // is.
    const Outcome swap = other.sh(
        "set -e; mv \"$1\" \"$1.old\"; mkdir -m 0777 \"$1\" \"$1/frames\" \"$1/status\" \"$1/logs\"; "
        "cp \"$2\" \"$1/manifest.json\"; for n in 1 2 3 4; do echo evil >\"$1/frames/precious.000$n.png\"; done",
        {stage, path("evil.json")}, dir_);
    ASSERT_EQ(swap.status, 0) << swap.err;

    ASSERT_EQ(runProgram({"scontrol", "release", finish}, dir_).status, 0);
    ASSERT_TRUE(waitFor([&] { return ended(finish); }));
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(slurp(path("victim/precious.000" + std::to_string(n) + ".png")), "precious") << n;
    const Outcome shown = runProgram({"scontrol", "show", "job", finish}, dir_);
    // Slurm may have dropped the ended job from its memory already, so its state is checked only
    // if it is still shown; the farm's own status is checked in any case.
    if (shown.status == 0) {
        EXPECT_NE(shown.out.find("JobState=FAILED"), std::string::npos) << shown.out;
    }
    const Outcome s = brasswick({"farm", "status", job});
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    // The reason names the owner's user number, so this is the ownership check at work and not the
    // one for the mode or for a replaced folder, which the new folder would fail as well.
    EXPECT_NE(s.out.find("last step failed: " + stage +
                         " is not the staging folder this job made: it belongs to user " + std::to_string(other.uid)),
              std::string::npos)
        << s.out;
    EXPECT_EQ(s.out.find("finished"), std::string::npos) << s.out;
    // The job's own frames stay where the other user moved them.
    EXPECT_TRUE(fs::exists(stage + ".old/frames/out.0004.png"));
    for (const std::string& f : files()) EXPECT_EQ(f.rfind("out.", 0), std::string::npos) << f;
}

}  // namespace
}  // namespace bwk::cli::test
