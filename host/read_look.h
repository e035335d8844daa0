// For a host that loads the effect module and wants the look its controls
// hold (to show it, copy it as a document or bake it into a LUT): the render
// command's own reading of the controls and of the stored LUT, exported by
// name so that the host needs no copy of the effect linked into it.
#pragma once

#include <cstddef>

#include "engine/image.h"
#include "engine/look.h"
#include "host/effect.h"
#include "host/pf.h"

extern "C" {

// Reads `params` (as EffectMain receives them: params[0] is the input layer,
// params[k + 1] layout entry k) into *look exactly as a render does, and,
// when the look places a LUT, the stored record of lutBytes bytes at
// lutRecord into *lut; an empty or damaged record, or no LUT placed, leaves
// *lut empty. Returns PF_Err_NONE, or a result code when it fails (out of
// memory), with *look and *lut untouched.
BWK_EFFECT_EXPORT PF_Err bwkReadLook(PF_ParamDef* const params[], const void* lutRecord, std::size_t lutBytes,
                                     bwk::Params* look, bwk::Lut* lut);

// The type to look the function up with dlsym.
typedef PF_Err (*BwkReadLookFn)(PF_ParamDef* const params[], const void* lutRecord, std::size_t lutBytes,
                                bwk::Params* look, bwk::Lut* lut);
}
