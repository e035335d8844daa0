/*
 * Plays the host's side of the effect interface inside one process: it keeps the parameters,
 * handles and suite counts, and calls the effect's two entry functions directly. After
 * registration, commands go through Host::send, which makes this host current for the thread,
 * hands out copies of the parameters and keeps the answer for message(). Callbacks that are given
 * no host find it through that thread-local pointer or a handle's owner; the others get it back
 * from effect_ref. Pictures go from a float RGBA Frame into a World of one of four pixel layouts,
 * through the render command and back. Parameter set-up must succeed before parameter values are
 * used, because until then only the input layer at index 0 exists.
 */
#include "host/inproc/host.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bwk::inproc {
namespace {

// After Effects' application id.
constexpr A_long kAfterEffects = static_cast<A_long>(PF_FOURCC('F', 'X', 'T', 'C'));

// A handle is the address of a block's data pointer, so *h is the data.
struct Block {
    // Must stay the first member: a handle is this block's address reinterpreted, so *h reads
    // whatever comes first here.
    void* data;
    // The size asked for, which can be 0 although one byte is then allocated.
    std::size_t size;
    // Locks minus unlocks; it is a count only, and neither resizing nor disposing consults it.
    int locks;
    // Lets resize and dispose reach the right host without relying on tCurrent.
    Host* owner;
};
Block* blockOf(PF_Handle h) { return reinterpret_cast<Block*>(h); }

// One per thread, so a suite callback made from a thread that is not inside a command finds null
// here and gets a failure or a null handle.
thread_local Host* tCurrent = nullptr;

// Sets the host that the C callbacks serve for the length of a command.
class Current {
public:
    // The previous host is kept because commands nest: adoptChanges runs inside send and may send
    // a dispose command of its own, after which the outer command still needs its host.
    explicit Current(Host* h) : prev_(tCurrent) { tCurrent = h; }
    ~Current() { tCurrent = prev_; }

private:
    Host* prev_;
};

// The comparisons are arranged so that NaN fails the first one and becomes 0, which keeps the
// integer conversion in toInt defined.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
// Rounds to nearest, halves upwards: 0.5 at full 255 is 127.5, plus 0.5 is 128; 1.0 gives 255.5,
// cut to 255, so full scale is never exceeded.
unsigned toInt(float v, float full) { return static_cast<unsigned>(static_cast<double>(clamp01(v) * full) + 0.5); }

// Byte offsets of R, G, B, A inside a pixel, in channel units.
struct Order {
    int r, g, b, a;
};
// After Effects pixels are stored A, R, G, B and Premiere pixels B, G, R, A, so red is channel 1
// in the first and channel 2 in the second.
Order orderOf(Layout l) { return (l == Layout::ae8 || l == Layout::ae16) ? Order{1, 2, 3, 0} : Order{2, 1, 0, 3}; }

// The After Effects layouts fall into the 8-bit answer as well, but acquireSuite hands the suite
// that reports it only to a Premiere host.
PrPixelFormat formatOf(Layout l) {
    return l == Layout::prFloat ? PrPixelFormat_BGRA_4444_32f : PrPixelFormat_BGRA_4444_8u;
}

// Borrows the world's bytes without copying them, so the world must outlive the layer. The const
// is dropped because one layer type describes both input and output.
PF_LayerDef layerOf(const World& w) {
    PF_LayerDef d;
    std::memset(&d, 0, sizeof d);
    d.world_flags = w.layout == Layout::ae16 ? PF_WorldFlag_DEEP : 0;
    d.data = const_cast<unsigned char*>(w.bytes.data());
    d.rowbytes = w.rowbytes;
    d.width = w.width;
    d.height = w.height;
    return d;
}

}  // namespace

// ------------------------------------------------------------ C callbacks

struct Host::Callbacks {
    static A_long sprintf(A_char* buffer, const A_char* format, ...) {
        // The slot the effect writes into holds 256 bytes: never write more,
        // and count the texts that did not fit.
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text wanted, not what it stored: a 300-byte text
        // is cut to fit the slot, returns 300 and is counted once.
        if (n > PF_MAX_EFFECT_MSG_LEN && tCurrent) ++tCurrent->overlong_;
        return n;
    }

    // The effect_ref that send filled in comes back as ref, which is how the host is found. Only
    // appending is supported, so index has to be -1.
    static PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
        Host* h = reinterpret_cast<Host*>(ref);
        if (!h || !def || index != -1) return PF_Err_INTERNAL_STRUCT_DAMAGED;
        // A negative refuseFrom_ turns refusal off. With 2, two parameters are accepted and the
        // third is refused; a refused one is not counted, so later calls are refused too.
        if (h->refuseFrom_ >= 0 && h->added_ >= h->refuseFrom_) return h->refuseErr_;
        ++h->added_;
        PF_ParamDef copy = *def;
        // The index the new parameter will get. The input layer already holds slot 0, so the first
        // one added lands at 1.
        const int at = static_cast<int>(h->defs_.size());
        // Keep our own copies of the texts the definition points at.
        const char* text = nullptr;
        if (copy.param_type == PF_Param_POPUP) text = copy.u.pd.u.namesptr;
        if (copy.param_type == PF_Param_BUTTON) text = copy.u.button_d.u.namesptr;
        if (copy.param_type == PF_Param_CHECKBOX) text = copy.u.bd.u.nameptr;
        if (text) {
            // Text and pointer both move to the host's storage, so the definition does not depend
            // on the effect keeping its string after this call.
            h->names_[at] = text;
            const char* own = h->names_[at].c_str();
            if (copy.param_type == PF_Param_POPUP) copy.u.pd.u.namesptr = own;
            if (copy.param_type == PF_Param_BUTTON) copy.u.button_d.u.namesptr = own;
            if (copy.param_type == PF_Param_CHECKBOX) copy.u.bd.u.nameptr = own;
        }
        // ids_ and defs_ grow together; paramId and indexOfId rely on both using the same index.
        h->ids_.push_back(copy.uu.id);
        h->defs_.push_back(copy);
        return PF_Err_NONE;
    }

    // Returns 0 for success and nonzero for refusal. Name and version must both match, and the
    // pixel format suite exists only for Premiere, so an effect asking for it in After Effects is
    // refused.
    static SPErr acquireSuite(const char* name, A_long version, const void** suite) {
        static const PF_HandleSuite2 handles = {newHandle, lock, unlock, dispose, size, resize};
        static const PF_PixelFormatSuite1 formats = {clearFormats, addFormat, getFormat};
        Host* h = tCurrent;
        if (!h || !name || !suite) return 1;
        *suite = nullptr;
        const std::string n = name;
        if (h->missing_[n]) return 1;
        if (n == kPFHandleSuite && version == kPFHandleSuiteVersion2) {
            *suite = &handles;
        } else if (n == kPFPixelFormatSuite && version == kPFPixelFormatSuiteVersion1 && h->app_ == App::premiere) {
            *suite = &formats;
        } else {
            return 1;
        }
        // Only successful requests are counted, so the totals can be set against the releases to
        // check that each suite was given back.
        ++h->acquired_[n];
        return 0;
    }

    // Counts each named release, whether or not that suite was acquired before, so an excess shows
    // up in the totals.
    static SPErr releaseSuite(const char* name, A_long) {
        if (tCurrent && name) ++tCurrent->released_[name];
        return 0;
    }

    // The suite call carries no host, so the block belongs to whichever host is running a command
    // on this thread.
    static PF_Handle newHandle(A_HandleSize n) {
        Host* h = tCurrent;
        return h ? h->newHandle(n) : nullptr;
    }
    // The pointer returned holds until the next resize, which may move the data. Locking does not
    // prevent that move.
    static void* lock(PF_Handle handle) {
        if (!handle) return nullptr;
        ++blockOf(handle)->locks;
        return *handle;
    }
    static void unlock(PF_Handle handle) {
        if (handle) --blockOf(handle)->locks;
    }
    static void dispose(PF_Handle handle) {
        if (handle) blockOf(handle)->owner->disposeHandle(handle);
    }
    static A_HandleSize size(PF_Handle handle) { return handle ? blockOf(handle)->size : 0; }
    // The handle keeps its value while its data may move, so copies of the handle stay good but
    // pointers from an earlier lock do not. On failure the old data and size remain as they were.
    static PF_Err resize(A_HandleSize n, PF_Handle* handle) {
        if (!handle || !*handle) return PF_Err_INTERNAL_STRUCT_DAMAGED;
        Block* b = blockOf(*handle);
        if (b->owner->failAlloc_) return PF_Err_OUT_OF_MEMORY;
        // Zero is raised to one byte because realloc with size 0 may free the block and return
        // null, which would then be taken for lack of memory.
        void* p = std::realloc(b->data, n ? n : 1);
        if (!p) return PF_Err_OUT_OF_MEMORY;
        // Clears only the added bytes, as a new handle would have them: growing from 4 to 10
        // zeroes bytes 4 to 9. It needs the old size, so b->size is updated afterwards.
        if (n > b->size) std::memset(static_cast<char*>(p) + b->size, 0, n - b->size);
        b->data = p;
        b->size = n;
        b->owner->live_[*handle] = n;
        return PF_Err_NONE;
    }

    static PF_Err clearFormats(PF_ProgPtr ref) {
        if (Host* h = reinterpret_cast<Host*>(ref)) h->formats_.clear();
        return PF_Err_NONE;
    }
    static PF_Err addFormat(PF_ProgPtr ref, PrPixelFormat f) {
        if (Host* h = reinterpret_cast<Host*>(ref)) h->formats_.push_back(f);
        return PF_Err_NONE;
    }
    static PF_Err getFormat(PF_EffectWorld* world, PrPixelFormat* f) {
        Host* h = tCurrent;
        if (!h || !f) return PF_Err_INTERNAL_STRUCT_DAMAGED;
        // With the override on but no format set, the call succeeds and leaves *f untouched, so
        // the caller sees whatever it had put there.
        if (h->overrideFormat_) {
            if (h->formatOverride_) *f = *h->formatOverride_;
            return PF_Err_NONE;
        }
        // Worlds are known by address. render enters only the output layer it passes to the
        // effect, so asking about the input layer or a copy of the output fails.
        const auto it = h->worldFormats_.find(world);
        if (it == h->worldFormats_.end()) return PF_Err_INTERNAL_STRUCT_DAMAGED;
        *f = it->second;
        return PF_Err_NONE;
    }

    // Receives what the effect says about itself; context is the Registration that registerEffect
    // passed in. Null texts become empty strings, and calls tells whether the effect registered
    // more than once.
    static PF_Err registration(PF_PluginDataPtr context, const A_u_char* name, const A_u_char* match,
                               const A_u_char* category, const A_u_char* entry, A_long kind, A_long major,
                               A_long minor, A_long reserved, const A_u_char* url) {
        auto* r = static_cast<Registration*>(context);
        const auto s = [](const A_u_char* t) { return t ? std::string(reinterpret_cast<const char*>(t)) : std::string(); };
        ++r->calls;
        r->name = s(name);
        r->matchName = s(match);
        r->category = s(category);
        r->entryPoint = s(entry);
        r->kind = kind;
        r->apiMajor = major;
        r->apiMinor = minor;
        r->reserved = reserved;
        r->supportUrl = s(url);
        return PF_Err_NONE;
    }
};

// ------------------------------------------------------------- free helpers

App appOf(Layout l) { return (l == Layout::ae8 || l == Layout::ae16) ? App::afterEffects : App::premiere; }

const char* layoutName(Layout l) {
    switch (l) {
        case Layout::ae8: return "ae8";
        case Layout::ae16: return "ae16";
        case Layout::pr8: return "pr8";
        case Layout::prFloat: return "prfloat";
    }
    return "";
}

// Goes through layoutName for each layout, so both directions share one set of names. The match is
// exact, case included.
std::optional<Layout> layoutNamed(std::string_view name) {
    for (Layout l : kPixelLayouts)
        if (name == layoutName(l)) return l;
    return std::nullopt;
}

Frame makeFrame(int w, int h, float r, float g, float b, float a) {
    Frame f;
    f.w = w;
    f.h = h;
    // Widened before multiplying, so the product for a large frame is not computed in int.
    f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        f.rgba[i] = r;
        f.rgba[i + 1] = g;
        f.rgba[i + 2] = b;
        f.rgba[i + 3] = a;
    }
    return f;
}

int bytesPerPixel(Layout l) {
    switch (l) {
        case Layout::ae8:
        case Layout::pr8: return 4;
        case Layout::ae16: return 8;
        case Layout::prFloat: return 16;
    }
    return 4;
}

// Padding is added to each row: 3 pixels of ae16 with 8 bytes of padding give 3 * 8 + 8 = 32 bytes
// a row. All bytes start at 0, alpha included.
World makeWorld(Layout layout, int w, int h, int padBytes) {
    World world;
    world.layout = layout;
    world.width = w;
    world.height = h;
    world.rowbytes = w * bytesPerPixel(layout) + padBytes;
    world.bytes.assign(static_cast<std::size_t>(world.rowbytes) * h, 0);
    return world;
}

// Channel c of the RGBA source goes to position at[c] of the layout. In ae16, red of pixel 1 is
// written at byte 1 * 8 + 1 * 2 = 10.
void rowToWorld(const float* rgba, int w, Layout layout, unsigned char* row) {
    const Order o = orderOf(layout);
    const int at[4] = {o.r, o.g, o.b, o.a};
    for (int x = 0; x < w; ++x) {
        const float* p = rgba + static_cast<std::size_t>(x) * 4;
        for (int c = 0; c < 4; ++c) {
            switch (layout) {
                case Layout::ae8:
                case Layout::pr8: row[x * 4 + at[c]] = static_cast<unsigned char>(toInt(p[c], 255.0f)); break;
                case Layout::ae16: {
                    // Full scale in 16 bits is 32768 here, not 65535, so 1.0 is stored as 32768
                    // and 0.5 as 16384.
                    const auto v = static_cast<std::uint16_t>(toInt(p[c], 32768.0f));
                    // Copied as bytes because a row need not start on an aligned address when the
                    // padding is odd.
                    std::memcpy(row + x * 8 + at[c] * 2, &v, 2);
                    break;
                }
                // Floats are copied bit for bit, with no clamping, so values below 0 or above 1
                // survive the trip.
                case Layout::prFloat: std::memcpy(row + x * 16 + at[c] * 4, &p[c], 4); break;
            }
        }
    }
}

// The inverse of rowToWorld, with the same full-scale values. Nothing is clamped, so a 16-bit
// value above 32768 comes back greater than 1.
void rowFromWorld(const unsigned char* row, int w, Layout layout, float* rgba) {
    const Order o = orderOf(layout);
    const int at[4] = {o.r, o.g, o.b, o.a};
    for (int x = 0; x < w; ++x) {
        float* p = rgba + static_cast<std::size_t>(x) * 4;
        for (int c = 0; c < 4; ++c) {
            switch (layout) {
                case Layout::ae8:
                case Layout::pr8: p[c] = row[x * 4 + at[c]] / 255.0f; break;
                case Layout::ae16: {
                    std::uint16_t v;
                    std::memcpy(&v, row + x * 8 + at[c] * 2, 2);
                    p[c] = v / 32768.0f;
                    break;
                }
                case Layout::prFloat: std::memcpy(&p[c], row + x * 16 + at[c] * 4, 4); break;
            }
        }
    }
}

// Copies only the overlap from the top left corner. Pixels of a larger world outside the frame,
// and the row padding, keep their bytes.
void frameToWorld(const Frame& f, World& world) {
    const int w = std::min(f.w, world.width), h = std::min(f.h, world.height);
    for (int y = 0; y < h; ++y) rowToWorld(f.at(0, y), w, world.layout, world.row(y));
}

Frame worldToFrame(const World& world) {
    Frame f = makeFrame(world.width, world.height);
    for (int y = 0; y < world.height; ++y) rowFromWorld(world.row(y), world.width, world.layout, f.at(0, y));
    return f;
}

// Exact for fractional rates, since the denominator goes into the value and the numerator becomes
// the scale: frame 10 at 30000/1001 is 10010 / 30000, about 0.334 s. The product is computed in 64
// bits but must fit A_long.
HostTime HostTime::frame(A_long index, A_u_long rateNum, A_u_long rateDen) {
    return HostTime{static_cast<A_long>(index * static_cast<std::int64_t>(rateDen)), rateNum};
}

// Counts in whole microseconds, rounded to the nearest: 1.5 s becomes 1500000 / 1000000.
HostTime HostTime::seconds(double s) { return HostTime{static_cast<A_long>(std::llround(s * 1e6)), 1000000u}; }

// -------------------------------------------------------------------- Host

Host::Host(PluginDataEntryFunction2Ptr entry, PF_EffectMainPtr main, App app) : entry_(entry), main_(main), app_(app) {
    PF_ParamDef layer;
    std::memset(&layer, 0, sizeof layer);
    layer.param_type = PF_Param_LAYER;
    defs_.push_back(layer);
    defaults_.push_back(layer);
    ids_.push_back(0);
}

// Frees whatever handles are still live. It does so directly because disposeHandle would erase
// from live_ during the loop.
Host::~Host() {
    for (const auto& [h, n] : live_) {
        std::free(*h);
        delete blockOf(h);
    }
}

PF_Err Host::registerEffect(Registration& out) {
    const Current c(this);
    SPBasicSuite basic{Callbacks::acquireSuite, Callbacks::releaseSuite};
    return entry_(&out, Callbacks::registration, &basic, app_ == App::premiere ? "Premiere Pro" : "After Effects", "");
}

// The structures built here live only for this call, so the effect must not keep pointers to them.
// An error code is returned as it is, and message() then holds any text that came with it.
PF_Err Host::send(PF_Cmd cmd, void* extra, PF_LayerDef* output, PF_OutData* out) {
    const Current c(this);
    PF_UtilCallbacks utils{};
    utils.ansi.sprintf = Callbacks::sprintf;
    SPBasicSuite basic{Callbacks::acquireSuite, Callbacks::releaseSuite};
    PF_InData in{};
    in.appl_id = app_ == App::premiere ? static_cast<A_long>(PF_APPL_ID_PREMIERE) : kAfterEffects;
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
    in.utils = &utils;
    in.inter.add_param = Callbacks::addParam;
    in.pica_basicP = &basic;
    in.current_time = time_.value;
    in.time_scale = time_.scale;
    in.extent_hint = extent_;

    // The effect gets copies of the parameters, as a host hands them out.
    std::vector<PF_ParamDef> sent = defs_;
    // Flags left over from set-up would look like changes, so they are cleared and adoptChanges
    // sees only what this command sets.
    if (cmd == PF_Cmd_USER_CHANGED_PARAM)
        for (PF_ParamDef& d : sent) d.uu.change_flags = 0;
    // The pointers refer to elements of sent, so sent must not grow from here on.
    std::vector<PF_ParamDef*> ptrs;
    for (PF_ParamDef& d : sent) ptrs.push_back(&d);

    PF_OutData fresh{};
    PF_OutData* o = out ? out : &fresh;
    // With passOut_ off the effect receives a null out_data, and the answer recorded below is
    // simply what *o held before the call.
    const PF_Err err = main_(cmd, &in, passOut_ ? o : nullptr, ptrs.data(), output, extra);
    // Runs whatever err says, so values the effect flagged before failing are taken over too.
    if (cmd == PF_Cmd_USER_CHANGED_PARAM) adoptChanges(sent);
    // Comes after adoptChanges because its dispose commands pass through send as well and would
    // leave their own answers in lastOut_.
    lastOut_ = *o;
    return err;
}

// The length is bounded by the slot, so a text without a terminator is not read past its end.
std::string Host::message() const {
    return std::string(lastOut_.return_msg, strnlen(lastOut_.return_msg, sizeof lastOut_.return_msg));
}

PF_Err Host::about() { return send(PF_Cmd_ABOUT); }
PF_Err Host::globalSetup() { return send(PF_Cmd_GLOBAL_SETUP); }

PF_Err Host::paramsSetup() {
    const PF_Err err = send(PF_Cmd_PARAMS_SETUP);
    // Only a complete set-up gets defaults; after a failure defs_ still holds the parameters
    // accepted so far.
    if (err == PF_Err_NONE) assignDefaults();
    return err;
}

void Host::setUp() {
    if (globalSetup() != PF_Err_NONE) throw std::runtime_error("global set-up failed: " + message());
    if (paramsSetup() != PF_Err_NONE) throw std::runtime_error("parameter set-up failed: " + message());
}

// Gives each arbitrary parameter that arrived without a value its own copy of the default, made by
// the effect. The value can then be replaced and disposed of while the default handle stays.
void Host::assignDefaults() {
    defaults_ = defs_;
    const PF_OutData setUpOut = lastOut_;  // what parameter set-up answered stays readable
    for (int i = 1; i < paramCount(); ++i) {
        PF_ParamDef& d = defs_[i];
        if (d.param_type != PF_Param_ARBITRARY_DATA || d.u.arb_d.value) continue;
        PF_ArbParamsExtra x{};
        x.which_function = PF_Arbitrary_COPY_FUNC;
        x.u.copy_func_params.src_arbH = d.u.arb_d.dephault;
        x.u.copy_func_params.dst_arbPH = &d.u.arb_d.value;
        arbitrary(x, i);
    }
    lastOut_ = setUpOut;
}

// Takes over only the parameters the effect flagged as changed; edits to unflagged copies are
// dropped with them. Index 0, the input layer, is skipped.
void Host::adoptChanges(const std::vector<PF_ParamDef>& sent) {
    changed_.clear();
    for (int i = 1; i < paramCount() && i < static_cast<int>(sent.size()); ++i) {
        if (!(sent[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE)) continue;
        changed_.push_back(i);
        PF_ParamDef& d = defs_[i];
        // The old handle is disposed of only when the effect put another in its place. If it
        // edited the data behind the same handle, disposing would destroy the new value.
        if (d.param_type == PF_Param_ARBITRARY_DATA && d.u.arb_d.value && d.u.arb_d.value != sent[i].u.arb_d.value) {
            PF_ArbParamsExtra x{};
            x.which_function = PF_Arbitrary_DISPOSE_FUNC;
            x.u.dispose_func_params.arbH = d.u.arb_d.value;
            // This re-enters send, but as an arbitrary command, so adoptChanges is not entered a
            // second time.
            arbitrary(x, i);
        }
        d.u = sent[i].u;
        // Texts stay the host's own.
        if (d.param_type == PF_Param_POPUP) d.u.pd.u.namesptr = defaults_[i].u.pd.u.namesptr;
        if (d.param_type == PF_Param_BUTTON) d.u.button_d.u.namesptr = defaults_[i].u.button_d.u.namesptr;
        if (d.param_type == PF_Param_CHECKBOX) d.u.bd.u.nameptr = defaults_[i].u.bd.u.nameptr;
    }
}

// Affects later requests only; a suite pointer the effect already holds keeps working.
void Host::setSuiteMissing(const std::string& name, bool missing) { missing_[name] = missing; }

int Host::acquired(const std::string& name) const {
    const auto it = acquired_.find(name);
    return it == acquired_.end() ? 0 : it->second;
}

int Host::released(const std::string& name) const {
    const auto it = released_.find(name);
    return it == released_.end() ? 0 : it->second;
}

const PF_ParamDef& Host::param(int index) const {
    if (index < 0 || index >= paramCount()) throw std::out_of_range("no parameter " + std::to_string(index));
    return defs_[index];
}

PF_ParamDef& Host::param(int index) {
    if (index < 0 || index >= paramCount()) throw std::out_of_range("no parameter " + std::to_string(index));
    return defs_[index];
}

A_long Host::paramId(int index) const {
    // Called for its range check alone: a bad index throws before ids_ is read.
    param(index);
    return ids_[index];
}

// The search starts at 1, so the input layer's id 0 does not count as a match; -1 means no
// parameter has the id.
int Host::indexOfId(A_long id) const {
    for (int i = 1; i < paramCount(); ++i)
        if (ids_[i] == id) return i;
    return -1;
}

// The first match wins. Where groups repeat a name, the overload that takes a group tells them
// apart.
int Host::indexOfName(std::string_view name) const {
    for (int i = 1; i < paramCount(); ++i)
        if (name == defs_[i].name) return i;
    return -1;
}

// Searches the first group of that name, subgroups included. In A { x, B { y } }, the start of B
// raises depth to 1 and its end lowers it to 0; the end of A then arrives at depth 0 and gives -1.
// Group headings themselves are not returned.
int Host::indexOfName(std::string_view group, std::string_view name) const {
    int depth = 0;
    bool inside = false;
    for (int i = 1; i < paramCount(); ++i) {
        const PF_ParamDef& d = defs_[i];
        if (d.param_type == PF_Param_GROUP_START) {
            if (!inside && group == d.name) {
                inside = true;
                depth = 0;
            } else if (inside) {
                ++depth;
            }
            continue;
        }
        if (d.param_type == PF_Param_GROUP_END && inside) {
            if (depth == 0) return -1;
            --depth;
            continue;
        }
        if (inside && name == d.name) return i;
    }
    return -1;
}

double Host::value(int index) const {
    const PF_ParamDef& d = param(index);
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER: return d.u.fs_d.value;
        case PF_Param_CHECKBOX: return d.u.bd.value;
        case PF_Param_POPUP: return d.u.pd.value;
        case PF_Param_BUTTON: return d.u.button_d.value;
        default: throw std::invalid_argument(std::string("parameter \"") + d.name + "\" has no number value");
    }
}

// Stores the number without checking it against the slider's range or the number of choices.
// Checkboxes become 0 or 1; popups and buttons round to nearest, so 2.5 becomes 3.
void Host::setValue(int index, double v) {
    PF_ParamDef& d = param(index);
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER: d.u.fs_d.value = v; break;
        case PF_Param_CHECKBOX: d.u.bd.value = v != 0.0; break;
        case PF_Param_POPUP: d.u.pd.value = static_cast<PF_ParamValue>(std::lround(v)); break;
        case PF_Param_BUTTON: d.u.button_d.value = static_cast<PF_ParamValue>(std::lround(v)); break;
        default: throw std::invalid_argument(std::string("parameter \"") + d.name + "\" has no number value");
    }
}

namespace {
// Empty pieces are kept so that positions still match popup values: "a||b" gives "a", "" and "b".
// Null text gives one empty choice.
std::vector<std::string> splitChoices(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '|') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    out.push_back(cur);
    return out;
}
}  // namespace

// Popup values count from 1, so value 2 is c[1]. A value outside the list gives an empty string.
std::string Host::choice(int index) const {
    const PF_ParamDef& d = param(index);
    if (d.param_type != PF_Param_POPUP) throw std::invalid_argument(std::string("\"") + d.name + "\" is not a popup");
    const std::vector<std::string> c = splitChoices(d.u.pd.u.namesptr);
    const int k = d.u.pd.value;
    return k >= 1 && k <= static_cast<int>(c.size()) ? c[k - 1] : std::string();
}

// Needs the exact text and takes the first match, storing its position plus one. When nothing
// matches it returns false and the value stays.
bool Host::setChoice(int index, std::string_view text) {
    PF_ParamDef& d = param(index);
    if (d.param_type != PF_Param_POPUP) throw std::invalid_argument(std::string("\"") + d.name + "\" is not a popup");
    const std::vector<std::string> c = splitChoices(d.u.pd.u.namesptr);
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (c[k] != text) continue;
        d.u.pd.value = static_cast<PF_ParamValue>(k + 1);
        return true;
    }
    return false;
}

// Reads the default field of each definition, not the value it arrived with. Buttons and arbitrary
// data keep what they have.
void Host::resetToDefaults() {
    for (int i = 1; i < paramCount(); ++i) {
        PF_ParamDef& d = defs_[i];
        switch (d.param_type) {
            case PF_Param_FLOAT_SLIDER: d.u.fs_d.value = defaults_[i].u.fs_d.dephault; break;
            case PF_Param_CHECKBOX: d.u.bd.value = defaults_[i].u.bd.dephault; break;
            case PF_Param_POPUP: d.u.pd.value = defaults_[i].u.pd.dephault; break;
            default: break;
        }
    }
}

// A bad index throws before the effect is called. Changes the effect flags are already in this
// host's parameters when this returns.
PF_Err Host::userChanged(int index) {
    param(index);
    PF_UserChangedParamExtra x{index};
    return send(PF_Cmd_USER_CHANGED_PARAM, &x);
}

// Fills in the parameter's id so the effect knows which one is meant. An index that names no added
// parameter leaves extra.id as the caller set it.
PF_Err Host::arbitrary(PF_ArbParamsExtra& extra, int index) {
    if (index >= 1 && index < paramCount()) extra.id = static_cast<A_short>(ids_[index]);
    return send(PF_Cmd_ARBITRARY_CALLBACK, &extra);
}

// Asks the effect for the size first, then has it write into a buffer of exactly that many bytes.
// Either step failing throws.
std::vector<unsigned char> Host::flatten(int index) {
    const PF_ArbitraryH h = arbValue(index);
    A_u_long n = 0;
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
    x.u.flat_size_func_params.arbH = h;
    x.u.flat_size_func_params.flat_data_sizePLu = &n;
    if (arbitrary(x, index) != PF_Err_NONE) throw std::runtime_error("flat size failed");
    std::vector<unsigned char> bytes(n);
    PF_ArbParamsExtra f{};
    f.which_function = PF_Arbitrary_FLATTEN_FUNC;
    f.u.flatten_func_params.arbH = h;
    f.u.flatten_func_params.buf_sizeLu = n;
    f.u.flatten_func_params.flat_dataPV = bytes.data();
    if (arbitrary(f, index) != PF_Err_NONE) throw std::runtime_error("flatten failed");
    return bytes;
}

// The new value is made before the old one is disposed of, so data the effect rejects leaves the
// parameter as it was. Success without a handle changes nothing either.
PF_Err Host::unflatten(int index, const void* bytes, std::size_t n) {
    PF_ArbitraryH made = nullptr;
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
    x.u.unflatten_func_params.buf_sizeLu = static_cast<A_u_long>(n);
    x.u.unflatten_func_params.flat_dataPV = bytes;
    x.u.unflatten_func_params.arbPH = &made;
    const PF_Err err = arbitrary(x, index);
    if (err != PF_Err_NONE || !made) return err;
    if (PF_ArbitraryH old = param(index).u.arb_d.value) {
        PF_ArbParamsExtra d{};
        d.which_function = PF_Arbitrary_DISPOSE_FUNC;
        d.u.dispose_func_params.arbH = old;
        arbitrary(d, index);
    }
    param(index).u.arb_d.value = made;
    return PF_Err_NONE;
}

PF_Err Host::compare(PF_ArbitraryH a, PF_ArbitraryH b, PF_ArbCompareResult& result) {
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_COMPARE_FUNC;
    x.u.compare_func_params.a_arbH = a;
    x.u.compare_func_params.b_arbH = b;
    x.u.compare_func_params.compareP = &result;
    return arbitrary(x);
}

std::string Host::print(int index) {
    A_u_long n = 0;
    PF_ArbParamsExtra s{};
    s.which_function = PF_Arbitrary_PRINT_SIZE_FUNC;
    s.u.print_size_func_params.arbH = arbValue(index);
    s.u.print_size_func_params.print_sizePLu = &n;
    if (arbitrary(s, index) != PF_Err_NONE) throw std::runtime_error("print size failed");
    // One byte more than the effect is told about, all zero, so the text ends properly even if the
    // effect fills all n bytes.
    std::vector<char> buf(n + 1, '\0');
    PF_ArbParamsExtra p{};
    p.which_function = PF_Arbitrary_PRINT_FUNC;
    p.u.print_func_params.arbH = arbValue(index);
    p.u.print_func_params.print_sizeLu = n;
    p.u.print_func_params.print_bufferPC = buf.data();
    if (arbitrary(p, index) != PF_Err_NONE) throw std::runtime_error("print failed");
    return std::string(buf.data());
}

// Tries the effect's text reader without changing the parameter: a handle it makes is freed at
// once, even when it also reports an error.
PF_Err Host::scan(int index, std::string_view text) {
    // A string_view need not end in a terminator, so the effect is given a copy that does.
    const std::string t(text);
    PF_ArbitraryH made = nullptr;
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_SCAN_FUNC;
    x.u.scan_func_params.bufPC = t.c_str();
    x.u.scan_func_params.bytes_to_scanLu = static_cast<A_u_long>(t.size());
    x.u.scan_func_params.arbPH = &made;
    const PF_Err err = arbitrary(x, index);
    if (made) disposeHandle(made);
    return err;
}

// Returns zeroed data, or null when failAlloc_ imitates a host out of memory. Size 0 still
// allocates a byte, so the handle's data is never null.
PF_Handle Host::newHandle(std::size_t n) {
    if (failAlloc_) return nullptr;
    void* data = std::calloc(n ? n : 1, 1);
    if (!data) return nullptr;
    Block* b = new Block{data, n, 0, this};
    const PF_Handle h = reinterpret_cast<PF_Handle>(b);
    live_[h] = n;
    return h;
}

void Host::disposeHandle(PF_Handle h) {
    // Looked up before the memory is touched, so disposing of a handle that is no longer live
    // throws here instead of freeing it again.
    const auto it = live_.find(h);
    if (it == live_.end()) throw std::logic_error("disposing a handle this host does not hold");
    live_.erase(it);
    std::free(*h);
    delete blockOf(h);
}

// A copy of the contents, which stays valid after the handle is gone; null or unknown handles give
// an empty one.
std::vector<unsigned char> Host::handleBytes(PF_Handle h) const {
    if (!h || !live_.count(h)) return {};
    const Block* b = blockOf(h);
    const auto* p = static_cast<const unsigned char*>(b->data);
    return std::vector<unsigned char>(p, p + b->size);
}

// Both worlds must share one layout, and it must belong to this host's application; otherwise it
// throws before the effect runs.
PF_Err Host::render(const World& in, World& out, HostTime t, PF_LRect extent) {
    if (appOf(in.layout) != app_ || appOf(out.layout) != app_ || in.layout != out.layout)
        throw std::invalid_argument(std::string("a ") + layoutName(out.layout) + " world does not suit this host");
    PF_LayerDef inLayer = layerOf(in);
    PF_LayerDef outLayer = layerOf(out);
    outLayer.data = out.bytes.data();
    // The effect finds its input picture as parameter 0. It has to be set before send, which
    // copies defs_.
    defs_[0].u.ld = inLayer;
    worldFormats_.clear();
    // Keyed by the very pointer send passes as output, because getFormat looks worlds up by
    // address.
    worldFormats_[&outLayer] = formatOf(out.layout);
    time_ = t;
    extent_ = extent;
    const PF_Err err = send(PF_Cmd_RENDER, nullptr, &outLayer);
    time_ = HostTime{};
    extent_ = PF_LRect{};
    // The layer points into the caller's world, so it is cleared before that world can go away;
    // worldFormats_ is emptied because outLayer ends with this call.
    std::memset(&defs_[0].u, 0, sizeof defs_[0].u);
    worldFormats_.clear();
    return err;
}

// A negative output size means the input's size. out is replaced only on success, and only after
// in has been copied into a world, so both may be the same frame.
PF_Err Host::render(const Frame& in, Frame& out, HostTime t, Layout layout, int outW, int outH) {
    World win = makeWorld(layout, in.w, in.h);
    frameToWorld(in, win);
    World wout = makeWorld(layout, outW < 0 ? in.w : outW, outH < 0 ? in.h : outH);
    const PF_Err err = render(win, wout, t);
    if (err == PF_Err_NONE) out = worldToFrame(wout);
    return err;
}

}  // namespace bwk::inproc
