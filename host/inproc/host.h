// A host for the effect inside this process: it registers the effect, keeps
// its parameters, provides the suites, the formatter, handles and pixel
// worlds, and sends every command through EffectMain, as After Effects or
// Premiere Pro would. The effect is reached only through its two entry
// points, given as function pointers, so the same host drives the effect
// linked into a program and a module opened at run time.
//
// Not thread-safe: one Host is driven from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pf.h"
#include "host/pixel_layout.h"

namespace bwk::inproc {

// Which application the host plays.
enum class App { afterEffects, premiere };

// The pixel layout of a world: the effect's own list, named at this edge.
using Layout = PixelLayout;
App appOf(Layout layout);
const char* layoutName(Layout layout);  // "ae8", "ae16", "pr8", "prfloat"
std::optional<Layout> layoutNamed(std::string_view name);

// A picture as the host's caller sees it: RGBA floats, top row first.
struct Frame {
    int w = 0;
    int h = 0;
    std::vector<float> rgba;  // w * h * 4

    float* at(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
    const float* at(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
};
Frame makeFrame(int w, int h, float r = 0, float g = 0, float b = 0, float a = 1);

// A world of host pixels: rows top first, each rowbytes long (padding allowed).
struct World {
    Layout layout = Layout::ae8;
    int width = 0;
    int height = 0;
    std::int32_t rowbytes = 0;
    std::vector<unsigned char> bytes;  // height * rowbytes

    unsigned char* row(int y) { return bytes.data() + static_cast<std::size_t>(y) * rowbytes; }
    const unsigned char* row(int y) const { return bytes.data() + static_cast<std::size_t>(y) * rowbytes; }
};
int bytesPerPixel(Layout layout);
// A zero-filled world; padBytes extra bytes end every row.
World makeWorld(Layout layout, int w, int h, int padBytes = 0);
// The host's own conversions between floats and a world's pixels (integer
// layouts: clamped to 0..1, scaled, rounded half away from zero).
void frameToWorld(const Frame& f, World& world);
Frame worldToFrame(const World& world);
// The same conversions for one row of w pixels (RGBA floats on one side).
void rowToWorld(const float* rgba, int w, Layout layout, unsigned char* row);
void rowFromWorld(const unsigned char* row, int w, Layout layout, float* rgba);

// A frame time as the host gives it: value / scale seconds.
struct HostTime {
    A_long value = 0;
    A_u_long scale = 1;

    // Frame index at a rate of rateNum / rateDen frames per second.
    static HostTime frame(A_long index, A_u_long rateNum, A_u_long rateDen = 1);
    // Seconds, in microseconds.
    static HostTime seconds(double s);
    double toSeconds() const { return scale == 0 ? 0.0 : static_cast<double>(value) / scale; }
};

// What the effect passed when it registered.
struct Registration {
    int calls = 0;
    std::string name, matchName, category, entryPoint;
    A_long kind = 0, apiMajor = 0, apiMinor = 0, reserved = 0;
    std::string supportUrl;
};

class Host {
public:
    Host(PluginDataEntryFunction2Ptr entry, PF_EffectMainPtr main, App app = App::afterEffects);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    App app() const { return app_; }
    void setApp(App app) { app_ = app; }

    // ---- registration and the set-up commands
    PF_Err registerEffect(Registration& out);
    PF_Err about();
    PF_Err globalSetup();
    PF_Err paramsSetup();  // also gives every stored-data parameter its value
    // Global set-up then parameter set-up; throws std::runtime_error with the
    // effect's message when either fails.
    void setUp();

    // ---- any command. A fresh zeroed PF_OutData unless out is given, in which
    // case the caller's (possibly pre-filled) one is used as it is.
    PF_Err send(PF_Cmd cmd, void* extra = nullptr, PF_LayerDef* output = nullptr, PF_OutData* out = nullptr);
    const PF_OutData& lastOut() const { return lastOut_; }
    // Whether commands get a PF_OutData at all (a host may pass none to the
    // stored-data callbacks).
    void passOutData(bool pass) { passOut_ = pass; }
    // The message slot after the last command.
    std::string message() const;
    bool messageShown() const { return (lastOut_.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0; }
    // Calls of the host's formatter whose text did not fit the 256-byte slot.
    int overlongMessages() const { return overlong_; }

    // ---- suites
    void setSuiteMissing(const std::string& name, bool missing = true);
    int acquired(const std::string& name) const;
    int released(const std::string& name) const;
    // Formats the effect declared through the pixel-format suite, in order.
    const std::vector<PrPixelFormat>& supportedFormats() const { return formats_; }
    // Overrides what GetPixelFormat answers for the output: a format, or
    // nothing written at all when the optional holds no value.
    void overridePixelFormat(std::optional<PrPixelFormat> format) { formatOverride_ = format; overrideFormat_ = true; }
    void clearPixelFormatOverride() { overrideFormat_ = false; }
    // Makes the next add_param calls from position `position` on (0 = first
    // registered parameter) fail with err.
    void refuseParams(int position, PF_Err err) { refuseFrom_ = position; refuseErr_ = err; }

    // ---- parameters. Index 0 is the input layer.
    int paramCount() const { return static_cast<int>(defs_.size()); }
    const PF_ParamDef& param(int index) const;
    PF_ParamDef& param(int index);
    A_long paramId(int index) const;
    int indexOfId(A_long id) const;                    // -1 when absent
    int indexOfName(std::string_view name) const;      // first match, -1 when absent
    int indexOfName(std::string_view group, std::string_view name) const;  // inside a group
    // Value of a slider, checkbox, popup or button; throws std::invalid_argument for other kinds.
    double value(int index) const;
    void setValue(int index, double v);
    // A popup's current choice text, and setting it by text (false when no such choice).
    std::string choice(int index) const;
    bool setChoice(int index, std::string_view text);
    // Every parameter back to its registered default.
    void resetToDefaults();
    // Sends PF_Cmd_USER_CHANGED_PARAM for this index and keeps every value
    // the effect flagged as changed.
    PF_Err userChanged(int index);
    const std::vector<int>& lastChanged() const { return changed_; }

    // ---- stored-data parameters, through the effect's callbacks
    PF_Err arbitrary(PF_ArbParamsExtra& extra, int index = -1);
    PF_ArbitraryH arbValue(int index) const { return param(index).u.arb_d.value; }
    std::vector<unsigned char> flatten(int index);
    PF_Err unflatten(int index, const void* bytes, std::size_t n);  // replaces the value
    PF_Err compare(PF_ArbitraryH a, PF_ArbitraryH b, PF_ArbCompareResult& result);
    std::string print(int index);
    PF_Err scan(int index, std::string_view text);

    // ---- handles
    PF_Handle newHandle(std::size_t n);
    void disposeHandle(PF_Handle h);
    std::vector<unsigned char> handleBytes(PF_Handle h) const;
    std::size_t liveHandles() const { return live_.size(); }
    void failAllocations(bool fail) { failAlloc_ = fail; }

    // ---- rendering
    // Sends PF_Cmd_RENDER with `in` as the input layer and `out` as the
    // output world. Both worlds must have a layout of this host's App.
    // extent: the part of `out` wanted (in_data->extent_hint); empty, all.
    PF_Err render(const World& in, World& out, HostTime t, PF_LRect extent = {});
    // Converts `in` into a world of `layout`, renders into a world of the same
    // size (or outW x outH), and converts that world back into `out`.
    PF_Err render(const Frame& in, Frame& out, HostTime t, Layout layout, int outW = -1, int outH = -1);

    // The C callbacks reach the host that is sending a command.
    struct Callbacks;

private:
    void adoptChanges(const std::vector<PF_ParamDef>& sent);
    void assignDefaults();

    PluginDataEntryFunction2Ptr entry_;
    PF_EffectMainPtr main_;
    App app_;

    std::vector<PF_ParamDef> defs_;      // index 0: the input layer
    std::vector<PF_ParamDef> defaults_;  // as registered
    std::vector<A_long> ids_;
    std::map<int, std::string> names_;   // choice and button texts, owned here
    std::vector<int> changed_;

    PF_OutData lastOut_{};
    bool passOut_ = true;
    int overlong_ = 0;
    std::map<std::string, int> acquired_, released_;
    std::map<std::string, bool> missing_;
    std::vector<PrPixelFormat> formats_;
    bool overrideFormat_ = false;
    std::optional<PrPixelFormat> formatOverride_;
    std::map<const PF_LayerDef*, PrPixelFormat> worldFormats_;
    int refuseFrom_ = -1;
    PF_Err refuseErr_ = 0;
    int added_ = 0;

    HostTime time_;
    PF_LRect extent_{};
    std::map<PF_Handle, std::size_t> live_;
    bool failAlloc_ = false;
};

}  // namespace bwk::inproc
