// Desktop services: whole-file reading, the host hooks, and the desktop tools
// (absent, failing, hanging and stand-in ones written by the tests).
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/desktop_hooks.h"
#include "platform/desktop_internal.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fresh folder under the test's working directory, removed afterwards.
struct TempDir {
    // Absolute, because current_path is, so it holds as a PATH entry and inside the scripts that
    // write into it.
    fs::path dir;
    explicit TempDir(const std::string& name) {
        // The name keeps tests of one process apart and the process id keeps programs sharing a
        // working directory apart: "empty" in process 4242 gets desktop_test_empty_4242.
        dir = fs::current_path() / ("desktop_test_" + name + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempDir() {
        // The error_code overload reports failure instead of throwing, since an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Writes by length in binary mode, so NULs and line ends arrive unchanged. An existing file is
    // replaced. The stream is a temporary that closes at the end of its statement, so the bytes
    // are on file before the path is returned, and a script is no longer open for writing when it
    // gets executed.
    std::string write(const std::string& name, const std::string& bytes) const {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    // An executable stand-in for a desktop tool.
    void tool(const std::string& name, const std::string& script) const {
        // The interpreter is named by full path because onlyTools leaves nothing else in PATH. For
        // the same reason scripts have to keep to what the shell has built in, such as printf,
        // echo and exit. Calling this again with the same name swaps the script in the middle of a
        // test.
        const std::string p = write(name, "#!/bin/sh\n" + script + "\n");
        chmod(p.c_str(), 0755);
    }
};

// A missing file reads as empty text, so a tool that was not run shows up as a mismatch with the
// expected arguments.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- bwkReadFile

TEST(ReadFile, ReturnsEveryByteOfABinaryFile) {
    TempDir t("binary");
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    // The explicit count keeps the five NULs, which a plain literal would lose. The total is 3 *
    // 256 + 5 + 3 = 776 bytes, ending in a control character that text-mode reading could trip
    // over.
    bytes += std::string(5, '\0') + "\r\n\x1a";
    const std::string path = t.write("all_bytes.cube", bytes);

    // Starting from non-empty text shows that the result replaces the old content and is not
    // appended to it.
    std::string out = "previous";
    ASSERT_TRUE(bwkReadFile(path, out));
    EXPECT_EQ(out, bytes);
}

TEST(ReadFile, ReadsAFileLargerThanItsReadChunks) {
    TempDir t("large");
    // 196625 bytes: three full blocks of 65536 and a tail of 17, so both the joins and a short
    // last read are covered.
    std::string bytes(3 * 65536 + 17, '\0');
    // Makes the blocks differ: the byte at i + 65536 is the byte at i plus 136, modulo 256 (0 at
    // offset 0, 136 at offset 65536). A block that is repeated, skipped or swapped therefore
    // breaks the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string path = t.write("large.cube", bytes);

    std::string out;
    ASSERT_TRUE(bwkReadFile(path, out));
    EXPECT_EQ(out.size(), bytes.size());
    EXPECT_EQ(out, bytes);
}

TEST(ReadFile, EmptyFileGivesTrueAndEmptyText) {
    TempDir t("empty");
    const std::string path = t.write("empty.cube", "");
    // True with cleared text is what tells an empty file from a failed read, which returns false
    // and keeps "previous".
    std::string out = "previous";
    EXPECT_TRUE(bwkReadFile(path, out));
    EXPECT_EQ(out, "");
}

TEST(ReadFile, UnreadablePathsGiveFalseAndLeaveOutAlone) {
    TempDir t("unreadable");
    const std::string file = t.write("real.cube", "LUT_3D_SIZE 2\n");
    // The two NUL cases differ in what a C string would make of them. The first is cut to the path
    // of real.cube, which exists, so passing it on unchecked would wrongly succeed; the second is
    // cut to ".../real", which does not exist.
    const std::string cases[] = {
        (t.dir / "missing.cube").string(),
        t.dir.string(),                       // a folder
        "",                                   // no path at all
        file + std::string("\0x", 2),         // a NUL inside the path
        std::string(file).insert(file.size() - 5, std::string(1, '\0')),
    };
    for (const std::string& path : cases) {
        std::string out = "previous";
        EXPECT_FALSE(bwkReadFile(path, out)) << path;
        EXPECT_EQ(out, "previous");
    }
}

TEST(ReadFile, UnreadableFileGivesFalse) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reading";
    TempDir t("noperm");
    const std::string path = t.write("locked.cube", "LUT_3D_SIZE 2\n");
    // Mode 0 does not hinder the cleanup, as removing a file depends on the permissions of its
    // folder.
    chmod(path.c_str(), 0);
    std::string out = "previous";
    EXPECT_FALSE(bwkReadFile(path, out));
    EXPECT_EQ(out, "previous");
}

// ---------------------------------------------------------------- hooks

struct Answer {
    // What the hook returns: 0 for no answer, 1 for an answer in bytes.
    int result = 0;
    std::string bytes;
    // Makes the hook return its result without touching the out parameters, so the caller is left
    // with whatever it set them to.
    bool nullBytes = false;
    // Goes back to 0 whenever a test assigns a new Answer.
    int calls = 0;
};

// Hands out a pointer into the Answer's own string, good only until that Answer is reassigned or
// destroyed. The length is passed separately, so text with a NUL inside goes across whole.
int answerHook(void* user, const char** bytes, std::size_t* size) {
    auto* a = static_cast<Answer*>(user);
    ++a->calls;
    if (a->result != 0 && !a->nullBytes) {
        *bytes = a->bytes.data();
        *size = a->bytes.size();
    }
    return a->result;
}

// Installs a hook answering `clip` for the clipboard and `pick` for the
// chooser; removed at the end of the test.
struct Hooks {
    // Reached through the user pointer, so a test can change the answer after the hooks are
    // installed. That pointer is this object's address: it must stay in place while installed.
    Answer clip, pick;
    Hooks(bool clipboard, bool chooser) {
        // Value-initialised, so the hook of a service that was not asked for stays null and that
        // service falls to the desktop tools.
        BwkDesktopHooks h{};
        h.user = this;
        // Without captures the lambda converts to a plain function pointer; the object comes back
        // through u.
        if (clipboard) h.clipboardText = [](void* u, const char** b, std::size_t* s) {
            return answerHook(&static_cast<Hooks*>(u)->clip, b, s);
        };
        if (chooser) h.chooseCube = [](void* u, const char** b, std::size_t* s) {
            return answerHook(&static_cast<Hooks*>(u)->pick, b, s);
        };
        bwkSetDesktopHooks(&h);
    }
    // Clears both hooks whoever set them, so two Hooks must not overlap in one test.
    ~Hooks() { bwkSetDesktopHooks(nullptr); }
};

// Keeps the environment the desktop tools look at, and gives it back.
class DesktopEnv : public ::testing::Test {
protected:
    const char* names[5] = {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "HOME"};
    // nullopt marks a variable that was unset, as opposed to set but empty, so TearDown can unset
    // it again.
    std::map<std::string, std::optional<std::string>> saved;
    void SetUp() override {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        bwkSetDesktopHooks(nullptr);
    }
    void TearDown() override {
        for (const auto& [n, v] : saved) {
            if (v) setenv(n.c_str(), v->c_str(), 1);
            else unsetenv(n.c_str());
        }
    }
    // Only the tools in `dir` exist, on an X display.
    void onlyTools(const TempDir& dir) {
        // Replaces PATH instead of extending it, so a real xclip or zenity on the machine cannot
        // answer. Tests add and remove tools in the folder after this call.
        setenv("PATH", dir.dir.c_str(), 1);
        setenv("DISPLAY", ":99", 1);
        // Values inherited from the developer's session would change which tool is asked first.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_CURRENT_DESKTOP");
    }
};

TEST_F(DesktopEnv, ClipboardHookSuppliesTheText) {
    TempDir none("hooks_clip");
    onlyTools(none);
    Hooks h(true, false);
    h.clip = {1, "{\"params\":{}} caf\xc3\xa9"};
    EXPECT_EQ(bwkClipboardText(), "{\"params\":{}} caf\xc3\xa9");
    EXPECT_EQ(h.clip.calls, 1);

    // 12 bytes are 6 for "before", the NUL and 5 for "after"; the text ends at the NUL.
    h.clip = {1, std::string("before\0after", 12)};
    EXPECT_EQ(bwkClipboardText(), "before");

    // A result of 0 wins over the bytes supplied with it.
    h.clip = {0, "ignored"};
    EXPECT_EQ(bwkClipboardText(), "");
    h.clip = {1, "", true};
    EXPECT_EQ(bwkClipboardText(), "");
}

TEST_F(DesktopEnv, ChooserHookSuppliesThePathOrCancels) {
    TempDir none("hooks_pick");
    onlyTools(none);
    Hooks h(false, true);
    std::string path = "previous";
    h.pick = {1, "/luts/film.cube"};
    EXPECT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/luts/film.cube");

    // Three ways to cancel: result 0 despite a path, an empty path, and a result of 1 with the out
    // parameters untouched.
    for (const Answer& cancel : {Answer{0, "/not/this.cube"}, Answer{1, ""}, Answer{1, "", true}}) {
        path = "previous";
        h.pick = cancel;
        EXPECT_FALSE(bwkChooseCube(path));
        EXPECT_EQ(path, "previous");
    }
}

TEST_F(DesktopEnv, EachHookStandsInOnlyForItsOwnService) {
    TempDir tools("hooks_one");
    tools.tool("xclip", "printf 'from the desktop'");
    tools.tool("zenity", "echo /desktop/pick.cube");
    onlyTools(tools);
    {
        // The block's end removes this hook before the next block installs its own.
        Hooks h(true, false);
        h.clip = {1, "from the host"};
        std::string path;
        EXPECT_EQ(bwkClipboardText(), "from the host");
        EXPECT_TRUE(bwkChooseCube(path));
        EXPECT_EQ(path, "/desktop/pick.cube");
    }
    {
        Hooks h(false, true);
        h.pick = {1, "/host/pick.cube"};
        std::string path;
        EXPECT_EQ(bwkClipboardText(), "from the desktop");
        EXPECT_TRUE(bwkChooseCube(path));
        EXPECT_EQ(path, "/host/pick.cube");
    }
    // Removed hooks give the desktop back.
    std::string path;
    EXPECT_EQ(bwkClipboardText(), "from the desktop");
    EXPECT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/desktop/pick.cube");
}

// ---------------------------------------------------------------- desktop tools

TEST_F(DesktopEnv, WithoutToolsTheClipboardIsEmptyAndNothingIsChosen) {
    TempDir none("absent");
    onlyTools(none);
    std::string path = "previous";
    EXPECT_EQ(bwkClipboardText(), "");
    EXPECT_FALSE(bwkChooseCube(path));
    EXPECT_EQ(path, "previous");
}

TEST_F(DesktopEnv, WhatIsMissingIsSaid) {
    TempDir tools("missing");
    onlyTools(tools);
    EXPECT_EQ(bwkClipboardMissing(), "No clipboard program found: install wl-clipboard or xclip.");
    EXPECT_EQ(bwkChooserMissing(), "No file chooser found: install zenity or kdialog.");
    // One tool of each kind is enough, even the second choice.
    tools.tool("xsel", "printf text");
    tools.tool("kdialog", "echo /x.cube");
    EXPECT_EQ(bwkClipboardMissing(), "");
    EXPECT_EQ(bwkChooserMissing(), "");
    // wl-paste is the only tool for a Wayland display without X.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    unsetenv("DISPLAY");
    // xsel is still in the folder but does not count, as it needs an X display.
    EXPECT_EQ(bwkClipboardMissing(), "No clipboard program found: install wl-clipboard.");
    tools.tool("wl-paste", "printf text");
    EXPECT_EQ(bwkClipboardMissing(), "");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(bwkClipboardMissing(), "No display to take the clipboard from: DISPLAY and WAYLAND_DISPLAY are not set.");
    EXPECT_EQ(bwkChooserMissing(), "No display to show a file chooser on: DISPLAY and WAYLAND_DISPLAY are not set.");
    // A host that answers for the desktop lacks nothing.
    Hooks h(true, true);
    EXPECT_EQ(bwkClipboardMissing(), "");
    EXPECT_EQ(bwkChooserMissing(), "");
}

TEST_F(DesktopEnv, WithoutADisplayNoToolIsAsked) {
    TempDir tools("nodisplay");
    tools.tool("xclip", "printf text");
    tools.tool("wl-paste", "printf text");
    tools.tool("zenity", "echo /x.cube");
    onlyTools(tools);
    // Has to follow onlyTools, which sets DISPLAY.
    unsetenv("DISPLAY");
    std::string path = "previous";
    EXPECT_EQ(bwkClipboardText(), "");
    EXPECT_FALSE(bwkChooseCube(path));
    EXPECT_EQ(path, "previous");
}

TEST_F(DesktopEnv, ClipboardToolsByDisplay) {
    TempDir tools("clip");
    tools.tool("xclip", "printf 'xclip %s' \"$*\"");
    tools.tool("xsel", "printf 'xsel %s' \"$*\"");
    tools.tool("wl-paste", "printf 'wl-paste %s' \"$*\"");
    onlyTools(tools);
    EXPECT_EQ(bwkClipboardText(), "xclip -selection clipboard -out -target UTF8_STRING");

    // DISPLAY stays set, so this shows wl-paste going first when both displays exist, and the X
    // tools serving once it is removed.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(bwkClipboardText(), "wl-paste --no-newline --type text");

    fs::remove(tools.dir / "wl-paste");
    EXPECT_EQ(bwkClipboardText(), "xclip -selection clipboard -out -target UTF8_STRING");
    fs::remove(tools.dir / "xclip");
    EXPECT_EQ(bwkClipboardText(), "xsel --clipboard --output");
}

TEST_F(DesktopEnv, ClipboardTextIsCutAtNulAndAFailingToolMeansNoText) {
    TempDir tools("clipnul");
    // The doubled backslash leaves \000 for the shell's printf, which turns it into a NUL.
    tools.tool("xclip", "printf 'look\\000tail'");
    tools.tool("xsel", "printf 'must not be asked'");
    onlyTools(tools);
    EXPECT_EQ(bwkClipboardText(), "look");

    // xclip fails when the clipboard holds no text (an image, say).
    tools.tool("xclip", "printf 'partial'; exit 1");
    EXPECT_EQ(bwkClipboardText(), "");
}

TEST_F(DesktopEnv, ZenityChooserIsFilteredToCubeFiles) {
    TempDir tools("zenity");
    const std::string args = (tools.dir / "args").string();
    // Logs one argument per line, so an argument with spaces can be told from several. The last
    // echo is the answer, whose line end is dropped while the space inside the path stays.
    tools.tool("zenity", "for a in \"$@\"; do echo \"$a\" >> '" + args + "'; done; echo '/luts/with space.cube'");
    onlyTools(tools);
    std::string path;
    ASSERT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/luts/with space.cube");
    EXPECT_EQ(read(args),
              "--file-selection\n--title=Choose a .cube LUT\n--file-filter=.cube LUT files | *.cube *.CUBE\n");
}

TEST_F(DesktopEnv, CancelledChooserLeavesThePath) {
    TempDir tools("cancel");
    // A chooser that ran and failed counts as cancelled; falling through to kdialog would open a
    // second dialog.
    tools.tool("zenity", "exit 1");
    tools.tool("kdialog", "echo /must/not/be/asked.cube");
    onlyTools(tools);
    std::string path = "previous";
    EXPECT_FALSE(bwkChooseCube(path));
    EXPECT_EQ(path, "previous");

    tools.tool("zenity", "echo");  // OK with no file
    EXPECT_FALSE(bwkChooseCube(path));
    EXPECT_EQ(path, "previous");
}

TEST_F(DesktopEnv, KdialogServesWhenZenityIsAbsentAndFirstOnKde) {
    TempDir tools("kdialog");
    const std::string args = (tools.dir / "args").string();
    tools.tool("kdialog", "for a in \"$@\"; do echo \"$a\" >> '" + args + "'; done; echo /kde/pick.cube");
    onlyTools(tools);
    // Fixes the start folder expected among the arguments below; the fixture restores HOME
    // afterwards.
    setenv("HOME", "/home/someone", 1);
    std::string path;
    ASSERT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/kde/pick.cube");
    // Compared before kdialog runs again at the end, which appends to the same file.
    EXPECT_EQ(read(args),
              "--title\nChoose a .cube LUT\n--getopenfilename\n/home/someone/\n*.cube *.CUBE|.cube LUT files\n");

    tools.tool("zenity", "echo /gnome/pick.cube");
    ASSERT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/gnome/pick.cube");
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ASSERT_TRUE(bwkChooseCube(path));
    EXPECT_EQ(path, "/kde/pick.cube");
}

// ---------------------------------------------------------------- runTool

TEST(RunTool, PassesArgumentsVerbatimWithoutAShell) {
    // printf repeats its format for each argument left, so every bracket pair is one argument as
    // received. A shell would have expanded $HOME and *, split at the semicolon and removed the
    // quotes.
    const bwk::desktop::ToolRun run =
        bwk::desktop::runTool({"printf", "[%s]", "a b", "$HOME", "x;echo no", "*", "'q'"}, 10s, 1 << 20);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.ok());
    EXPECT_EQ(run.out, "[a b][$HOME][x;echo no][*]['q']");
}

TEST(RunTool, ReportsAbsentProgramsAndExitStatus) {
    EXPECT_FALSE(bwk::desktop::runTool({"bwk-no-such-tool-here"}, 10s, 1024).started);
    EXPECT_FALSE(bwk::desktop::runTool({}, 10s, 1024).started);
    // Starting and exiting normally is not enough for ok(): the status has to be 0 as well.
    const bwk::desktop::ToolRun failed = bwk::desktop::runTool({"false"}, 10s, 1024);
    EXPECT_TRUE(failed.started);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(failed.ok());
}

TEST(RunTool, KillsAChildThatOutlivesItsLimit) {
    const bwk::desktop::ToolRun run = bwk::desktop::runTool({"sleep", "30"}, 200ms, 1024);
    EXPECT_TRUE(run.started);
    // exited stays false for a killed child, which sets a timeout apart from a tool that ended
    // with a failure.
    EXPECT_FALSE(run.exited);
    EXPECT_FALSE(run.ok());
}

TEST(RunTool, KillsAChildThatWritesTooMuch) {
    // yes writes without end, so the byte limit stops it well before the ten seconds are up. The
    // output kept stays within the limit, and the run is not ok.
    const bwk::desktop::ToolRun run = bwk::desktop::runTool({"yes"}, 10s, 100000);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.ok());
    EXPECT_LE(run.out.size(), 100000u);
}

TEST(RunTool, ChildSeesNoInputAndOurErrorsStayQuiet) {
    // cat on /dev/null ends at once instead of waiting for input.
    const bwk::desktop::ToolRun run = bwk::desktop::runTool({"cat"}, 10s, 1024);
    // Had cat been given a terminal's input, it would have waited until the time limit killed it,
    // and ok() would be false.
    EXPECT_TRUE(run.ok());
    EXPECT_EQ(run.out, "");
}

}  // namespace
