// The commands of the supervised controls: "Preset", "Paste from bench" and
// "Load .cube...".
#pragma once

#include <string>

#include "host/pf.h"

namespace bwk {

// PF_Cmd_USER_CHANGED_PARAM: extra->param_index is the host index of the
// control the user changed.
PF_Err userChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra);

// Writes the look document `json` into the controls, on top of the default
// look: every slider, "On" box and chain slot it does not set goes back to
// its default; "LUT position" and "LUT amount" only when it places a LUT.
// Each value written is flagged as changed. False, with nothing written,
// for text that holds no "params" or is no JSON object.
bool applyLook(const std::string& json, PF_ParamDef* params[]);

// Shows msg to the user (cut to 255 bytes), success messages included.
void message(const PF_InData* in_data, PF_OutData* out_data, const std::string& msg);

}  // namespace bwk
