#include "host/commands.h"

namespace bwk {

PF_Err userChangedParam(PF_InData*, PF_OutData*, PF_ParamDef*[], const PF_UserChangedParamExtra*) {
    return PF_Err_NONE;
}

}  // namespace bwk
