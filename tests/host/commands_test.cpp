// The supervised controls through EffectMain on the in-process host: the
// "Preset" popup, "Paste from bench" and "Load .cube...", with the clipboard
// and the chooser answered by the test through the desktop hooks.
#include "host/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "engine/cube.h"
#include "engine/look.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "host/effect.h"
#include "host/inproc/host.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "platform/desktop.h"
#include "platform/desktop_hooks.h"

namespace fs = std::filesystem;
using bwk::inproc::App;
using bwk::inproc::Frame;
using bwk::inproc::HostTime;
using bwk::inproc::Layout;

namespace {

// Sends control changes to the effect's entry point and checks what comes back: control values,
// change flags, the message and the stored LUT record. In the fixture a test fills the clipboard
// or the chosen path, the host sends the change, and the hooks hand that text to the effect. Two
// tests stand outside the fixture: one calls EffectMain with hand-built suites whose allocations
// fail on demand, the other carries a LUT from one host to another and compares renders. The
// desktop hooks are global to the process, so whoever installs them has to clear them again.
constexpr const char* kNoLook =
    "The clipboard doesn't hold a look. In the bench, click Copy settings, then try again.";

// Popup choices of the LUT position.
constexpr double kOff = 1, kBefore = 2, kAfter = 3;

// Returns the path, so a call can stand directly inside load(). The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before anyone opens the file.
std::string writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// A 2-point cube that swaps red and blue, in .cube text.
const char* const kSwapCube =
    "TITLE \"swap\"\nLUT_3D_SIZE 2\n"
    "0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n";

// One effect instance on the in-process host, with the clipboard and the
// chooser answered from `clipboard` and `chosen` (an empty `chosen` cancels).
class Commands : public ::testing::Test {
protected:
    bwk::inproc::Host host{PluginDataEntryFunction2, EffectMain};
    std::string clipboard;
    std::string chosen;
    fs::path dir;

    // Runs before each test: the host first, then the hooks, then an empty folder for the test's
    // files.
    void SetUp() override {
        host.setUp();
        BwkDesktopHooks hooks{};
        // The hooks are plain function pointers, so their lambdas can't capture anything; this
        // pointer is how they find the fixture again.
        hooks.user = this;
        // Hands out a pointer into the fixture's string, not a copy, so the string must stay
        // unchanged while the command runs.
        hooks.clipboardText = [](void* u, const char** bytes, std::size_t* size) {
            const std::string& t = static_cast<Commands*>(u)->clipboard;
            *bytes = t.data();
            *size = t.size();
            return 1;
        };
        hooks.chooseCube = [](void* u, const char** bytes, std::size_t* size) {
            const std::string& p = static_cast<Commands*>(u)->chosen;
            *bytes = p.data();
            *size = p.size();
            // Returning 0 is how the hook reports a cancelled chooser, so load("") plays a user
            // who closes the dialog.
            return p.empty() ? 0 : 1;
        };
        bwkSetDesktopHooks(&hooks);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep tests that run in parallel out of each other's
        // folders; the removal below clears leftovers of an earlier run that had the same id.
        dir = fs::current_path() / (std::string("commands_") + info->name() + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The hooks hold a pointer to this fixture, which is about to be destroyed, so they have
        // to go first.
        bwkSetDesktopHooks(nullptr);
        // With an error code the removal reports a failure instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Control ids and host indices are different numbers; the host's calls take the index, so the
    // helpers translate here.
    int at(int id) const { return host.indexOfId(id); }
    double value(int id) const { return host.value(at(id)); }
    void set(int id, double v) { host.setValue(at(id), v); }

    PF_Err paste(const std::string& text) {
        clipboard = text;
        return host.userChanged(at(bwk::id::benchLook));
    }
    PF_Err load(const std::string& path) {
        chosen = path;
        return host.userChanged(at(bwk::id::lutFile));
    }
    // Choices count from 1 and the first is "Choose a look...", so built-in look k, counted from
    // 0, is choice k + 2. The value is set before the change is sent, as when a user picks it.
    PF_Err choosePreset(int choice) {
        set(bwk::id::preset, choice);
        return host.userChanged(at(bwk::id::preset));
    }

    // Every value a user sees, by host index (groups, buttons' and the
    // stored LUT's values aside).
    std::map<int, double> values() const {
        std::map<int, double> v;
        // Starts at 1 because parameter 0 is the effect's input layer, not a control.
        for (int i = 1; i < host.paramCount(); ++i) {
            const PF_ParamType t = host.param(i).param_type;
            if (t == PF_Param_FLOAT_SLIDER || t == PF_Param_CHECKBOX || t == PF_Param_POPUP) v[i] = host.value(i);
        }
        return v;
    }
    // Returns the bytes by value, so a test can keep them and compare after another load has
    // replaced the record.
    std::vector<unsigned char> storedLut() const { return host.handleBytes(host.arbValue(at(bwk::id::lutData))); }

    // Moves every slider, "On" box, chain slot and both "extra" boxes off
    // their defaults.
    void disturb() {
        for (const bwk::Def& d : bwk::layout()) {
            if (d.kind == bwk::Kind::slider) {
                // A slider goes to its maximum, or to its minimum if the maximum is already its
                // default, so it ends up away from the default in either case.
                const bwk::Slider& s = bwk::kSliders[d.sliderIndex];
                set(d.id, s.def == s.max ? s.min : s.max);
            }
            // The grain-only box goes on and the other boxes, the GPU box among them, go off.
            if (d.kind == bwk::Kind::checkbox) set(d.id, d.id == bwk::id::grainOnly ? 1 : 0);
            // For slots 0 to 5 this writes 6, 5, 4, 3, 2, 1. The default is slot + 1, which 6 -
            // slot doesn't meet for a whole number, so each slot really moves.
            if (d.kind == bwk::Kind::chainSlot) set(d.id, 6 - d.slot);
        }
    }
};

// ------------------------------------------------------------------ Preset

TEST_F(Commands, CleanSetsItsSlidersAndEveryOtherSliderToItsDefault) {
    // disturb() leaves the LUT position and amount alone, so the test moves those two itself.
    disturb();
    set(bwk::id::lutPosition, kBefore);
    set(bwk::id::lutAmount, 0.3);
    ASSERT_EQ(choosePreset(2), PF_Err_NONE);  // "Clean"
    EXPECT_FALSE(host.messageShown());

    // Named by the document.
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("hiRatio"))), 1.0);
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("cap"))), 1.0);
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("grain"))), 0.0);
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("halAmt"))), 0.0);
    // Not named: back to the default.
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("knee"))), 2.5);
    // Slider defaults are floats and the host keeps doubles, so the expectation is the float 1.4
    // widened; the double 1.4 would not compare equal.
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("grainSize"))), static_cast<double>(1.4f));
    bwk::Params clean;
    // The same document read into fresh Params gives the expectation for the whole set, including
    // the sliders it doesn't name.
    ASSERT_TRUE(bwk::paramsFromJson(bwk::kBwkPresets[0].doc, clean));
    for (int i = 0; i < bwk::kSliderCount; ++i)
        EXPECT_EQ(value(bwk::id::slider(i)), static_cast<double>(clean.*bwk::kFields[i])) << bwk::kSliders[i].key;
    // disturb() had switched these boxes off and reversed the slots, so finding them on and in
    // order shows that the look wrote them.
    for (int s = 1; s <= 6; ++s) EXPECT_EQ(value(100 + s), 1.0) << "On of section " << s;
    for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(value(201 + slot), slot + 1.0);

    // The popup reads "Choose a look..." again; the look leaves the rest alone.
    EXPECT_EQ(value(bwk::id::preset), 1.0);
    EXPECT_EQ(host.choice(at(bwk::id::preset)), "Choose a look...");
    // These are the values that disturb() left, not defaults: grain-only and the GPU choice are no
    // part of a look.
    EXPECT_EQ(value(bwk::id::grainOnly), 1.0);
    EXPECT_EQ(value(bwk::id::useGpu), 0.0);
    EXPECT_EQ(value(bwk::id::lutPosition), kBefore);
    EXPECT_EQ(value(bwk::id::lutAmount), 0.3);
}

TEST_F(Commands, GlueReturnsEverySliderBoxAndSlotToItsDefault) {
    // Taken from the fresh host before anything moves, so the expected defaults come from the
    // controls themselves.
    const std::map<int, double> defaults = values();
    disturb();
    ASSERT_EQ(choosePreset(3), PF_Err_NONE);  // "Glue": an empty "params"
    std::map<int, double> now = values();
    for (const bwk::Def& d : bwk::layout()) {
        if (d.kind == bwk::Kind::slider || d.kind == bwk::Kind::chainSlot ||
            (d.kind == bwk::Kind::checkbox && d.id != bwk::id::grainOnly && d.id != bwk::id::useGpu)) {
            EXPECT_EQ(now[at(d.id)], defaults.at(at(d.id))) << d.name;
        }
    }
    EXPECT_EQ(value(bwk::id::preset), 1.0);
    EXPECT_FALSE(host.messageShown());
}

TEST_F(Commands, EachBuiltInLookLandsInTheControls) {
    for (int k = 0; k < bwk::kBwkPresetCount; ++k) {
        // Moved away again for each look; otherwise a value left by the look before could pass for
        // one this look had set.
        disturb();
        ASSERT_EQ(choosePreset(k + 2), PF_Err_NONE);
        bwk::Params expected;
        ASSERT_TRUE(bwk::paramsFromJson(bwk::kBwkPresets[k].doc, expected));
        for (int i = 0; i < bwk::kSliderCount; ++i)
            EXPECT_EQ(value(bwk::id::slider(i)), static_cast<double>(expected.*bwk::kFields[i]))
                << bwk::kBwkPresets[k].name << " " << bwk::kSliders[i].key;
        EXPECT_EQ(value(bwk::id::preset), 1.0);
    }
}

TEST_F(Commands, ChooseALookItselfChangesOnlyThePopup) {
    disturb();
    const std::map<int, double> before = values();
    ASSERT_EQ(choosePreset(1), PF_Err_NONE);
    EXPECT_EQ(values(), before);
    // The popup is flagged although it already reads 1, since the command writes its resting
    // choice back in this case too.
    EXPECT_EQ(host.lastChanged(), std::vector<int>{at(bwk::id::preset)});
    EXPECT_FALSE(host.messageShown());
}

// ------------------------------------------------------------ Paste from bench

TEST_F(Commands, TextThatIsNoLookShowsTheClipboardMessageAndChangesNothing) {
    disturb();
    const std::map<int, double> before = values();
    // The rows cover both ways to fail: the quoted word is absent, or it is there but the text
    // doesn't parse as an object. The fourth row has 7 characters against the 8 of the quoted
    // word, so a search must cope with a text shorter than what it looks for.
    const std::string texts[] = {
        "",                                   // empty clipboard
        "{\"param\":{\"exposure\":1}}",       // no "params"
        "{params:{}}",                        // the word without its quotes
        "\"params",                           // shorter than the quoted word
        "look \"params\" here",               // the word, but no JSON object
        "[\"params\"]",                       // a JSON value that is not an object
        "{\"params\":{\"exposure\":}}",       // a malformed value
    };
    for (const std::string& t : texts) {
        // Unusable text isn't an error to the host: the command succeeds and the message alone
        // tells the user.
        EXPECT_EQ(paste(t), PF_Err_NONE) << t;
        EXPECT_TRUE(host.messageShown()) << t;
        EXPECT_EQ(host.message(), kNoLook) << t;
        EXPECT_TRUE(host.lastChanged().empty()) << t;
        EXPECT_EQ(values(), before) << t;
    }
}

TEST_F(Commands, APastedLookShowsNoMessage) {
    ASSERT_EQ(paste("{\"params\":{\"exposure\":1.5},\"modules\":{\"glue\":false}}"), PF_Err_NONE);
    EXPECT_FALSE(host.messageShown());
    EXPECT_EQ(value(bwk::id::slider(bwk::sliderIndex("exposure"))), 1.5);
    // The "On" boxes have ids from 101 upwards in section order, which puts Glue's at 104.
    EXPECT_EQ(value(101 + 3), 0.0);  // Glue's "On"
}

TEST_F(Commands, ALutBlockSetsPositionAndAmountOnlyWhenItPlacesTheLut) {
    set(bwk::id::lutPosition, kOff);
    set(bwk::id::lutAmount, 0.7);
    struct Case {
        const char* doc;
        double position, amount;
    };
    // The rows share one effect and run in order, so each starts from what the last one left. The
    // first three keep Off and 0.7, the fourth writes Before and 0.4, the fifth After and 1.0, and
    // the sixth expects the fifth's values untouched. 0.4f is written as a float because a pasted
    // amount passes through one, while 0.7 stays the double set above.
    const Case cases[] = {
        {"{\"params\":{}}", kOff, 0.7},                                          // no "lut"
        {"{\"params\":{},\"lut\":{\"amount\":0.2}}", kOff, 0.7},                 // no placement
        {"{\"params\":{},\"lut\":\"before\"}", kOff, 0.7},                       // not an object
        {"{\"params\":{},\"lut\":{\"position\":\"before\",\"amount\":0.4}}", kBefore, 0.4f},
        {"{\"params\":{},\"lut\":{\"pos\":\"after\"}}", kAfter, 1.0},            // amount from the defaults
        {"{\"params\":{},\"notes\":\"lut\"}", kAfter, 1.0},                      // no "lut" in quotes: kept
    };
    for (const Case& c : cases) {
        ASSERT_EQ(paste(c.doc), PF_Err_NONE);
        EXPECT_FALSE(host.messageShown()) << c.doc;
        EXPECT_EQ(value(bwk::id::lutPosition), c.position) << c.doc;
        EXPECT_EQ(value(bwk::id::lutAmount), c.amount) << c.doc;
    }
}

TEST_F(Commands, APastedLookFlagsEveryValueItWrites) {
    ASSERT_EQ(paste("{\"params\":{},\"lut\":{\"position\":\"before\"}}"), PF_Err_NONE);
    std::vector<int> expected;
    for (const bwk::Def& d : bwk::layout()) {
        // A paste writes the whole look, named in the text or not, so even sliders already at
        // their defaults are flagged. The amount counts too: the block places the LUT, and its
        // amount then comes from the defaults.
        const bool written = d.kind == bwk::Kind::slider || d.kind == bwk::Kind::chainSlot ||
                             d.kind == bwk::Kind::lutPosition || d.kind == bwk::Kind::lutAmount ||
                             (d.kind == bwk::Kind::checkbox && d.id != bwk::id::grainOnly && d.id != bwk::id::useGpu);
        if (written) expected.push_back(at(d.id));
    }
    // The expectation is gathered in layout order, so the flagged indices have to come back in
    // that order as well.
    EXPECT_EQ(host.lastChanged(), expected);
}

// Six times "grain": all six popups read Grain, and a render runs Grain first
// and the other five after it in their natural order.
TEST_F(Commands, SixTimesGrainSetsEveryPopupAndRendersGrainFirst) {
    ASSERT_EQ(paste("{\"params\":{\"grain\":0.3,\"halAmt\":2},"
                    "\"order\":[\"grain\",\"grain\",\"grain\",\"grain\",\"grain\",\"grain\"]}"),
              PF_Err_NONE);
    for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(value(201 + slot), 6.0) << slot;

    // Red and green ramps with one bright blue column give the sections some detail to work on; on
    // a flat frame a change of order might not show.
    Frame in = bwk::inproc::makeFrame(24, 16);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x) {
            float* p = in.at(x, y);
            p[0] = x / 23.0f;
            p[1] = y / 15.0f;
            p[2] = x == 12 ? 1.0f : 0.2f;
        }
    // One time for all three renders, so that nothing but the order can make them differ.
    const HostTime t = HostTime::frame(3, 24);
    Frame sixGrain, grainFirst, grainLast;
    ASSERT_EQ(host.render(in, sixGrain, t, Layout::ae16), PF_Err_NONE);

    // A proper order without repeats, Grain first and the others after it. The repeated order must
    // give exactly these pixels, not just similar ones.
    const double grainThenNatural[6] = {6, 1, 2, 3, 4, 5};
    for (int slot = 0; slot < 6; ++slot) set(201 + slot, grainThenNatural[slot]);
    ASSERT_EQ(host.render(in, grainFirst, t, Layout::ae16), PF_Err_NONE);
    EXPECT_EQ(sixGrain.rgba, grainFirst.rgba);

    for (int slot = 0; slot < 6; ++slot) set(201 + slot, slot + 1);
    ASSERT_EQ(host.render(in, grainLast, t, Layout::ae16), PF_Err_NONE);
    // Guards the comparison above: if the order were ignored, the first two frames would match as
    // well.
    EXPECT_NE(sixGrain.rgba, grainLast.rgba);
}

// ------------------------------------------------------------ Load .cube...

TEST_F(Commands, LoadingStoresTheTableAndSaysSo) {
    set(bwk::id::lutPosition, kOff);
    const std::string path = writeFile(dir / "swap.cube", kSwapCube);
    ASSERT_EQ(load(path), PF_Err_NONE);
    EXPECT_TRUE(host.messageShown());
    EXPECT_EQ(host.message(), "Loaded swap.cube (2-point). It's saved in the project now.");
    // The record is 36 bytes, then 128 for the name, then the table: 2 x 2 x 2 points of three
    // 4-byte floats are 96, and 36 + 128 + 96 = 260.
    EXPECT_EQ(storedLut().size(), 260u);
    EXPECT_EQ(host.print(at(bwk::id::lutData)), "swap.cube");
    // Off becomes After the look, so the LUT shows.
    EXPECT_EQ(value(bwk::id::lutPosition), kAfter);
    // Position and table are both flagged, because the load changed both; with Before set, as in
    // the next test, only the table is.
    EXPECT_EQ(host.lastChanged(), (std::vector<int>{at(bwk::id::lutPosition), at(bwk::id::lutData)}));
}

TEST_F(Commands, LoadingKeepsBeforeTheLook) {
    set(bwk::id::lutPosition, kBefore);
    ASSERT_EQ(load(writeFile(dir / "swap.cube", kSwapCube)), PF_Err_NONE);
    EXPECT_EQ(value(bwk::id::lutPosition), kBefore);
    EXPECT_EQ(host.lastChanged(), std::vector<int>{at(bwk::id::lutData)});
}

TEST_F(Commands, AOneDimensionalFileReportsAThirtyThreePointLut) {
    const std::string path = writeFile(dir / "curve.cube", "LUT_1D_SIZE 3\n0 0 0\n0.25 0.5 0.75\n1 1 1\n");
    ASSERT_EQ(load(path), PF_Err_NONE);
    EXPECT_EQ(host.message(), "Loaded curve.cube (33-point). It's saved in the project now.");
    // A curve is stored as a cube of 33 points a side, whatever its own length: 33 x 33 x 33 x 12
    // bytes are 431244, and the 164 bytes ahead of the table make 431408.
    EXPECT_EQ(storedLut().size(), 431408u);
}

TEST_F(Commands, APathWithoutASlashIsItsOwnName) {
    // The tests run in their build folder, so a bare name is found there.
    const std::string name = "commands_test_bare_" + std::to_string(getpid()) + ".cube";
    writeFile(fs::current_path() / name, kSwapCube);
    // The result is kept and checked after the file is gone, because a failing ASSERT returns at
    // once and would leave the file in the build folder.
    const PF_Err err = load(name);
    fs::remove(fs::current_path() / name);
    ASSERT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(host.message(), "Loaded " + name + " (2-point). It's saved in the project now.");
    EXPECT_EQ(host.print(at(bwk::id::lutData)), name);
}

TEST_F(Commands, ALongNameIsCutInTheRecordButShownWhole) {
    // 200 bytes fit the message whole; 250 make it longer than the slot's 255.
    for (const std::size_t length : {200u, 250u}) {
        // Five characters go to ".cube", so the whole name has exactly the wanted length.
        const std::string name = std::string(length - 5, 'n') + ".cube";
        ASSERT_EQ(load(writeFile(dir / name, kSwapCube)), PF_Err_NONE);
        const std::string whole = "Loaded " + name + " (2-point). It's saved in the project now.";
        // The fixed words take 49 characters: a name of 200 gives 249 and stays whole, one of 250
        // gives 299 and is cut to 255.
        EXPECT_EQ(host.message(), whole.substr(0, 255)) << length;
        // The host counts messages beyond its limit, so zero means that the effect did the cutting
        // itself before handing the text over.
        EXPECT_EQ(host.overlongMessages(), 0);
        EXPECT_EQ(host.print(at(bwk::id::lutData)), name.substr(0, 127));
        const std::vector<unsigned char> record = storedLut();
        ASSERT_EQ(record.size(), 260u);
        // The name starts at byte 36 and keeps at most 127 characters; the last byte of its field,
        // 163, must stay zero to end the string.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) + 36, 127), name.substr(0, 127));
        EXPECT_EQ(record[36 + 127], 0);
    }
}

TEST_F(Commands, ATextFromOutsideIsNeverAFormat) {
    // File names may hold percent signs. A name has to reach the host's formatter as an argument,
    // because as the format itself its %s and %n would ask for arguments nobody passed.
    const std::string name = "%s%n%x%d.cube";
    ASSERT_EQ(load(writeFile(dir / name, kSwapCube)), PF_Err_NONE);
    EXPECT_EQ(host.message(), "Loaded %s%n%x%d.cube (2-point). It's saved in the project now.");
    EXPECT_EQ(host.print(at(bwk::id::lutData)), name);

    // This file doesn't exist, which takes the same kind of name through the failure message.
    ASSERT_EQ(load((dir / "%s%s%s%n.cube").string()), PF_Err_NONE);
    EXPECT_EQ(host.message(), "Couldn't open " + (dir / "%s%s%s%n.cube").string());
}

TEST_F(Commands, FilesThatCannotBeUsedLeaveThePreviousLut) {
    // A good LUT goes in first, so that there is something to keep; Before is set afterwards to
    // show that a failed load doesn't touch the position.
    ASSERT_EQ(load(writeFile(dir / "swap.cube", kSwapCube)), PF_Err_NONE);
    set(bwk::id::lutPosition, kBefore);
    const std::vector<unsigned char> stored = storedLut();
    // The count must be the same after each failed load, which shows that no handle is left behind
    // on the way out.
    const std::size_t handles = host.liveHandles();

    struct Case {
        std::string path, message;
    };
    // Size 2 calls for 8 rows and this file has 7.
    const std::string shortFile =
        writeFile(dir / "short.cube", "LUT_3D_SIZE 2\n0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n");
    const std::string noSize = writeFile(dir / "nosize.cube", "# only a comment\n");
    const Case cases[] = {
        {shortFile, "Couldn't read that LUT: The file is shorter than its size says."},
        {noSize, "Couldn't read that LUT: No LUT_3D_SIZE or LUT_1D_SIZE line."},
        {(dir / "missing.cube").string(), "Couldn't open " + (dir / "missing.cube").string()},
        {dir.string(), "Couldn't open " + dir.string()},  // a folder
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(c.path), PF_Err_NONE) << c.path;
        EXPECT_TRUE(host.messageShown()) << c.path;
        EXPECT_EQ(host.message(), c.message);
        EXPECT_TRUE(host.lastChanged().empty()) << c.path;
        EXPECT_EQ(storedLut(), stored) << c.path;
        EXPECT_EQ(value(bwk::id::lutPosition), kBefore);
        EXPECT_EQ(host.liveHandles(), handles);
    }
}

TEST_F(Commands, WithoutADesktopTheMessagesSayWhatIsMissing) {
    // The desktop itself, with no display: no tool can be asked.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Copied, because the pointers from getenv may no longer hold once the variables are removed.
    const std::string savedDisplay = display ? display : "", savedWayland = wayland ? wayland : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Clearing the hooks sends the commands to the real desktop code, which is why both display
    // variables have to be gone first.
    bwkSetDesktopHooks(nullptr);
    const std::vector<unsigned char> stored = storedLut();
    // The checks from here on are EXPECTs, which carry on after a failure, so the variables are
    // put back in any case.
    EXPECT_EQ(host.userChanged(at(bwk::id::benchLook)), PF_Err_NONE);
    EXPECT_EQ(host.message(), "No display to take the clipboard from: DISPLAY and WAYLAND_DISPLAY are not set.");
    EXPECT_EQ(host.userChanged(at(bwk::id::lutFile)), PF_Err_NONE);
    EXPECT_TRUE(host.messageShown());
    EXPECT_EQ(host.message(), "No display to show a file chooser on: DISPLAY and WAYLAND_DISPLAY are not set.");
    EXPECT_EQ(storedLut(), stored);
    if (display) setenv("DISPLAY", savedDisplay.c_str(), 1);
    if (wayland) setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
}

TEST_F(Commands, ACancelledChooserShowsNothing) {
    const std::vector<unsigned char> stored = storedLut();
    ASSERT_EQ(load(""), PF_Err_NONE);
    EXPECT_FALSE(host.messageShown());
    EXPECT_EQ(host.message(), "");
    EXPECT_TRUE(host.lastChanged().empty());
    EXPECT_EQ(storedLut(), stored);
    // The position still has the value it started with: a cancelled load doesn't write it.
    EXPECT_EQ(value(bwk::id::lutPosition), kAfter);
}

TEST_F(Commands, AHostOutOfMemoryKeepsTheStoredLut) {
    ASSERT_EQ(load(writeFile(dir / "swap.cube", kSwapCube)), PF_Err_NONE);
    set(bwk::id::lutPosition, kOff);
    const std::vector<unsigned char> stored = storedLut();
    const std::size_t handles = host.liveHandles();
    // Becomes a 33-point table, far larger than the stored 260 bytes, so storing it needs new
    // memory.
    const std::string bigger = writeFile(dir / "curve.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");

    host.failAllocations(true);
    EXPECT_EQ(load(bigger), PF_Err_OUT_OF_MEMORY);
    // Switched back before the checks, so only the load itself runs short of memory.
    host.failAllocations(false);
    EXPECT_FALSE(host.messageShown());
    EXPECT_TRUE(host.lastChanged().empty());
    EXPECT_EQ(storedLut(), stored);
    // A load that succeeds turns Off into After, so Off here shows that the position isn't written
    // before the storing has worked.
    EXPECT_EQ(value(bwk::id::lutPosition), kOff);
    EXPECT_EQ(host.liveHandles(), handles);
}

TEST_F(Commands, LutDataWithoutAHandleEndsWithOutOfMemory) {
    // Kept aside and put back at the end, so that the host has its own handle again.
    const PF_ArbitraryH kept = host.arbValue(at(bwk::id::lutData));
    host.param(at(bwk::id::lutData)).u.arb_d.value = nullptr;
    EXPECT_EQ(load(writeFile(dir / "swap.cube", kSwapCube)), PF_Err_OUT_OF_MEMORY);
    EXPECT_TRUE(host.lastChanged().empty());
    host.param(at(bwk::id::lutData)).u.arb_d.value = kept;
}

TEST_F(Commands, AMissingHandleSuiteEndsTheLoad) {
    host.setSuiteMissing(kPFHandleSuite);
    // Unlike a file that can't be read, a missing suite gives both an error code and a message.
    EXPECT_EQ(load(writeFile(dir / "swap.cube", kSwapCube)), A_Err_MISSING_SUITE);
    EXPECT_EQ(host.message(), "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(host.messageShown());
    EXPECT_TRUE(host.lastChanged().empty());
}

TEST_F(Commands, OtherControlsAreNotCommands) {
    const std::map<int, double> before = values();
    // Index 0 is the input layer and the last one lies beyond the parameter list, so the handler
    // must match the index against its commands before it looks anything up with it.
    for (int index : {0, at(1), at(bwk::id::lutPosition), at(bwk::id::lutData), host.paramCount() + 5}) {
        PF_UserChangedParamExtra x{index};
        EXPECT_EQ(host.send(PF_Cmd_USER_CHANGED_PARAM, &x), PF_Err_NONE) << index;
        EXPECT_FALSE(host.messageShown());
        EXPECT_TRUE(host.lastChanged().empty());
    }
    EXPECT_EQ(values(), before);
}

// A host whose new handles fail while resizing still works: the record is
// made in full before the stored value's handle is resized, so the previous
// LUT survives instead of being cut to the new size.
namespace fakehost {

// A handle is a pointer to a pointer. The data pointer has to stay the first member, so that *h on
// a Block cast to PF_Handle gives the data, as callers expect.
struct Block {
    void* data;
    std::size_t size;
};
bool failNew = false;
// Counts the calls to resize, so the test can tell that the stored handle wasn't even tried.
int resizes = 0;

PF_Handle newHandle(A_HandleSize n) {
    if (failNew) return nullptr;
    // At least one byte is allocated, so an empty handle still has a data pointer, while the
    // recorded size stays the one asked for.
    return reinterpret_cast<PF_Handle>(new Block{std::calloc(n ? n : 1, 1), n});
}
Block* block(PF_Handle h) { return reinterpret_cast<Block*>(h); }
// The data moves only in resize, so locking is a plain read and unlocking has nothing to do.
void* lock(PF_Handle h) { return *h; }
void unlock(PF_Handle) {}
void dispose(PF_Handle h) {
    std::free(block(h)->data);
    delete block(h);
}
A_HandleSize size(PF_Handle h) { return block(h)->size; }
PF_Err resize(A_HandleSize n, PF_Handle* h) {
    ++resizes;
    // The result goes to a separate pointer first: when realloc fails the old block is still
    // valid, and the handle goes on pointing at it. The handle itself stays the same even when its
    // data moves.
    void* p = std::realloc(block(*h)->data, n);
    if (!p) return PF_Err_OUT_OF_MEMORY;
    block(*h)->data = p;
    block(*h)->size = n;
    return PF_Err_NONE;
}
// Filled by position, so the functions must stand in the order of the suite's members.
const PF_HandleSuite2 handles = {newHandle, lock, unlock, dispose, size, resize};
SPErr acquire(const char* name, A_long version, const void** suite) {
    // Any other suite name or version is turned down with a nonzero result, so the effect can get
    // nothing but this one.
    if (std::string(name) != kPFHandleSuite || version != kPFHandleSuiteVersion2) return 1;
    *suite = &handles;
    return 0;
}
SPErr release(const char*, A_long) { return 0; }
A_long format(A_char* buffer, const A_char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The limit counts the terminating zero, hence the + 1 for a buffer that holds a message of
    // full length.
    const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, fmt, args);
    va_end(args);
    return n;
}

}  // namespace fakehost

TEST(CommandsStore, AFailedAllocationAfterParsingKeepsTheStoredLut) {
    const fs::path file = fs::current_path() / ("commands_store_" + std::to_string(getpid()) + ".cube");
    std::string path = writeFile(file, kSwapCube);
    BwkDesktopHooks hooks{};
    // The hook reads the path through this pointer, so the string has to live until the hooks are
    // cleared at the end.
    hooks.user = &path;
    hooks.chooseCube = [](void* u, const char** bytes, std::size_t* size) {
        *bytes = static_cast<std::string*>(u)->data();
        *size = static_cast<std::string*>(u)->size();
        return 1;
    };
    bwkSetDesktopHooks(&hooks);

    // A stored 3-point LUT, larger than the 2-point one about to be loaded.
    bwk::Lut three;
    three.size = 3;
    three.data.assign(81, 0.5f);
    // 164 bytes and 81 floats make 488, against 260 for the file: cutting this handle to the new
    // size would destroy the old table.
    std::vector<unsigned char> record(bwk::lutRecordBytes(three));
    bwk::writeLutRecord(record.data(), three, "three.cube");
    PF_Handle stored = fakehost::newHandle(record.size());
    std::memcpy(*stored, record.data(), record.size());

    // One more than the layout, because index 0 is the input layer. The entries start zeroed, so a
    // change flag found later was set by the effect.
    std::vector<PF_ParamDef> defs(bwk::layout().size() + 1);
    std::vector<PF_ParamDef*> params;
    // The effect takes an array of pointers into defs, so defs must not grow after this point.
    for (PF_ParamDef& d : defs) params.push_back(&d);
    // Before the look, so neither load has a reason to move the position.
    params[bwk::indexOf(bwk::id::lutPosition)]->u.pd.value = 2;
    params[bwk::indexOf(bwk::id::lutData)]->u.arb_d.value = stored;

    // Only the formatter and the suite table are supplied; the rest of the callbacks stay null.
    PF_UtilCallbacks utils{};
    utils.ansi.sprintf = fakehost::format;
    SPBasicSuite basic{fakehost::acquire, fakehost::release};
    PF_InData in{};
    in.utils = &utils;
    in.pica_basicP = &basic;
    PF_OutData out{};
    PF_UserChangedParamExtra changed{bwk::indexOf(bwk::id::lutFile)};

    // Set after the stored handle was made and cleared right after the call, so only allocations
    // by the effect fail, while resize keeps working.
    fakehost::failNew = true;
    const PF_Err err = EffectMain(PF_Cmd_USER_CHANGED_PARAM, &in, &out, params.data(), nullptr, &changed);
    fakehost::failNew = false;
    EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY);
    // Zero shows the order of steps: the new record comes first, and without it the stored handle
    // is left alone.
    EXPECT_EQ(fakehost::resizes, 0);
    EXPECT_EQ(params[bwk::indexOf(bwk::id::lutData)]->u.arb_d.value, stored);
    EXPECT_EQ(fakehost::size(stored), record.size());
    EXPECT_EQ(std::memcmp(*stored, record.data(), record.size()), 0);
    EXPECT_EQ(params[bwk::indexOf(bwk::id::lutData)]->uu.change_flags, 0);

    // With memory the same load goes through.
    PF_OutData again{};
    // Runs with a fresh PF_OutData, so the message can't be one left over from the failed call.
    EXPECT_EQ(EffectMain(PF_Cmd_USER_CHANGED_PARAM, &in, &again, params.data(), nullptr, &changed), PF_Err_NONE);
    // Read from the parameter again instead of through stored, since a load may put another handle
    // there; the disposal below does the same.
    EXPECT_EQ(fakehost::size(params[bwk::indexOf(bwk::id::lutData)]->u.arb_d.value), 260u);
    EXPECT_STREQ(again.return_msg, ("Loaded " + file.filename().string() +
                                    " (2-point). It's saved in the project now.").c_str());

    fakehost::dispose(params[bwk::indexOf(bwk::id::lutData)]->u.arb_d.value);
    // The hook's user pointer refers to a local string, so it must be gone before the function
    // returns.
    bwkSetDesktopHooks(nullptr);
    fs::remove(file);
}

// ------------------------------------------------------------ round trip

// A real .cube file, loaded, saved with the project and opened in a fresh
// host, renders exactly as its table does when handed to the renderer.
TEST(CommandsRoundTrip, AStoredLutRendersLikeTheFileItCameFrom) {
    const std::string path = std::string(BWK_SHARED_DIR) + "/cube/generated/ociobakelut_iridas_17.cube";
    if (!fs::exists(path)) GTEST_SKIP() << "shared .cube material not found at " << path;

    std::string chosen = path;
    BwkDesktopHooks hooks{};
    hooks.user = &chosen;
    hooks.chooseCube = [](void* u, const char** bytes, std::size_t* size) {
        *bytes = static_cast<std::string*>(u)->data();
        *size = static_cast<std::string*>(u)->size();
        return 1;
    };
    bwkSetDesktopHooks(&hooks);

    bwk::inproc::Host saved{PluginDataEntryFunction2, EffectMain, App::premiere};
    saved.setUp();
    const int lutData = saved.indexOfId(bwk::id::lutData);
    ASSERT_EQ(saved.userChanged(saved.indexOfId(bwk::id::lutFile)), PF_Err_NONE);
    bwkSetDesktopHooks(nullptr);
    EXPECT_EQ(saved.message(), "Loaded ociobakelut_iridas_17.cube (17-point). It's saved in the project now.");
    const std::vector<unsigned char> flat = saved.flatten(lutData);
    // 17 x 17 x 17 points of 12 bytes are 58956, and the 164 bytes ahead of the table make 59120.
    ASSERT_EQ(flat.size(), 59120u);

    bwk::inproc::Host opened{PluginDataEntryFunction2, EffectMain, App::premiere};
    opened.setUp();
    ASSERT_EQ(opened.unflatten(lutData, flat.data(), flat.size()), PF_Err_NONE);
    // Flattening the opened value again must give the same bytes, so saving a project repeatedly
    // doesn't alter the LUT.
    EXPECT_EQ(opened.flatten(lutData), flat);
    // The flat bytes carry the table but not its position, which is a control of its own and has
    // to be carried over separately.
    opened.setValue(opened.indexOfId(bwk::id::lutPosition), saved.value(saved.indexOfId(bwk::id::lutPosition)));
    // The reference below comes from the software renderer, and an exact comparison needs the
    // effect to use the same one.
    opened.setValue(opened.indexOfId(bwk::id::useGpu), 0);

    // Float frames pass the host's conversions unchanged.
    Frame in = bwk::inproc::makeFrame(20, 12);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x) {
            float* p = in.at(x, y);
            p[0] = x / 19.0f;
            p[1] = 1.0f - y / 11.0f;
            p[2] = (x + y) % 5 / 4.0f;
        }
    const HostTime t = HostTime::frame(7, 24);
    Frame rendered;
    ASSERT_EQ(opened.render(in, rendered, t, Layout::prFloat), PF_Err_NONE);

    std::string text;
    // The reference parses the file anew and doesn't touch the stored record, so an error in the
    // record can't cancel itself out.
    ASSERT_TRUE(bwkReadFile(path, text));
    bwk::Lut lut;
    ASSERT_TRUE(bwk::parseCube(text, lut));
    bwk::Params params;
    // The renderer counts positions from 0 and the popup from 1: After is 2 here and choice 3
    // there.
    params.lutPos = 2;  // after the look: where loading put it
    bwk::Image img;
    img.w = in.w;
    img.h = in.h;
    img.px.resize(in.rgba.size());
    // The two sides store their rows in opposite order: row 0 of the 12-row frame goes to row 11
    // of the image, and the comparison below flips the index in the same way.
    for (int y = 0; y < in.h; ++y)  // row 0 at the bottom
        std::memcpy(&img.px[static_cast<std::size_t>(in.h - 1 - y) * in.w * 4], in.at(0, y), sizeof(float) * 4 * in.w);
    bwk::Image direct;
    bwk::render(img, direct, params, &lut, t.toSeconds());
    ASSERT_EQ(direct.w, in.w);
    ASSERT_EQ(direct.h, in.h);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(rendered.at(x, y)[c], direct.px[(static_cast<std::size_t>(in.h - 1 - y) * in.w + x) * 4 + c])
                    << x << "," << y << " channel " << c;

    // And the LUT is really in play.
    bwk::Image plain;
    // The same render without a LUT has to differ; if it didn't, the match above would also hold
    // with the table ignored on both sides.
    bwk::render(img, plain, params, nullptr, t.toSeconds());
    EXPECT_NE(plain.px, direct.px);
}

}  // namespace
