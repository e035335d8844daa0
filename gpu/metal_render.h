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

// The device the process-wide GPU state is made on, at its first use: a
// real GPU through Vulkan when there is one (the default), any Vulkan device
// including a CPU driver such as lavapipe ("vulkan", asked for by name), or
// the software device. Returns false for another name.
bool gpuChooseDevice(const std::string& name);

// Makes the process-wide GPU state now; false, with its message, when it
// could not be made.
bool gpuReady(std::string* err);

// GPU frames that failed so far in this process (renderMetal returned false
// after the state was made), and the message of the last one.
long gpuFrameFailures(std::string* lastMessage);

// "NAME (TYPE, Vulkan X.Y.Z)" for every Vulkan device the loader finds, a
// CPU driver marked as used only when asked for by name; false with the
// reason when there is no loader.
bool gpuDeviceList(std::string& text);

}  // namespace bwk
