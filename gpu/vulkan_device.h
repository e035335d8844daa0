// The Vulkan device: the operations of our thin Metal layer on a Vulkan
// compute queue, for the GPUs of Linux machines (and Mesa's lavapipe, which
// runs the same interface on the CPU). The kernels are the GLSL twins of the
// kernel source, compiled to SPIR-V when this program was built. The loader
// (libvulkan.so.1) is opened at run time, so a machine without it still runs
// and is told so.
//
// Textures of shared storage keep a host-visible copy: replaceRegion writes
// it and the next command buffer uploads it first; a command buffer that
// writes such a texture copies it back at its end, where getBytes finds it
// once the buffer has completed. Every transfer of a frame is thus part of its
// one command buffer, and any failure is that command buffer's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gpu/metal.h"

namespace bwk::mtl {

struct VulkanOptions {
    // False: only a real GPU (discrete, integrated or virtual); true: a CPU
    // driver such as lavapipe as well, when nothing better is there.
    bool anyDevice = false;
    // Runs with the Khronos validation layer and records its every message
    // (validationMessages); creation fails when the layer is missing.
    bool validation = false;
    // The loader's file name (tests name a missing one).
    std::string loader = "libvulkan.so.1";
};

struct VulkanDeviceInfo {
    std::string name;
    std::string type;     // discrete, integrated, virtual, cpu or other
    bool realGpu = false;  // discrete, integrated or virtual
    std::string apiVersion;
    bool usable = false;  // has a compute queue and the texture formats the renderer needs
};

// The devices the loader finds, or false with the reason.
bool listVulkanDevices(std::vector<VulkanDeviceInfo>& devices, std::string& message, const VulkanOptions& options = {});

// GPU time of the last completed command buffer, in milliseconds: the
// uploads of shared textures, the passes and the copies back (all 0 when the
// device has no timestamps).
struct VulkanTimings {
    double upload = 0.0, passes = 0.0, download = 0.0;
};

// The Device operations (metal.h) on a Vulkan device, and what it tells
// besides.
class VulkanDevice : public Device {
public:
    // None, with the reason in message, when no device fits.
    static std::shared_ptr<VulkanDevice> create(const VulkanOptions& options, std::string& message);

    virtual const VulkanDeviceInfo& info() const = 0;
    // The validation layer's messages so far (with VulkanOptions::validation).
    virtual std::vector<std::string> validationMessages() const = 0;
    virtual VulkanTimings lastTimings() const = 0;
};

// Whether this build has the Vulkan device (the SPIR-V kernels and headers).
bool vulkanBuilt();

}  // namespace bwk::mtl
