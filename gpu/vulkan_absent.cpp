// The Vulkan device of a build without the Vulkan headers or glslangValidator:
// there is none, and listing says why.
#include "gpu/vulkan_device.h"

namespace bwk::mtl {

bool vulkanBuilt() { return false; }

bool listVulkanDevices(std::vector<VulkanDeviceInfo>& devices, std::string& message, const VulkanOptions&) {
    devices.clear();
    message = "This build has no Vulkan device";
    return false;
}

std::shared_ptr<VulkanDevice> VulkanDevice::create(const VulkanOptions&, std::string& message) {
    message = "This build has no Vulkan device";
    return nullptr;
}

}  // namespace bwk::mtl
