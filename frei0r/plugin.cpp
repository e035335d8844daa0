// brasswick.so, the frei0r filter: the effect inside ffmpeg, MLT (melt,
// Kdenlive, Shotcut) and GStreamer. Every entry point is a firewall: no
// exception leaves it, and a bad argument does nothing.
#include <cstdint>
#include <new>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/instance.h"
#include "frei0r/params.h"

using bwk::frei0r::Instance;
using bwk::frei0r::kParams;
using bwk::frei0r::kParamCount;
using bwk::frei0r::ParamKind;

namespace {

int frei0rType(ParamKind k) { return bwk::frei0r::isString(k) ? F0R_PARAM_STRING : F0R_PARAM_DOUBLE; }

// The largest frame an instance takes: a width and height whose product fits
// the renderer's frames.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

void update(f0r_instance_t instance, double time, bwk::frei0r::TimeUnit unit, const uint32_t* in, uint32_t* out) {
    if (instance == nullptr) return;
    try {
        static_cast<Instance*>(instance)->update(time, unit, in, out);
    } catch (...) {
        // Instance::update reports and passes the frame through itself.
    }
}

}  // namespace

extern "C" {

#define BWK_F0R_EXPORT __attribute__((visibility("default")))

BWK_F0R_EXPORT int f0r_init() { return 1; }

BWK_F0R_EXPORT void f0r_deinit() {}

BWK_F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = "brasswick";
    info->author = "BRASSWICK";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 0;
    info->num_params = kParamCount;
    info->explanation = bwk::frei0r::pluginExplanation();
}

BWK_F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (info == nullptr || param_index < 0 || param_index >= kParamCount) return;
    try {
        info->name = kParams[param_index].name;
        info->type = frei0rType(kParams[param_index].kind);
        info->explanation = bwk::frei0r::explanationOf(param_index);
    } catch (...) {
        info->explanation = nullptr;
    }
}

BWK_F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (static_cast<std::uint64_t>(width) * height > kMaxPixels) return nullptr;
    try {
        return new Instance(width, height);
    } catch (...) {
        return nullptr;
    }
}

BWK_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

BWK_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    try {
        static_cast<Instance*>(instance)->set(param_index, param);
    } catch (...) {
    }
}

BWK_F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    try {
        static_cast<Instance*>(instance)->get(param_index, param);
    } catch (...) {
    }
}

BWK_F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    update(instance, time, bwk::frei0r::processTimeUnit(), inframe, outframe);
}

// GStreamer calls this one when a filter exports it; its time is in seconds.
BWK_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                const uint32_t* /*inframe2*/, const uint32_t* /*inframe3*/, uint32_t* outframe) {
    update(instance, time, bwk::frei0r::TimeUnit::seconds, inframe1, outframe);
}

}  // extern "C"
