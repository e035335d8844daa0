// Registration and the command dispatch: the effect's one entry point, and
// the one place where a failure becomes a result code.
#include "host/effect.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <new>

#include "host/commands.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "host/render_command.h"
#include "host/suite.h"
#include "gpu/metal_render.h"

namespace bwk {
namespace {

constexpr int kMajor = 1, kMinor = 1, kPatch = 1, kStage = 0, kBuild = 1;  // 1.1.1, development, build 1

constexpr const char* kAbout =
    "BRASSWICK v%d.%d.%d\rFilm emulation that squashes tone and color together like a compressor.";

// What a command handler receives.
struct Call {
    PF_InData* in;
    PF_OutData* out;
    PF_ParamDef** params;
    PF_LayerDef* output;
    void* extra;
};

PF_Err about(const Call& c) {
    c.in->utils->ansi.sprintf(c.out->return_msg, kAbout, kMajor, kMinor, kPatch);
    return PF_Err_NONE;
}

PF_Err globalSetup(const Call& c) {
    c.out->my_version = PF_VERSION(kMajor, kMinor, kPatch, kStage, kBuild);
    c.out->out_flags = PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_NON_PARAM_VARY;
    c.out->out_flags2 = 0;
    if (static_cast<A_u_long>(c.in->appl_id) == PF_APPL_ID_PREMIERE) {
        // Premiere: offer 32-bit float first, then 8-bit. Its answers are not needed.
        const PixelFormatSuite pf(c.in, c.out, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
        pf->ClearSupportedPixelFormats(c.in->effect_ref);
        pf->AddSupportedPixelFormat(c.in->effect_ref, PrPixelFormat_BGRA_4444_32f);
        pf->AddSupportedPixelFormat(c.in->effect_ref, PrPixelFormat_BGRA_4444_8u);
    }
    return PF_Err_NONE;
}

PF_Err paramsSetup(const Call& c) { return ParamsSetup(c.in, c.out); }

PF_Err renderFrame(const Call& c) { return renderCommand(c.in, c.out, c.params, c.output); }

PF_Err userChanged(const Call& c) {
    return userChangedParam(c.in, c.out, c.params, static_cast<const PF_UserChangedParamExtra*>(c.extra));
}

PF_Err arbitrary(const Call& c) {
    if (!c.extra) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    return lutDataCallback(c.in, c.out, static_cast<PF_ArbParamsExtra*>(c.extra));
}

struct Command {
    PF_Cmd cmd;
    PF_Err (*run)(const Call&);
};
constexpr Command kCommands[] = {
    {PF_Cmd_ABOUT, about},
    {PF_Cmd_GLOBAL_SETUP, globalSetup},
    {PF_Cmd_PARAMS_SETUP, paramsSetup},
    {PF_Cmd_RENDER, renderFrame},
    {PF_Cmd_USER_CHANGED_PARAM, userChanged},
    {PF_Cmd_ARBITRARY_CALLBACK, arbitrary},
};

}  // namespace

void showMessage(const PF_InData* in_data, PF_OutData* out_data, const char* msg) {
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
    // Cut to what the slot holds before the host's formatter sees it; the
    // text is an argument, never the format.
    char text[PF_MAX_EFFECT_MSG_LEN + 1];
    const std::size_t n = strnlen(msg, PF_MAX_EFFECT_MSG_LEN);
    std::memcpy(text, msg, n);
    text[n] = '\0';
    if (in_data && in_data->utils && in_data->utils->ansi.sprintf)
        in_data->utils->ansi.sprintf(out_data->return_msg, "%s", text);
    else
        std::memcpy(out_data->return_msg, text, n + 1);
}

}  // namespace bwk

extern "C" PF_Err PluginDataEntryFunction2(PF_PluginDataPtr context, PF_PluginDataCB2 callback, SPBasicSuite*,
                                           const char*, const char*) {
    const auto text = [](const char* s) { return reinterpret_cast<const A_u_char*>(s); };
    return callback(context, text("BRASSWICK"), text("BRWK Brasswick"), text("Film Emulation"), text("EffectMain"),
                    static_cast<A_long>(PF_FOURCC('e', 'F', 'K', 'T')), 13, 29, 8,
                    text("https://brasswick.example/support"));
}

extern "C" PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* extra) {
    using namespace bwk;
    for (const Command& c : kCommands) {
        if (c.cmd != cmd) continue;
        try {
            return c.run(Call{in_data, out_data, params, output, extra});
        } catch (const Abandon& a) {
            return a.code;
        } catch (...) {
            return PF_Err_INTERNAL_STRUCT_DAMAGED;
        }
    }
    return PF_Err_NONE;  // a command the effect does not handle: nothing read or written
}

// A host that loads this module chooses the software GPU device through this
// before its first GPU frame (brasswick's --gpu software).
extern "C" void bwkUseSoftwareGpu(void) { bwk::gpuUseSoftwareDevice(); }

namespace {
// text into buf of size bytes, cut to fit and always terminated.
void copyOut(const std::string& text, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}
}  // namespace

// A host's choice of GPU device ("auto", "vulkan" or "software"), before its
// first GPU frame. A device asked for by name ("vulkan", "software") is made
// at once: 0, with the reason in message, when it can't be.
extern "C" int bwkChooseGpu(const char* name, char* message, std::size_t size) {
    try {
        const std::string n = name != nullptr ? name : "";
        if (!bwk::gpuChooseDevice(n)) {
            copyOut("no GPU device named " + n, message, size);
            return 0;
        }
        if (n == "auto") return 1;
        std::string why;
        if (bwk::gpuReady(&why)) return 1;
        copyOut(why, message, size);
    } catch (const std::exception& e) {
        copyOut(e.what(), message, size);
    } catch (...) {
        copyOut("the GPU device could not be made", message, size);
    }
    return 0;
}

// GPU frames that failed so far (the software renderer took them), with the
// last one's message.
extern "C" long bwkGpuFailures(char* message, std::size_t size) {
    try {
        std::string last;
        const long n = bwk::gpuFrameFailures(&last);
        copyOut(last, message, size);
        return n;
    } catch (...) {
        return -1;
    }
}

// The GPU devices the effect can use, one a line; 0 with the reason in text
// when it can't list them.
extern "C" int bwkListGpus(char* text, std::size_t size) {
    try {
        std::string list;
        const bool ok = bwk::gpuDeviceList(list);
        copyOut(list, text, size);
        return ok ? 1 : 0;
    } catch (...) {
        copyOut("the GPU devices could not be listed", text, size);
        return 0;
    }
}
