// The Vulkan device of a build without the Vulkan headers or glslangValidator:
// there is none, and listing or making one says why. (The members below are
// never reached: no device is ever made.)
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

VulkanDevice::VulkanDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
VulkanDevice::~VulkanDevice() = default;
bool VulkanDevice::supports32BitFloatFiltering() const { return false; }
std::shared_ptr<CommandQueue> VulkanDevice::newCommandQueue() { return nullptr; }
std::shared_ptr<Library> VulkanDevice::newLibraryWithSource(const std::string&, const CompileOptions&,
                                                            std::shared_ptr<Error>* error) {
    if (error) *error = std::make_shared<Error>(Error{kAbsent});
    return nullptr;
}
std::shared_ptr<ComputePipelineState> VulkanDevice::newComputePipelineStateWithFunction(
    const std::shared_ptr<Function>&, std::shared_ptr<Error>* error) {
    if (error) *error = std::make_shared<Error>(Error{kAbsent});
    return nullptr;
}
std::shared_ptr<Texture> VulkanDevice::newTextureWithDescriptor(const TextureDescriptor&) { return nullptr; }
int VulkanDevice::maxTextureSize2D() const { return 0; }
int VulkanDevice::maxTextureSize3D() const { return 0; }
const VulkanDeviceInfo& VulkanDevice::info() const {
    static const VulkanDeviceInfo none;
    return none;
}
std::vector<std::string> VulkanDevice::validationMessages() const { return {}; }
VulkanTimings VulkanDevice::lastTimings() const { return {}; }

}  // namespace bwk::mtl
