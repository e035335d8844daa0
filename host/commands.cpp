// The supervised controls. "Preset" and "Paste from bench" turn a look
// document into control values; "Load .cube..." parses a chosen file and
// keeps its table in "LUT data", so the project renders without the file.
#include "host/commands.h"

#include <cstring>
#include <string>

#include "engine/cube.h"
#include "engine/look.h"
#include "engine/looks.h"
#include "host/layout.h"
#include "host/lut_record.h"
#include "host/handles.h"
#include "host/suite.h"
#include "platform/desktop.h"

namespace bwk {
namespace {

constexpr const char* kNoLookOnClipboard =
    "The clipboard doesn't hold a look. In the bench, click Copy settings, then try again.";

// The "Preset" popup's first choice, "Choose a look...", which is no look.
constexpr A_long kChooseALook = 1;

void flagChanged(PF_ParamDef* p) { p->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE; }

bool contains(const std::string& text, const char* bytes) { return text.find(bytes) != std::string::npos; }

PF_ParamDef* control(PF_ParamDef* params[], std::int32_t stableId) { return params[indexOf(stableId)]; }

// A handle of the effect's own, disposed when the scope ends.
class Scratch {
public:
    Scratch(const PF_HandleSuite2& hs, std::size_t n) : hs_(hs), h_(hs.host_new_handle(n)) {}
    ~Scratch() {
        if (h_) hs_.host_dispose_handle(h_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    PF_Handle get() const { return h_; }

private:
    const PF_HandleSuite2& hs_;
    PF_Handle h_;
};

// Stores lut under `name` in the value handle of "LUT data", made to fit.
// The record is written into a scratch handle before the value's handle is
// touched, so a host out of memory leaves the stored LUT as it was.
PF_Err storeLut(const PF_HandleSuite2& hs, PF_ParamDef* data, const Lut& lut, const std::string& name) {
    PF_Handle value = data->u.arb_d.value;
    if (!value) return PF_Err_OUT_OF_MEMORY;
    const std::size_t bytes = lutRecordBytes(lut);

    const Scratch record(hs, bytes);
    if (!record.get()) return PF_Err_OUT_OF_MEMORY;
    {
        const Locked l(hs, record.get());
        if (!l.get()) return PF_Err_OUT_OF_MEMORY;
        writeLutRecord(l.get(), lut, name.c_str());
    }
    if (hs.host_resize_handle(bytes, &value) != PF_Err_NONE || !value) return PF_Err_OUT_OF_MEMORY;
    {
        const Locked to(hs, value), from(hs, record.get());
        if (!to.get() || !from.get()) return PF_Err_OUT_OF_MEMORY;
        std::memcpy(to.get(), from.get(), bytes);
    }
    data->u.arb_d.value = value;
    flagChanged(data);
    return PF_Err_NONE;
}

PF_Err pasteFromBench(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
    const std::string text = bwkClipboardText();
    if (applyLook(text, params)) return PF_Err_NONE;
    // No text may mean no way to read the clipboard at all: say what is missing.
    const std::string missing = text.empty() ? bwkClipboardMissing() : std::string();
    message(in_data, out_data, missing.empty() ? std::string(kNoLookOnClipboard) : missing);
    return PF_Err_NONE;
}

PF_Err loadCube(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
    std::string path;
    if (!bwkChooseCube(path)) {
        // Cancelled: nothing to say, unless there was no chooser to cancel.
        if (const std::string missing = bwkChooserMissing(); !missing.empty()) message(in_data, out_data, missing);
        return PF_Err_NONE;
    }
    std::string text;
    if (!bwkReadFile(path, text)) {
        message(in_data, out_data, "Couldn't open " + path);
        return PF_Err_NONE;
    }
    Lut lut;
    std::string err;
    if (!parseCube(text, lut, &err)) {
        message(in_data, out_data, "Couldn't read that LUT: " + err + ".");
        return PF_Err_NONE;
    }
    // The project stores at most kLutMaxSize points a side; a larger table
    // would be kept but never render.
    if (lut.size > kLutMaxSize) {
        message(in_data, out_data,
                "Couldn't read that LUT: It has " + std::to_string(lut.size) + " points a side; a project holds up to " +
                    std::to_string(kLutMaxSize) + ".");
        return PF_Err_NONE;
    }
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const HandleSuite hs = handleSuite(in_data, out_data);
    if (const PF_Err e = storeLut(*hs, control(params, id::lutData), lut, name)) return e;

    PF_ParamDef* position = control(params, id::lutPosition);
    if (position->u.pd.value == lutPopupValue(kLutOff)) {
        position->u.pd.value = lutPopupValue(kLutAfter);
        flagChanged(position);
    }
    message(in_data, out_data,
            "Loaded " + name + " (" + std::to_string(lut.size) + "-point). It's saved in the project now.");
    return PF_Err_NONE;
}

PF_Err choosePreset(PF_ParamDef* params[]) {
    PF_ParamDef* preset = control(params, id::preset);
    const A_long v = preset->u.pd.value;
    if (v >= 2 && v < 2 + kBwkPresetCount) applyLook(kBwkPresets[v - 2].doc, params);
    preset->u.pd.value = kChooseALook;
    flagChanged(preset);
    return PF_Err_NONE;
}

}  // namespace

void message(const PF_InData* in_data, PF_OutData* out_data, const std::string& msg) {
    showMessage(in_data, out_data, msg.c_str());
}

bool applyLook(const std::string& json, PF_ParamDef* params[]) {
    Params r;
    if (json.size() < 8 || !contains(json, "\"params\"")) return false;
    std::string err;
    if (!paramsFromJson(json, r, &err)) return false;
    const bool lutControls = contains(json, "\"lut\"") && r.lutPos != kLutOff;

    const std::vector<Def>& defs = layout();
    for (std::size_t k = 0; k < defs.size(); ++k) {
        const Def& d = defs[k];
        PF_ParamDef* p = params[k + 1];
        switch (d.kind) {
        case Kind::slider:
            p->u.fs_d.value = static_cast<PF_FpLong>(r.*kFields[d.sliderIndex]);
            break;
        case Kind::checkbox:
            if (d.id == id::grainOnly || d.id == id::useGpu) continue;
            p->u.bd.value = r.on[d.section] ? 1 : 0;
            break;
        case Kind::chainSlot:
            p->u.pd.value = slotChoice(r.order[d.slot]);
            break;
        case Kind::lutPosition:
            if (!lutControls) continue;
            p->u.pd.value = lutPopupValue(r.lutPos);
            break;
        case Kind::lutAmount:
            if (!lutControls) continue;
            p->u.fs_d.value = static_cast<PF_FpLong>(r.lutAmt);
            break;
        default:
            continue;
        }
        flagChanged(p);
    }
    return true;
}

PF_Err userChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra) {
    if (!extra || !params) return PF_Err_NONE;
    const PF_ParamIndex changed = extra->param_index;
    if (changed == indexOf(id::benchLook)) return pasteFromBench(in_data, out_data, params);
    if (changed == indexOf(id::lutFile)) return loadCube(in_data, out_data, params);
    if (changed == indexOf(id::preset)) return choosePreset(params);
    return PF_Err_NONE;
}

}  // namespace bwk
