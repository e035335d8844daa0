// PF_Cmd_RENDER: host controls to a look, host pixels to a float frame and
// back, and the choice of renderer.
#pragma once

#include "engine/look.h"
#include "host/pf.h"
#include "host/pixel_layout.h"

namespace bwk {

// The look the controls describe (params[k + 1] is layout entry k), and
// whether "Use GPU (Metal)" is ticked.
Params paramsFromControls(PF_ParamDef* const params[], bool& useGpu);

// The chain rule: six popup choices (each clamped to 1..6) to a permutation
// of the six movable sections. A repeated choice keeps its first slot; the
// sections nobody chose follow in their natural order.
void chainOrder(const PF_ParamValue choice[kSlotCount], Section order[kSlotCount]);

// Renders one frame.
PF_Err renderCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

}  // namespace bwk
