// The GPU renderer: the same chain as compute kernels.
#pragma once

#include <string>

#include "engine/image.h"
#include "engine/look.h"

namespace bwk {

// Renders one frame on the GPU. Returns false, with a message in *err when
// err is given, when it could not; out is then untouched.
bool renderMetal(const Image& src, Image& out, const Params& params, const Lut* lut, double time,
                 std::string* err);

// Makes the software Metal device (the kernels run on the CPU) the system
// default device. Off Apple there is no other; without this call every GPU
// render fails with "No Metal device". Call it before the first GPU render:
// the device is chosen once per process.
void gpuUseSoftwareDevice();

}  // namespace bwk
