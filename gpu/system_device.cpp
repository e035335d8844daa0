// Which device is the system default. On Apple this is where
// MTLCreateSystemDefaultDevice would be reached; elsewhere the choice is a
// GPU through Vulkan (a real one unless a Vulkan device was asked for by
// name), or the software device chosen for this process.
#include <atomic>

#include "gpu/metal.h"
#include "gpu/soft_device.h"
#include "gpu/vulkan_device.h"

namespace bwk::mtl {
namespace {
std::atomic<DeviceChoice> choice{DeviceChoice::automatic};
std::atomic<int> deviceRequests{0};
}  // namespace

void chooseSystemDevice(DeviceChoice c) { choice = c; }
void useSoftwareDeviceAsDefault() { chooseSystemDevice(DeviceChoice::software); }

std::shared_ptr<Device> createSystemDefaultDevice(std::string* problem) {
    ++deviceRequests;
    const DeviceChoice c = choice;
    if (c == DeviceChoice::software) return sharedSoftwareDevice();
    if (!vulkanBuilt()) {
        if (problem && c == DeviceChoice::vulkan) *problem = "This build has no Vulkan device";
        return nullptr;
    }
    VulkanOptions options;
    options.anyDevice = c == DeviceChoice::vulkan;
    std::string why;
    std::shared_ptr<Device> device = VulkanDevice::create(options, why);
    // Automatically, no GPU is no problem: the software renderer runs.
    if (!device && problem && c == DeviceChoice::vulkan) *problem = why;
    return device;
}

int systemDeviceRequests() { return deviceRequests; }

}  // namespace bwk::mtl
