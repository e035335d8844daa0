// brasswick.so driven in this process through its frei0r entry points, as a
// host drives it: parameters, sizes, times, threads and bad input.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "engine/look.h"
#include "engine/looks.h"
#include "tests/frei0r/frei0r_fixture.h"

namespace bwk::frei0r::test {
namespace {

// A slider's range, and its value as frei0r's 0-to-1 number.
struct SliderRange {
    double min, max, def;
    // Needs max above min, and does not clamp. In a range of -3 to 3, the value 1.0 becomes 4 / 6,
    // about 0.667.
    double toUnit(double v) const { return (v - min) / (max - min); }
};
// The key has to name an existing slider, because the index is used as it comes.
SliderRange rangeOfSlider(const char* key) {
    const Slider& s = kSliders[sliderIndex(key)];
    return {s.min, s.max, s.def};
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can call through
        // the table without checking for null.
        if (Plugin::get().lib == nullptr) GTEST_FAIL() << "can't open brasswick.so: " << ::dlerror();
        dir_ = std::filesystem::temp_directory_path() /
               ("bwk-frei0r-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the full path, since the plug-in runs inside this process, whose working directory
    // is not the scratch folder.
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Renders `frames` frames at times t0, t0 + step, ... through one new
    // instance set up by `setUp`.
    template <class SetUpFn>
    std::vector<std::vector<std::uint32_t>> run(int w, int h, SetUpFn setUp, int frames = 1, double t0 = 0.0,
                                                double step = 1.0 / 25) {
        const Plugin& p = Plugin::get();
        f0r_instance_t inst = p.construct(static_cast<unsigned>(w), static_cast<unsigned>(h));
        // An ASSERT can't be used in a function that returns a value, so this is an EXPECT.
        EXPECT_NE(inst, nullptr);
        setUp(inst);
        const std::vector<std::uint32_t> in = testFrame(w, h);
        std::vector<std::vector<std::uint32_t>> out;
        for (int k = 0; k < frames; ++k) {
            // Each frame gets a zeroed buffer of its own, so a frame the plug-in failed to write
            // would not pass for the input or for the frame before.
            out.emplace_back(in.size());
            // The time is worked out from k and not added up, so rounding errors don't build up
            // over the frames.
            p.update(inst, t0 + k * step, in.data(), out.back().data());
        }
        p.destruct(inst);
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(PluginTest, ParametersAreNamedForMeltAndStartAtTheSliderDefaults) {
    const Plugin& p = Plugin::get();
    f0r_plugin_info_t info{};
    p.pluginInfo(&info);
    EXPECT_STREQ(info.name, "brasswick");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    f0r_instance_t inst = p.construct(8, 8);
    std::set<std::string> names;
    // Names melt takes as they stand: a lower-case letter, then letters, digits and '_'.
    auto plain = [](const std::string& n) {
        if (n.empty() || n[0] < 'a' || n[0] > 'z') return false;
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    };
    int sliders = 0;
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t pi{};
        p.paramInfo(&pi, i);
        ASSERT_NE(pi.name, nullptr);
        EXPECT_TRUE(plain(pi.name)) << pi.name;
        // insert reports false for a name already in the set, which is how duplicates are caught.
        EXPECT_TRUE(names.insert(pi.name).second) << pi.name;
        ASSERT_NE(pi.explanation, nullptr);
        if (pi.type == F0R_PARAM_STRING) {
            char* value = nullptr;
            // A string comes back as a char pointer written through the address given. Its text is
            // left unchecked; it just may not be null.
            p.getValue(inst, &value, i);
            ASSERT_NE(value, nullptr);
            continue;
        }
        ASSERT_EQ(pi.type, F0R_PARAM_DOUBLE) << pi.name;
        // -1 lies outside the 0-to-1 scale, so a getter that writes nothing can't pass as a
        // default.
        double x = -1.0;
        p.getValue(inst, &x, i);
        const int s = sliderIndex(pi.name);
        // A number that is not a slider has to be lut_amount, whose default comes from Params and
        // not from the slider table.
        if (s < 0) {
            EXPECT_STREQ(pi.name, "lut_amount");
            EXPECT_DOUBLE_EQ(x, Params{}.lutAmt);
            continue;
        }
        ++sliders;
        const Slider& row = kSliders[s];
        // Turns the 0-to-1 number back into the slider's units. The tolerance leaves room for
        // rounding on the way there and back.
        EXPECT_NEAR(row.min + x * (row.max - row.min), row.def, 1e-6) << pi.name;
    }
    // Keeps the test from passing when the loop met no sliders; mix, exposure and grain alone make
    // three.
    EXPECT_GE(sliders, 3);
    for (const char* required : {"look", "look_file", "lut_file", "lut_position", "lut_amount", "mix", "exposure", "grain"})
        EXPECT_TRUE(names.count(required)) << required;
    p.destruct(inst);
}

// The Kdenlive description names every parameter once, by the name melt
// takes, and shows each number in its real range: Kdenlive shows
// value * factor + offset of the 0-to-1 number it sends.
TEST_F(PluginTest, KdenliveDescriptionMatchesTheParameters) {
    std::ifstream in(BWK_KDENLIVE_XML);
    ASSERT_TRUE(in) << BWK_KDENLIVE_XML;
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    EXPECT_NE(xml.find("tag=\"frei0r.brasswick\""), std::string::npos);
    EXPECT_EQ(xml.find("threads"), std::string::npos) << "the description must not ask MLT for slices";
    auto attr = [](const std::string& tag, const std::string& name) {
        const std::string key = " " + name + "=\"";
        const auto at = tag.find(key);
        if (at == std::string::npos) return std::string("<none>");
        const auto from = at + key.size();
        return tag.substr(from, tag.find('"', from) - from);
    };
    const Plugin& p = Plugin::get();
    f0r_plugin_info_t info{};
    p.pluginInfo(&info);
    std::set<std::string> described;
    // A plain text scan: each tag runs to the next '>', so attribute values must not contain one.
    // The space after "parameter" keeps longer tag names out.
    for (auto at = xml.find("<parameter "); at != std::string::npos; at = xml.find("<parameter ", at + 1)) {
        const std::string tag = xml.substr(at, xml.find('>', at) - at + 1);
        const std::string name = attr(tag, "name"), type = attr(tag, "type");
        EXPECT_TRUE(described.insert(name).second) << name;
        const int index = p.indexOf(name);
        ASSERT_GE(index, 0) << name << " is no parameter of the plug-in";
        f0r_param_info_t pi{};
        p.paramInfo(&pi, index);
        if (pi.type == F0R_PARAM_STRING) {
            // Strings have no range or factor, so the checks further down are for numbers alone.
            EXPECT_TRUE(type == "list" || type == "url") << name << ": " << type;
            continue;
        }
        EXPECT_EQ(type, "animated") << name;
        const double def = std::stod(attr(tag, "default")), min = std::stod(attr(tag, "min")),
                     max = std::stod(attr(tag, "max")), factor = std::stod(attr(tag, "factor")),
                     offset = std::stod(attr(tag, "offset"));
        const int s = sliderIndex(name.c_str());
        // lut_amount has no row in the slider table, so its range is taken as 0 to 1.
        const double wantMin = s >= 0 ? kSliders[s].min : 0.0, wantMax = s >= 0 ? kSliders[s].max : 1.0,
                     wantDef = s >= 0 ? kSliders[s].def : Params{}.lutAmt;
        EXPECT_NEAR(min, wantMin, 1e-6) << name;
        EXPECT_NEAR(max, wantMax, 1e-6) << name;
        EXPECT_NEAR(offset, wantMin, 1e-6) << name;
        // At 0 Kdenlive shows the offset and at 1 offset + factor, so these must be the two ends
        // of the range. For -3 to 3 that means offset -3 and factor 6, and a sent 0.5 shows as 0.
        EXPECT_NEAR(offset + factor, wantMax, 1e-6) << name;
        EXPECT_NEAR(offset + def * factor, wantDef, 1e-6) << name;
        double fromPlugin = -1.0;
        // Nothing has been set on this new instance, so the value read from it is the plug-in's
        // own default.
        f0r_instance_t inst = p.construct(4, 4);
        p.getValue(inst, &fromPlugin, index);
        p.destruct(inst);
        EXPECT_NEAR(def, fromPlugin, 1e-6) << name;
    }
    // Each described name is unique and known to the plug-in by now, so equal counts mean that no
    // parameter was left out.
    EXPECT_EQ(static_cast<int>(described.size()), info.num_params);
    for (int k = 0; k < kBwkPresetCount; ++k) {
        std::string value = kBwkPresets[k].name;
        // The description is searched for look names with underscores, so "Night halation" has to
        // appear as Night_halation.
        std::replace(value.begin(), value.end(), ' ', '_');
        EXPECT_NE(xml.find(value), std::string::npos) << value;
    }
}

TEST_F(PluginTest, AnySizeDownToOnePixelRenders) {
    std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 1}, {1, 3}, {3, 5}, {17, 2}, {322, 242}};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    sizes.emplace_back(1921, 1081);  // half a minute in a sanitizer build
#endif
    for (const auto& [w, h] : sizes) {
        const auto out = run(w, h, [](f0r_instance_t i) { Plugin::get().setString(i, "look", "Pushed tungsten"); });
        const std::vector<std::uint32_t> in = testFrame(w, h);
        // run feeds the plug-in this same picture, so any difference shows that the look was
        // applied and the frame not just copied.
        EXPECT_GT(maxDifference(in.data(), out[0].data(), in.size() * 4), 0) << w << "x" << h;
    }
}

TEST_F(PluginTest, GrainMovesWithTimeAndAnUnusableTimeStillMovesIt) {
    auto look = [](f0r_instance_t i) { Plugin::get().setString(i, "look", "Night halation"); };
    const auto a = run(64, 48, look, 2, 1.0, 0.1);
    // Fatal, because the rest of the test says nothing if the grain doesn't move.
    ASSERT_GT(maxDifference(a[0].data(), a[1].data(), a[0].size() * 4), 0) << "grain is still";
    // The same time again is the same frame.
    const auto again = run(64, 48, look, 1, 1.0);
    // The second run uses a new instance, so equal frames show that the grain follows from the
    // time and not from earlier calls.
    EXPECT_EQ(again[0], a[0]);
    // Times that are not usable: each call is a frame on from the last one.
    const Plugin& p = Plugin::get();
    f0r_instance_t inst = p.construct(64, 48);
    look(inst);
    const std::vector<std::uint32_t> in = testFrame(64, 48);
    std::vector<std::vector<std::uint32_t>> out;
    // Not a number, far below zero, infinite and far too large. One instance takes all four,
    // because each such call has to move on from the one before it.
    for (double t : {std::nan(""), -3.7e20, std::numeric_limits<double>::infinity(), 1e300}) {
        out.emplace_back(in.size());
        p.update(inst, t, in.data(), out.back().data());
    }
    p.destruct(inst);
    for (std::size_t k = 1; k < out.size(); ++k)
        EXPECT_GT(maxDifference(out[k - 1].data(), out[k].data(), in.size() * 4), 0) << "frame " << k;
    // Differing frames are not enough: the first one must also differ from the input, so an
    // unusable time doesn't switch the look off.
    EXPECT_GT(maxDifference(in.data(), out[0].data(), in.size() * 4), 0);
}

TEST_F(PluginTest, UpdateTwoTakesSecondsLikeUpdate) {
    const Plugin& p = Plugin::get();
    const std::vector<std::uint32_t> in = testFrame(40, 30);
    std::vector<std::uint32_t> a(in.size()), b(in.size());
    // Two instances, so neither call can be influenced by state the other left.
    f0r_instance_t one = p.construct(40, 30), two = p.construct(40, 30);
    p.setString(one, "look", "Night halation");
    p.setString(two, "look", "Night halation");
    // No libavfilter in this process: f0r_update's time is seconds too.
    p.update(one, 2.5, in.data(), a.data());
    // The null pointers are the second and third input frames, which frei0r has for mixers and a
    // filter doesn't use.
    p.update2(two, 2.5, in.data(), nullptr, nullptr, b.data());
    EXPECT_EQ(a, b);
    p.destruct(one);
    p.destruct(two);
}

TEST_F(PluginTest, ASliderAtItsDefaultKeepsTheLooksValueAndAnyOtherReplacesIt) {
    const SliderRange exposure = rangeOfSlider("exposure");
    auto look = [](f0r_instance_t i) { Plugin::get().setString(i, "look", "Night halation"); };
    const auto plain = run(48, 32, look);
    const auto atDefault = run(48, 32, [&](f0r_instance_t i) {
        look(i);
        // Sets the default explicitly, which has to give the same picture as not touching the
        // slider at all.
        Plugin::get().setNumber(i, "exposure", exposure.toUnit(exposure.def));
    });
    EXPECT_EQ(plain[0], atDefault[0]);
    const auto brighter = run(48, 32, [&](f0r_instance_t i) {
        look(i);
        Plugin::get().setNumber(i, "exposure", exposure.toUnit(1.0));
    });
    // More than 8 code values asks for a plain change in brightness, well beyond rounding.
    EXPECT_GT(maxDifference(plain[0].data(), brighter[0].data(), plain[0].size() * 4), 8);
    // A look document of the same look renders the same; look_file wins over look.
    const std::string doc = file("night.json", kBwkPresets[3].doc);
    const auto fromDoc = run(48, 32, [&](f0r_instance_t i) {
        // A different look is set first, so if look_file were ignored the result would be Clean's
        // picture and the comparison would fail.
        Plugin::get().setString(i, "look", "Clean");
        Plugin::get().setString(i, "look_file", doc);
    });
    EXPECT_EQ(plain[0], fromDoc[0]);
}

TEST_F(PluginTest, OneInstanceCalledFromSeveralThreadsWithSlicesRendersEachSliceWhole) {
    // MLT's threads=N: one instance made for a slice, called from N threads at once.
    const Plugin& p = Plugin::get();
    constexpr int kW = 96, kH = 24, kThreads = 4;
    f0r_instance_t inst = p.construct(kW, kH);
    p.setString(inst, "look", "Squashed print");
    std::vector<std::vector<std::uint32_t>> ins, outs;
    for (int k = 0; k < kThreads; ++k) {
        ins.push_back(testFrame(kW, kH));
        // Gives each thread its own picture, so that mixed-up slices show. For k = 2 the mask is
        // 0x020406; it stays within the lower 24 bits, so alpha is untouched.
        for (auto& px : ins.back()) px ^= static_cast<std::uint32_t>(k * 0x010203);
        outs.emplace_back(ins.back().size());
    }
    std::vector<std::thread> threads;
    // Both vectors are complete before the first thread starts and aren't resized afterwards, and
    // each thread writes to its own outs[k], so the test itself needs no lock.
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] { p.update(inst, 0.5, ins[k].data(), outs[k].data()); });
    for (auto& t : threads) t.join();
    for (int k = 0; k < kThreads; ++k) {
        std::vector<std::uint32_t> alone(ins[k].size());
        // The reference comes from the same instance at the same time, after all threads have
        // ended, so the calls differ in nothing but running alone.
        p.update(inst, 0.5, ins[k].data(), alone.data());
        EXPECT_EQ(alone, outs[k]) << "slice " << k;
    }
    p.destruct(inst);
}

TEST_F(PluginTest, InstancesAtOnceGiveTheFramesOfOneAtATime) {
    auto setUp = [](f0r_instance_t i) {
        Plugin::get().setString(i, "look", "Pushed tungsten");
        Plugin::get().setNumber(i, "grain", 0.6);
    };
    // Rendered before the threads start, so it is a true one-at-a-time reference. Three frames
    // also show whether an instance's count of frames or times is disturbed by its neighbours.
    const auto one = run(80, 60, setUp, 3);
    constexpr int kInstances = 4;
    // Sized in advance, so each thread assigns to its own element and the outer vector never
    // moves.
    std::vector<std::vector<std::vector<std::uint32_t>>> got(kInstances);
    std::vector<std::thread> threads;
    for (int k = 0; k < kInstances; ++k) threads.emplace_back([&, k] { got[k] = run(80, 60, setUp, 3); });
    for (auto& t : threads) t.join();
    for (int k = 0; k < kInstances; ++k) EXPECT_EQ(got[k], one) << "instance " << k;
}

// One bad setting and the message it must give. The cases with a file name have their text written
// to the scratch folder, and the plug-in gets that file's path.
struct BadCase {
    const char* param;
    std::string value;     // a file's text when `file` is set, else the value itself
    const char* file;      // file name to write `value` into, or nullptr
    const char* expected;  // in the one line
};

TEST_F(PluginTest, BadInputPassesTheFrameThroughWithOneLine) {
    std::string big = "LUT_3D_SIZE 257\n";
    const BadCase cases[] = {
        {"look_file", "/nonexistent/look.json", nullptr, "look document /nonexistent/look.json: No such file"},
        {"look_file", "{\"params\": [1, 2", "broken.json", "broken.json is not a look document: "},
        {"look_file", "[1, 2]", "array.json", "is not a look document: Not a JSON object"},
        {"look_file", "{\"look\": 1}", "noparams.json", "is not a look document: it has no \"params\""},
        {"look", "Daylight", nullptr, "unknown look \"Daylight\""},
        {"look", "/nonexistent/night.json", nullptr, "look document /nonexistent/night.json: No such file"},
        {"lut_file", big, "big.cube", "big.cube: Couldn't read that LUT: "},
        {"lut_file", "garbage\n", "garbage.cube", "garbage.cube: Couldn't read that LUT: "},
        {"lut_file", "/nonexistent/x.cube", nullptr, "LUT /nonexistent/x.cube: No such file"},
        {"lut_position", "sideways", nullptr, "lut_position \"sideways\" is not auto, off, before or after"},
    };
    const std::vector<std::uint32_t> in = testFrame(33, 21);
    for (const BadCase& c : cases) {
        const std::string value = c.file ? file(c.file, c.value) : c.value;
        // Starts before the instance exists and ends after it is gone, so messages from setting,
        // rendering and destroying are all caught.
        StderrCapture err;
        const auto out = run(33, 21, [&](f0r_instance_t i) {
            // A look that changes the picture is set first. If the plug-in merely ignored the bad
            // value, this look would render and the comparison with the input would fail.
            Plugin::get().setString(i, "look", "Night halation");
            Plugin::get().setString(i, c.param, value);
        }, 3);
        // Ends the capture before the checks, so the real stderr is back by the time a failure is
        // reported.
        const std::string text = err.text();
        for (const auto& frame : out) EXPECT_EQ(frame, in) << c.param << "=" << value;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // Three frames were rendered, so a message repeated for each frame would be counted here
        // as three lines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // rfind with position 0 can match at the very start and nowhere else, so this tests that
        // the text begins with the prefix.
        EXPECT_EQ(text.rfind("brasswick.so: ", 0), 0u) << text;
    }
}

TEST_F(PluginTest, AGoodValueAfterABadOneRendersAgain) {
    const auto good = run(30, 20, [](f0r_instance_t i) { Plugin::get().setString(i, "look", "Clean"); });
    StderrCapture err;
    const Plugin& p = Plugin::get();
    // Driven by hand and not through run, because the parameter has to change between two frames
    // of the same instance.
    f0r_instance_t inst = p.construct(30, 20);
    const std::vector<std::uint32_t> in = testFrame(30, 20);
    std::vector<std::uint32_t> out(in.size());
    p.setString(inst, "look", "no such look");
    p.update(inst, 0.0, in.data(), out.data());
    EXPECT_EQ(out, in);
    // Shows that an error doesn't stick to the instance. The lower-case name must also give the
    // same frame as "Clean" above.
    p.setString(inst, "look", "clean");
    p.update(inst, 0.0, in.data(), out.data());
    EXPECT_EQ(out, good[0]);
    p.destruct(inst);
    EXPECT_NE(err.text().find("unknown look"), std::string::npos);
}

}  // namespace
}  // namespace bwk::frei0r::test
