// The commands of the supervised controls: "Preset", "Paste from bench" and
// "Load .cube...".
#pragma once

#include "host/pf.h"

namespace bwk {

// PF_Cmd_USER_CHANGED_PARAM: extra->param_index is the host index of the
// control the user changed.
PF_Err userChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra);

}  // namespace bwk
