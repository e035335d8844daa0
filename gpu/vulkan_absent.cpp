// The Vulkan device of a build without the Vulkan headers or glslangValidator:
// there is none, and listing or making one says why.
#include "gpu/vulkan_device.h"

namespace bwk::mtl {

namespace {
const char* const kAbsent = "This build has no Vulkan device";
}  // namespace

bool vulkanBuilt() { return false; }

bool listVulkanDevices(std::vector<VulkanDeviceInfo>& devices, std::string& message, const VulkanOptions&) {
    devices.clear();
    message = kAbsent;
    return false;
}

std::shared_ptr<VulkanDevice> VulkanDevice::create(const VulkanOptions&, std::string& message) {
    message = kAbsent;
    return nullptr;
}

}  // namespace bwk::mtl
