/*
 * Implements the Metal-layer device on Vulkan compute, loading the Vulkan library at run time.
 * create picks a physical device and fills an Impl, which the textures, pipelines and command
 * buffers then share. A library is accepted when its source agrees with the prebuilt SPIR-V
 * modules, whose bindings are read from the binary itself. Dispatches are merely recorded until
 * commit, which checks them and turns them into one Vulkan command buffer: uploads, passes, then
 * copies back to host memory. waitUntilCompleted waits on the fence, settles the status and frees
 * what the submission used.
 */
#include "gpu/vulkan_device.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "gpu/recording.h"
#include "gpu/soft_compile.h"
#include "gpu/spirv_kernels.h"

namespace bwk::mtl {

bool vulkanBuilt() { return true; }

namespace {

// The loader's entry points this device uses, by their own names.
#define BWK_VK_INSTANCE_FUNCTIONS(X)            \
    X(vkDestroyInstance)                        \
    X(vkEnumeratePhysicalDevices)               \
    X(vkGetPhysicalDeviceProperties)            \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceFormatProperties)      \
    X(vkGetPhysicalDeviceMemoryProperties)      \
    X(vkCreateDevice)                           \
    X(vkGetDeviceProcAddr)

// Each name here becomes a pointer member of Impl and is loaded in VulkanDevice::create from the
// same list. A new device-level call needs its name added here first.
#define BWK_VK_DEVICE_FUNCTIONS(X)   \
    X(vkDestroyDevice)               \
    X(vkGetDeviceQueue)              \
    X(vkDeviceWaitIdle)              \
    X(vkCreateImage)                 \
    X(vkDestroyImage)                \
    X(vkGetImageMemoryRequirements)  \
    X(vkAllocateMemory)              \
    X(vkFreeMemory)                  \
    X(vkBindImageMemory)             \
    X(vkCreateImageView)             \
    X(vkDestroyImageView)            \
    X(vkCreateBuffer)                \
    X(vkDestroyBuffer)               \
    X(vkGetBufferMemoryRequirements) \
    X(vkBindBufferMemory)            \
    X(vkMapMemory)                   \
    X(vkUnmapMemory)                 \
    X(vkCreateSampler)               \
    X(vkDestroySampler)              \
    X(vkCreateShaderModule)          \
    X(vkDestroyShaderModule)         \
    X(vkCreateDescriptorSetLayout)   \
    X(vkDestroyDescriptorSetLayout)  \
    X(vkCreatePipelineLayout)        \
    X(vkDestroyPipelineLayout)       \
    X(vkCreateComputePipelines)      \
    X(vkDestroyPipeline)             \
    X(vkCreateDescriptorPool)        \
    X(vkDestroyDescriptorPool)       \
    X(vkAllocateDescriptorSets)      \
    X(vkUpdateDescriptorSets)        \
    X(vkCreateCommandPool)           \
    X(vkDestroyCommandPool)          \
    X(vkAllocateCommandBuffers)      \
    X(vkBeginCommandBuffer)          \
    X(vkEndCommandBuffer)            \
    X(vkCmdBindPipeline)             \
    X(vkCmdBindDescriptorSets)       \
    X(vkCmdDispatch)                 \
    X(vkCmdPipelineBarrier)          \
    X(vkCmdCopyBufferToImage)        \
    X(vkCmdCopyImageToBuffer)        \
    X(vkCmdClearColorImage)          \
    X(vkCmdResetQueryPool)           \
    X(vkCmdWriteTimestamp)           \
    X(vkCreateQueryPool)             \
    X(vkDestroyQueryPool)            \
    X(vkGetQueryPoolResults)         \
    X(vkCreateFence)                 \
    X(vkDestroyFence)                \
    X(vkWaitForFences)               \
    X(vkQueueSubmit)

// Declares a null pointer named after the Vulkan function itself. VK_NO_PROTOTYPES keeps the
// header from declaring functions of those names, so call sites read like ordinary Vulkan calls
// made through a struct.
#define BWK_VK_DECLARE(name) PFN_##name name = nullptr;

std::string resultText(VkResult r) {
    // Gives the short phrase that callers append to the name of the step or device that failed.
    // Codes without a phrase are reported by number, so no failure ends up with an empty reason.
    switch (r) {
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
        case VK_ERROR_INITIALIZATION_FAILED: return "initialisation failed";
        case VK_ERROR_DEVICE_LOST: return "the device was lost";
        case VK_ERROR_LAYER_NOT_PRESENT: return "a layer is missing";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "an extension is missing";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "a feature is missing";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "no compatible driver";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "format not supported";
        case VK_ERROR_INVALID_SHADER_NV: return "invalid shader";
        case VK_ERROR_FRAGMENTED_POOL: return "fragmented pool";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "out of pool memory";
        default: return "error " + std::to_string(static_cast<int>(r));
    }
}

bool isOutOfMemory(VkResult r) { return r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY; }

// The loader and a Vulkan instance: what listing the devices and making one
// both need.
struct Instance {
    // The one symbol taken from the shared library directly. Every other Vulkan function is
    // reached through it, or through vkGetDeviceProcAddr, which it supplies.
    PFN_vkGetInstanceProcAddr getProc = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkDestroyDebugUtilsMessengerEXT destroyMessenger = nullptr;
    BWK_VK_INSTANCE_FUNCTIONS(BWK_VK_DECLARE)

    // The validation layer's messages, recorded by the messenger.
    std::mutex messagesMutex;
    std::vector<std::string> messages;

    // Copying is deleted, which rules out moving as well, because the messenger keeps this
    // object's address as its user data and writes messages through it.
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // The messenger belongs to the instance, so it goes first. Every failure return of
    // openInstance relies on this destructor for cleanup; with no instance created there is
    // nothing to undo, and vkDestroyInstance would still be null.
    ~Instance() {
        if (instance == VK_NULL_HANDLE) return;
        if (messenger != VK_NULL_HANDLE && destroyMessenger) destroyMessenger(instance, messenger, nullptr);
        vkDestroyInstance(instance, nullptr);
    }
};

VKAPI_ATTR VkBool32 VKAPI_CALL recordMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // The user pointer is the Instance given in pUserData. Messages can arrive on any thread that
    // is inside a Vulkan call, hence the lock. The messenger asks for warnings and errors, so
    // whatever is below error is labelled a warning.
    auto* inst = static_cast<Instance*>(user);
    const char* level = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning";
    std::lock_guard lock(inst->messagesMutex);
    inst->messages.push_back(std::string(level) + ": " + (data && data->pMessage ? data->pMessage : ""));
    // False tells the layer to let the call that raised the message go on as usual.
    return VK_FALSE;
}

// Opens the loader and makes an instance (with the validation layer and its
// messenger when asked); false with the reason.
bool openInstance(Instance& inst, const VulkanOptions& options, std::string& message) {
    // The loader stays open for the life of the process: drivers it loads
    // may keep threads and handlers that outlive any one instance.
    void* lib = ::dlopen(options.loader.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        message = "No Vulkan loader: " + options.loader + " could not be loaded";
        return false;
    }
    inst.getProc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
    if (inst.getProc == nullptr) {
        message = "No Vulkan loader: " + options.loader + " has no vkGetInstanceProcAddr";
        return false;
    }
    // Before an instance exists the loader hands out only global functions, and those are asked
    // for with a null instance. The functions in the instance list have to wait until creation has
    // succeeded.
    auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(inst.getProc(nullptr, "vkCreateInstance"));
    auto layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
        inst.getProc(nullptr, "vkEnumerateInstanceLayerProperties"));
    if (createInstance == nullptr || layers == nullptr) {
        message = "No Vulkan loader: " + options.loader + " lacks vkCreateInstance";
        return false;
    }

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "brasswick";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;

    const char* layerName = "VK_LAYER_KHRONOS_validation";
    const char* extensionName = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
    messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messengerInfo.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messengerInfo.pfnUserCallback = recordMessage;
    messengerInfo.pUserData = &inst;
    if (options.validation) {
        // The usual Vulkan pair of calls: the first gives the count, the second fills the array.
        // The final resize drops entries that were not written if the count shrank in between.
        std::uint32_t n = 0;
        layers(&n, nullptr);
        std::vector<VkLayerProperties> found(n);
        layers(&n, found.data());
        found.resize(n);
        if (std::none_of(found.begin(), found.end(),
                         [&](const VkLayerProperties& l) { return std::strcmp(l.layerName, layerName) == 0; })) {
            message = "The Vulkan validation layer VK_LAYER_KHRONOS_validation is not installed";
            return false;
        }
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &layerName;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = &extensionName;
        info.pNext = &messengerInfo;  // messages of instance creation itself
    }
    // A missing driver is given the exact text "No Vulkan device". listVulkanDevices compares
    // against that text to tell an empty machine from a real failure, so the two strings have to
    // change together.
    const VkResult r = createInstance(&info, nullptr, &inst.instance);
    if (r != VK_SUCCESS) {
        inst.instance = VK_NULL_HANDLE;
        message = r == VK_ERROR_INCOMPATIBLE_DRIVER ? "No Vulkan device" : "Vulkan instance: " + resultText(r);
        return false;
    }
// Uses the same token as member name and as lookup string, so a pointer cannot be filled with a
// function of another name.
#define BWK_VK_LOAD_INSTANCE(name) inst.name = reinterpret_cast<PFN_##name>(inst.getProc(inst.instance, #name));
    BWK_VK_INSTANCE_FUNCTIONS(BWK_VK_LOAD_INSTANCE)
#undef BWK_VK_LOAD_INSTANCE
    if (options.validation) {
        // These two come from the debug extension and exist only when it was enabled, so they are
        // fetched here and not through the common list.
        auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            inst.getProc(inst.instance, "vkCreateDebugUtilsMessengerEXT"));
        inst.destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            inst.getProc(inst.instance, "vkDestroyDebugUtilsMessengerEXT"));
        // The instance already exists at this point. Returning false leaves it to the Instance
        // destructor, which skips the messenger because its handle is still null.
        if (createMessenger == nullptr ||
            createMessenger(inst.instance, &messengerInfo, nullptr, &inst.messenger) != VK_SUCCESS) {
            message = "Vulkan validation: no debug messenger";
            return false;
        }
    }
    return true;
}

// The two texel formats textures can have: four 16-bit or four 32-bit floats, which is 8 or 16
// bytes to a texel in VkTexture::texelBytes.
constexpr VkFormat kHalf = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat kFloat = VK_FORMAT_R32G32B32A32_SFLOAT;

std::string typeName(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete";
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "virtual";
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return "cpu";
        default: return "other";
    }
}

// Preference among devices: real GPUs first, a CPU driver last, others never.
int rank(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

// The queue family with compute, or -1.
int computeFamily(const Instance& inst, VkPhysicalDevice pd) {
    // Returns the first family whose flags include compute; it may offer graphics as well. The
    // same choice is made again in create, so the family tested for usability is the one the queue
    // comes from.
    std::uint32_t n = 0;
    inst.vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
    std::vector<VkQueueFamilyProperties> families(n);
    inst.vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, families.data());
    for (std::uint32_t i = 0; i < n; ++i)
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return static_cast<int>(i);
    return -1;
}

// Both texture formats can be sampled, written as storage and copied, and
// half floats filtered.
bool formatsUsable(const Instance& inst, VkPhysicalDevice pd) {
    // The 32-bit format is required without linear filtering, because that is optional on many
    // GPUs. create records separately whether it is there, and supports32BitFloatFiltering passes
    // the answer on.
    constexpr VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
                                          VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    VkFormatProperties half{}, full{};
    inst.vkGetPhysicalDeviceFormatProperties(pd, kHalf, &half);
    inst.vkGetPhysicalDeviceFormatProperties(pd, kFloat, &full);
    // Masking and then comparing with the whole mask demands every bit. Testing for a non-zero
    // result would accept a format that has just one of the features.
    return (half.optimalTilingFeatures & (need | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) ==
               (need | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) &&
           (full.optimalTilingFeatures & need) == need;
}

std::vector<VkPhysicalDevice> physicalDevices(const Instance& inst) {
    std::uint32_t n = 0;
    // A failed enumeration gives an empty list, so create then answers that there is no device
    // instead of reporting the code.
    if (inst.vkEnumeratePhysicalDevices(inst.instance, &n, nullptr) != VK_SUCCESS) return {};
    std::vector<VkPhysicalDevice> list(n);
    // Vulkan errors are negative, while VK_INCOMPLETE is positive. Testing for less than zero
    // keeps a partial list when devices appear between the two calls, and the resize trims it to
    // what was written.
    if (inst.vkEnumeratePhysicalDevices(inst.instance, &n, list.data()) < 0) return {};
    list.resize(n);
    return list;
}

VulkanDeviceInfo describe(const Instance& inst, VkPhysicalDevice pd) {
    VkPhysicalDeviceProperties p{};
    inst.vkGetPhysicalDeviceProperties(pd, &p);
    VulkanDeviceInfo d;
    d.name = p.deviceName;
    d.type = typeName(p.deviceType);
    // Rank 2 and above covers virtual, integrated and discrete GPUs. A CPU driver has rank 1 and
    // an unknown type 0, so neither counts as real.
    d.realGpu = rank(p.deviceType) >= 2;
    d.apiVersion = std::to_string(VK_API_VERSION_MAJOR(p.apiVersion)) + "." +
                   std::to_string(VK_API_VERSION_MINOR(p.apiVersion)) + "." +
                   std::to_string(VK_API_VERSION_PATCH(p.apiVersion));
    // The same two conditions create applies, so a device listed as usable is one that create
    // would consider, given its type is allowed.
    d.usable = computeFamily(inst, pd) >= 0 && formatsUsable(inst, pd);
    return d;
}

}  // namespace

bool listVulkanDevices(std::vector<VulkanDeviceInfo>& devices, std::string& message, const VulkanOptions& options) {
    devices.clear();
    Instance inst;
    // A machine without a driver is a valid answer with no entries, so it returns true. A missing
    // loader or validation layer returns false with its reason.
    if (!openInstance(inst, options, message)) return message == "No Vulkan device";  // no driver: an empty list
    for (VkPhysicalDevice pd : physicalDevices(inst)) devices.push_back(describe(inst, pd));
    return true;
}

// ------------------------------------------------------------------ device ----

namespace {

// What every object of one device holds on to: the loader's functions, the
// device, its queue and what was read of it at creation.
struct Impl {
    // Declared first so that it is destroyed last: the destructor body below destroys the device,
    // and only then does this member destroy the instance the device came from.
    Instance inst;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    // These pointers are resolved for this one device and must not be called with the handle of
    // another.
    BWK_VK_DEVICE_FUNCTIONS(BWK_VK_DECLARE)

    // Read once at creation.
    VulkanDeviceInfo info;
    // Written in create before the Impl is shared and only read afterwards, which is why these
    // fields need no lock.
    VkPhysicalDeviceLimits limits{};
    VkPhysicalDeviceMemoryProperties memory{};
    bool filters32 = false;
    // Set when the queue family has valid timestamp bits and the tick length is above zero. When
    // false, no query pool is made and the timings stay as they were.
    bool timestamps = false;

    VkSampler sampler = VK_NULL_HANDLE;  // the kernels' S: linear, clamped, normalised
    std::mutex queueMutex;               // submissions to the one queue
    // Set by a command buffer that meets VK_ERROR_DEVICE_LOST and not cleared again. Later commits
    // see it at the start of submit and fail before touching Vulkan.
    std::atomic<bool> lost{false};

    // The reason a texture could not be made, reported by the next command
    // buffer that misses it.
    std::mutex problemMutex;
    // Guarded by problemMutex, since one thread may be making textures while another commits. It
    // lets a failed newTextureWithDescriptor, which can only return null, still be explained.
    std::string allocationProblem;

    std::mutex timingsMutex;
    VulkanTimings timings;

    ~Impl() {
        // The device stays null when creation failed early, and then no device function has been
        // loaded either. Otherwise the queue must be idle before anything that submitted work
        // could use is destroyed.
        if (device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
            if (sampler != VK_NULL_HANDLE) vkDestroySampler(device, sampler, nullptr);
            vkDestroyDevice(device, nullptr);
        }
    }

    // A memory type among typeBits with all of want (and, preferably, also
    // prefer), or -1.
    int memoryType(std::uint32_t typeBits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags prefer = 0) const {
        // Takes the first type that has everything, or else the first that has just what is
        // required. Say visible and coherent are wanted and cached preferred: with type 1 uncached
        // and type 2 cached it returns 2, and without type 2 it returns 1. When prefer is 0 the
        // first match wins at once.
        int fallback = -1;
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if (!(typeBits & (1u << i))) continue;
            const VkMemoryPropertyFlags f = memory.memoryTypes[i].propertyFlags;
            if ((f & want) != want) continue;
            if ((f & prefer) == prefer) return static_cast<int>(i);
            if (fallback < 0) fallback = static_cast<int>(i);
        }
        return fallback;
    }

    // Memory for req of a type with all of want (preferably also prefer).
    VkResult allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want, VkMemoryPropertyFlags prefer,
                      VkDeviceMemory& out) const {
        // Having no suitable memory type is reported as out of device memory, so callers treat it
        // like a full GPU. Each resource gets an allocation of its own and is bound at offset 0.
        const int type = memoryType(req.memoryTypeBits, want, prefer);
        if (type < 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = static_cast<std::uint32_t>(type);
        return vkAllocateMemory(device, &ai, nullptr, &out);
    }

    void noteAllocationProblem(const std::string& why) {
        std::lock_guard lock(problemMutex);
        allocationProblem = why;
    }
};

// A buffer with its memory, mapped when host-visible.
struct Buffer {
    Impl* d = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        // A null d means make was never called. Handles are tested one by one because make can
        // stop after any of its steps.
        if (d == nullptr) return;
        if (buffer != VK_NULL_HANDLE) d->vkDestroyBuffer(d->device, buffer, nullptr);
        if (memory != VK_NULL_HANDLE) d->vkFreeMemory(d->device, memory, nullptr);
    }

    // A host-visible, coherent buffer of size bytes, mapped.
    VkResult make(Impl& dev, VkDeviceSize size, VkBufferUsageFlags usage, bool cached) {
        // Stored before the first Vulkan call so that, if a later step fails, the destructor can
        // free the parts that were made.
        d = &dev;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkResult r = d->vkCreateBuffer(d->device, &bi, nullptr, &buffer);
        if (r != VK_SUCCESS) return r;
        VkMemoryRequirements req{};
        d->vkGetBufferMemoryRequirements(d->device, buffer, &req);
        // Coherent memory needs no explicit flush or invalidate around host access. Cached memory
        // is only a preference; it helps where the host reads back, as with texture mirrors, and
        // is not asked for with uniforms, which the host just writes.
        r = d->allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        cached ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0, memory);
        if (r != VK_SUCCESS) return r;
        if ((r = d->vkBindBufferMemory(d->device, buffer, memory, 0)) != VK_SUCCESS) return r;
        // The mapping is kept for the life of the buffer. There is no unmap call because
        // vkFreeMemory ends the mapping.
        return d->vkMapMemory(d->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    }
};

class VkTexture final : public Texture {
public:
    VkTexture(std::shared_ptr<Impl> d, const TextureDescriptor& desc) : d_(std::move(d)), desc_(desc) {}
    ~VkTexture() override {
        // Frees in the reverse order of creation: the view refers to the image, and the image to
        // its memory. After a make that stopped early, the missing handles are null and skipped.
        if (view != VK_NULL_HANDLE) d_->vkDestroyImageView(d_->device, view, nullptr);
        if (image != VK_NULL_HANDLE) d_->vkDestroyImage(d_->device, image, nullptr);
        if (memory != VK_NULL_HANDLE) d_->vkFreeMemory(d_->device, memory, nullptr);
    }

    VkResult make() {
        const bool is3d = desc_.textureType == TextureType::type3D;
        // Anything other than rgba32Float is stored as half floats, matching texelBytes, which
        // gives 8 bytes in that case.
        format = desc_.pixelFormat == PixelFormat::rgba32Float ? kFloat : kHalf;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = is3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
        ii.format = format;
        ii.extent = {static_cast<std::uint32_t>(desc_.width), static_cast<std::uint32_t>(desc_.height),
                     static_cast<std::uint32_t>(is3d ? desc_.depth : 1)};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        // Storage use is asked for only on 2D textures that declare shader writes. The transfer
        // uses above apply to every texture, because each one is cleared by a transfer command
        // before its first use.
        if (!is3d && (desc_.usage & usageShaderWrite)) ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkResult r = d_->vkCreateImage(d_->device, &ii, nullptr, &image);
        if (r != VK_SUCCESS) return r;
        VkMemoryRequirements req{};
        d_->vkGetImageMemoryRequirements(d_->device, image, &req);
        // Nothing is demanded of the memory type beyond what the image allows. Device-local memory
        // is preferred, and any other permitted type is accepted when there is none.
        if ((r = d_->allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, memory)) != VK_SUCCESS) return r;
        if ((r = d_->vkBindImageMemory(d_->device, image, memory, 0)) != VK_SUCCESS) return r;
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = is3d ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if ((r = d_->vkCreateImageView(d_->device, &vi, nullptr, &view)) != VK_SUCCESS) return r;
        // An image with optimal tiling has no layout the host could address, so shared textures
        // get a linear buffer beside it. That buffer is both source and destination, for uploads
        // and for copies back. Private textures have none, so their mapped pointer stays null.
        if (desc_.storageMode == StorageMode::shared) {
            r = mirror.make(*d_, bytes(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        }
        return r;
    }

    TextureType textureType() const override { return desc_.textureType; }
    PixelFormat pixelFormat() const override { return desc_.pixelFormat; }
    int width() const override { return desc_.width; }
    int height() const override { return desc_.height; }
    int depth() const override { return desc_.textureType == TextureType::type3D ? desc_.depth : 1; }
    bool shared() const { return desc_.storageMode == StorageMode::shared; }

    void replaceRegion(const Region& r, int, int, const void* src, std::size_t bytesPerRow,
                       std::size_t bytesPerImage) override {
        // Must come first: a private texture has no mirror, and at() would compute an address from
        // a null pointer. The bytes go into the mirror only; the GPU image receives them when a
        // later command buffer that uses the texture is committed.
        hostAccess(r);
        const std::size_t texel = texelBytes();
        for (int z = 0; z < r.size.depth; ++z) {
            for (int y = 0; y < r.size.height; ++y) {
                const auto* row = static_cast<const unsigned char*>(src) + z * bytesPerImage + y * bytesPerRow;
                std::memcpy(at(r.origin.x, r.origin.y + y, r.origin.z + z), row, texel * r.size.width);
            }
        }
        // The box the next command buffer uploads grows to hold this region.
        if (!dirty) {
            dirtyBox = r;
        } else {
            const int x0 = std::min(dirtyBox.origin.x, r.origin.x), y0 = std::min(dirtyBox.origin.y, r.origin.y),
                      z0 = std::min(dirtyBox.origin.z, r.origin.z);
            const int x1 = std::max(dirtyBox.origin.x + dirtyBox.size.width, r.origin.x + r.size.width);
            const int y1 = std::max(dirtyBox.origin.y + dirtyBox.size.height, r.origin.y + r.size.height);
            const int z1 = std::max(dirtyBox.origin.z + dirtyBox.size.depth, r.origin.z + r.size.depth);
            dirtyBox = {{x0, y0, z0}, {x1 - x0, y1 - y0, z1 - z0}};
        }
        dirty = r.size.width > 0 && r.size.height > 0 && r.size.depth > 0;
    }

    void getBytes(void* dst, std::size_t bytesPerRow, const Region& r, int) const override {
        // Reads the mirror and not the image. What a pass wrote arrives there through copyBack, so
        // wait for the command buffer that wrote the texture before calling this. Only the slice
        // at origin.z is read.
        hostAccess(r);
        const std::size_t texel = texelBytes();
        for (int y = 0; y < r.size.height; ++y) {
            std::memcpy(static_cast<unsigned char*>(dst) + y * bytesPerRow, at(r.origin.x, r.origin.y + y, r.origin.z),
                        texel * r.size.width);
        }
    }

    std::size_t texelBytes() const { return desc_.pixelFormat == PixelFormat::rgba32Float ? 16 : 8; }
    VkDeviceSize bytes() const {
        return static_cast<VkDeviceSize>(texelBytes()) * static_cast<VkDeviceSize>(desc_.width) *
               static_cast<VkDeviceSize>(desc_.height) * static_cast<VkDeviceSize>(depth());
    }
    VkDeviceSize offsetOf(int x, int y, int z) const {
        // Rows and slices are packed without padding. In a half-float texture 64 wide, texel (4,
        // 10, 0) lies at (10 * 64 + 4) * 8 = 5152 bytes. upload and copyBack describe the same
        // packing to Vulkan, so the three must agree.
        return ((static_cast<VkDeviceSize>(z) * desc_.height + y) * desc_.width + x) * texelBytes();
    }

    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = kHalf;
    Buffer mirror;               // shared textures: the host's copy
    bool initialized = false;    // in the general layout, cleared
    bool dirty = false;          // the mirror holds host writes not yet uploaded
    Region dirtyBox;

private:
    unsigned char* at(int x, int y, int z) const {
        return static_cast<unsigned char*>(mirror.mapped) + offsetOf(x, y, z);
    }
    // Only shared textures can be read or written by the host, and only
    // within their bounds.
    void hostAccess(const Region& r) const {
        if (!shared()) throw std::logic_error("host access to a private texture");
        if (r.origin.x < 0 || r.origin.y < 0 || r.origin.z < 0 || r.size.width < 0 || r.size.height < 0 ||
            r.size.depth < 0 || r.origin.x + r.size.width > width() || r.origin.y + r.size.height > height() ||
            r.origin.z + r.size.depth > depth()) {
            throw std::out_of_range("texture region out of bounds");
        }
    }

    std::shared_ptr<Impl> d_;
    TextureDescriptor desc_;
};

// ------------------------------------------------------------- the kernels ----

// One descriptor binding of a kernel, read from its SPIR-V.
struct Binding {
    // The kind decides the descriptor type in VkPipelineState::make and in bind. Storage images
    // also carry a format, which check compares with that of the bound texture.
    enum Kind { buffer, sampled2D, sampled3D, storage2D } kind = buffer;
    std::uint32_t binding = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;  // storage images
};

// The bindings a SPIR-V module declares (descriptor set 0 only), from its
// decorations and types; false when it is not a module we can read.
bool reflect(const std::uint32_t* w, std::size_t n, std::vector<Binding>& out, std::string& why) {
    out.clear();
    // A module opens with a header of five words, the first being the magic number, so anything
    // shorter cannot hold one. The walk over the instructions therefore starts at word 5.
    if (n < 5 || w[0] != 0x07230203u) {
        why = "not a SPIR-V module";
        return false;
    }
    // What is known so far about one result id. Decorations, types and variables all refer to each
    // other by id, so facts are gathered here first and joined after the walk. A binding of -1
    // means that none was declared.
    struct Id {
        int binding = -1, set = 0;
        std::uint32_t op = 0, a = 0, b = 0, c = 0, d = 0;  // the defining instruction and its operands
    };
    std::unordered_map<std::uint32_t, Id> ids;
    std::vector<std::uint32_t> variables;
    for (std::size_t i = 5; i < n;) {
        // The first word of an instruction holds its length in the upper half and its opcode in
        // the lower. 0x00040047 is length 4 and opcode 71, a decoration with three operand words
        // after it.
        const std::uint32_t count = w[i] >> 16, op = w[i] & 0xffffu;
        // A length of zero would keep the loop on the same word for ever, and one past the end
        // would make the operand reads leave the array.
        if (count == 0 || i + count > n) {
            why = "a truncated SPIR-V module";
            return false;
        }
        const std::uint32_t* o = w + i + 1;
        // Decorations come before types and variables in a module. That is why the type lines
        // below copy binding and set from the existing entry: assigning a fresh Id would wipe
        // them.
        if (op == 71 && count >= 4 && o[1] == 33) ids[o[0]].binding = static_cast<int>(o[2]);  // Binding
        if (op == 71 && count >= 4 && o[1] == 34) ids[o[0]].set = static_cast<int>(o[2]);      // DescriptorSet
        // The operands kept differ by instruction. For a pointer, a is the storage class and b the
        // type pointed to; for an image, a is the dimension, b says sampled or storage, and c is
        // the format.
        if (op == 32 && count >= 4) ids[o[0]] = {ids[o[0]].binding, ids[o[0]].set, op, o[1], o[2], 0, 0};  // Pointer
        if (op == 27 && count >= 3) ids[o[0]] = {ids[o[0]].binding, ids[o[0]].set, op, o[1], 0, 0, 0};  // SampledImage
        if (op == 25 && count >= 9) ids[o[0]] = {ids[o[0]].binding, ids[o[0]].set, op, o[2], o[6], o[7], 0};  // Image
        if (op == 30) ids[o[0]].op = op;                                                      // Struct
        // A variable names its type first and its own id second, the other way round from the type
        // instructions, so the entry is keyed by o[1] and keeps the pointer type in a.
        if (op == 59 && count >= 4) {                                                         // Variable
            ids[o[1]].op = op;
            ids[o[1]].a = o[0];
            variables.push_back(o[1]);
        }
        i += count;
    }
    for (const std::uint32_t v : variables) {
        const Id& var = ids[v];
        // Variables without a binding, such as the built-in invocation id, are not resources and
        // need no descriptor.
        if (var.binding < 0) continue;
        if (var.set != 0) {
            why = "a binding outside descriptor set 0";
            return false;
        }
        // Follows variable to pointer to pointed-to type. An id that was not recorded gets an
        // empty entry with op 0 and ends in the refusal below. Inserting it is harmless to the
        // references held here, since unordered_map keeps them valid when it grows.
        const Id& ptr = ids[var.a];
        const Id& type = ids[ptr.b];
        Binding b;
        b.binding = static_cast<std::uint32_t>(var.binding);
        // A struct is a block of data and so a buffer. A sampled-image type wraps an image type,
        // whose dimension separates 2D from 3D. A bare image counts only when it is marked as
        // storage.
        if (type.op == 30) {
            b.kind = Binding::buffer;
        } else if (type.op == 27 && ids[type.a].op == 25) {
            const Id& image = ids[type.a];
            b.kind = image.a == 2 ? Binding::sampled3D : Binding::sampled2D;  // Dim 3D : 2D
        } else if (type.op == 25 && type.b == 2) {                                // a storage image
            b.kind = Binding::storage2D;
            // Only the two formats that textures can have are accepted. check later requires the
            // bound texture to have precisely this one, because the shader declares the format it
            // writes.
            b.format = type.c == 1 ? kFloat : type.c == 2 ? kHalf : VK_FORMAT_UNDEFINED;
            if (b.format == VK_FORMAT_UNDEFINED) {
                why = "a storage image without the rgba16f or rgba32f format";
                return false;
            }
        } else {
            why = "a binding of a kind the device does not bind";
            return false;
        }
        out.push_back(b);
    }
    std::sort(out.begin(), out.end(), [](const Binding& x, const Binding& y) { return x.binding < y.binding; });
    return true;
}

// A kernel of the source: its SPIR-V and its bindings. Metal's texture n is
// binding n + 1, its buffer 0 is binding 0.
class VkFunction final : public Function {
public:
    // Keeps a reference to the module, which is an entry of the static kModules array, but its own
    // copy of the bindings.
    VkFunction(std::string n, const spirv::Module& m, std::vector<Binding> b)
        : name_(std::move(n)), module(m), bindings(std::move(b)) {}
    std::string name() const override { return name_; }
    std::string name_;
    const spirv::Module& module;
    std::vector<Binding> bindings;
};

class VkLibrary final : public Library {
public:
    std::shared_ptr<Function> newFunctionWithName(const std::string& name) override {
        for (const auto& f : functions)
            if (f->name() == name) return f;
        return nullptr;
    }
    std::vector<std::shared_ptr<VkFunction>> functions;
};

// Whether the source kernel's parameters are the module's bindings.
bool sameBindings(const msl::SourceKernel& k, const std::vector<Binding>& bindings) {
    // Looks up each source parameter among the module's bindings and counts the hits. A source of
    // buffer 0, texture 0 and texture 1 needs bindings 0, 1 and 2.
    std::size_t matched = 0;
    for (const msl::KernelParam& p : k.params) {
        if (p.kind == msl::KernelParam::threadPosition) continue;
        const std::uint32_t want = p.kind == msl::KernelParam::buffer ? static_cast<std::uint32_t>(p.index)
                                                                       : static_cast<std::uint32_t>(p.index) + 1;
        const auto b = std::find_if(bindings.begin(), bindings.end(), [&](const Binding& x) { return x.binding == want; });
        if (b == bindings.end()) return false;
        // Uniforms may only be buffer 0, as the descriptor code has room for one block. A 2D
        // texture matches a sampled or a storage image, since the source kind does not tell
        // reading from writing.
        const bool ok = p.kind == msl::KernelParam::buffer      ? b->kind == Binding::buffer && p.index == 0
                        : p.kind == msl::KernelParam::texture3d ? b->kind == Binding::sampled3D
                                                                : b->kind == Binding::sampled2D || b->kind == Binding::storage2D;
        if (!ok) return false;
        ++matched;
    }
    // Catches the opposite case, a module with a binding the source does not have. Nothing would
    // ever be bound to it.
    return matched == bindings.size();
}

class VkPipelineState final : public ComputePipelineState {
public:
    VkPipelineState(std::shared_ptr<Impl> d, std::string n, std::vector<Binding> b)
        : d_(std::move(d)), name(std::move(n)), bindings(std::move(b)) {}
    ~VkPipelineState() override {
        // Handles are tested because make may have stopped at any step; whatever it created is
        // released here.
        if (pipeline != VK_NULL_HANDLE) d_->vkDestroyPipeline(d_->device, pipeline, nullptr);
        if (layout != VK_NULL_HANDLE) d_->vkDestroyPipelineLayout(d_->device, layout, nullptr);
        if (setLayout != VK_NULL_HANDLE) d_->vkDestroyDescriptorSetLayout(d_->device, setLayout, nullptr);
    }

    VkResult make(const spirv::Module& module) {
        // Builds set layout, pipeline layout, shader module and pipeline in that order, as each
        // needs the one before. On failure it returns at once and leaves what exists to the
        // destructor.
        std::vector<VkDescriptorSetLayoutBinding> lb;
        for (const Binding& b : bindings) {
            VkDescriptorSetLayoutBinding x{};
            x.binding = b.binding;
            x.descriptorCount = 1;
            x.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
            x.descriptorType = b.kind == Binding::buffer      ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                               : b.kind == Binding::storage2D ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                              : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            // Baking the sampler into the layout gives every sampled texture the same linear,
            // clamped lookup. The sampler has to outlive the layout; it belongs to Impl, which
            // this object holds.
            if (x.descriptorType == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) x.pImmutableSamplers = &d_->sampler;
            lb.push_back(x);
        }
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = static_cast<std::uint32_t>(lb.size());
        li.pBindings = lb.data();
        VkResult r = d_->vkCreateDescriptorSetLayout(d_->device, &li, nullptr, &setLayout);
        if (r != VK_SUCCESS) return r;
        VkPipelineLayoutCreateInfo pl{};
        pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &setLayout;
        if ((r = d_->vkCreatePipelineLayout(d_->device, &pl, nullptr, &layout)) != VK_SUCCESS) return r;
        VkShaderModuleCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // Vulkan wants the size in bytes while the module counts 32-bit words: 500 words are 2000
        // bytes.
        si.codeSize = module.count * 4;
        si.pCode = module.words;
        VkShaderModule shader = VK_NULL_HANDLE;
        if ((r = d_->vkCreateShaderModule(d_->device, &si, nullptr, &shader)) != VK_SUCCESS) return r;
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = shader;
        ci.stage.pName = "main";
        ci.layout = layout;
        r = d_->vkCreateComputePipelines(d_->device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
        // Once the pipeline has been created, or has failed, the shader module is no longer
        // needed. It is destroyed before the result is returned so that neither outcome leaks it.
        d_->vkDestroyShaderModule(d_->device, shader, nullptr);
        return r;
    }

    std::shared_ptr<Impl> d_;
    std::string name;
    std::vector<Binding> bindings;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// ------------------------------------------------------- command buffers ----

constexpr std::size_t kThreadgroup = 16;  // the kernels' local size, both ways

// Work groups of the kernels' size that cover threads, one way.
std::uint64_t groupsFor(int threads) {
    // Rounds up: 1920 threads need 120 groups exactly, and 1080 need 68, which cover 1088 and so
    // run 8 threads past the grid. Zero or negative sizes give 0 groups. The constant has to equal
    // the local size in the shaders.
    return (static_cast<std::uint64_t>(std::max(threads, 0)) + kThreadgroup - 1) / kThreadgroup;
}

// A memory barrier between everything before and everything after.
void barrier(Impl& d, VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags srcAccess, VkPipelineStageFlags dst,
             VkAccessFlags dstAccess) {
    // Covers all memory and not one image, so it needs no list of textures. It changes no layouts;
    // for those use changeLayouts.
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = srcAccess;
    m.dstAccessMask = dstAccess;
    d.vkCmdPipelineBarrier(cb, src, dst, 0, 1, &m, 0, nullptr, 0, nullptr);
}

// An image's change of layout, with the accesses it orders.
VkImageMemoryBarrier layout(const VkTexture& t, VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
                            VkAccessFlags dstAccess) {
    // Covers the single mip level and layer each texture has. Queue families are ignored because
    // everything runs on one queue and ownership never moves.
    VkImageMemoryBarrier ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    ib.srcAccessMask = srcAccess;
    ib.dstAccessMask = dstAccess;
    ib.oldLayout = from;
    ib.newLayout = to;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = t.image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return ib;
}

// The image layout changes of several textures, in one barrier.
void changeLayouts(Impl& d, VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                   const std::vector<VkImageMemoryBarrier>& changes) {
    d.vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, static_cast<std::uint32_t>(changes.size()),
                           changes.data());
}

const VkPipelineState* pipelineOf(const RecordedDispatch& c) { return c.pipelineAs<VkPipelineState>(); }
std::shared_ptr<VkTexture> textureAt(const RecordedDispatch& c, const Binding& b) {
    // Undoes the shift by one that sameBindings applied: binding 3 is texture slot 2. Binding 0 is
    // the buffer, so callers skip buffer bindings before asking. The result is null for an empty
    // slot or a texture of another device.
    return std::dynamic_pointer_cast<VkTexture>(c.textures[b.binding - 1]);
}

// One frame's command buffer: the dispatches the encoder recorded, turned at
// commit into one Vulkan command buffer (uploads, passes, copies back) and
// submitted with a fence that waitUntilCompleted waits on.
class VkCommandBufferImpl final : public CommandBuffer {
public:
    explicit VkCommandBufferImpl(std::shared_ptr<Impl> d) : d_(std::move(d)) {}
    ~VkCommandBufferImpl() override {
        // The GPU may still be reading the pools and the uniform buffer. Freeing them before the
        // fence has signalled would break Vulkan's rules, hence the wait.
        waitUntilCompleted();
        release();
    }

    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() override {
        return std::make_shared<RecordingEncoder>(commands_);
    }

    void commit() override {
        // Handing the work to the queue is the last step of submit and it returns false if that
        // fails, so in the error path the GPU holds nothing of this buffer and everything can be
        // released at once.
        status_ = CommandBufferStatus::committed;
        std::string why;
        if (!submit(why)) {
            fail(why);
            release();
        }
    }

    void waitUntilCompleted() override {
        // Returns at once for a buffer that was not committed, that failed at commit, or that was
        // already waited for, since release clears the fence. Repeated calls are therefore
        // harmless.
        if (fence_ == VK_NULL_HANDLE || status_ != CommandBufferStatus::committed) return;
        const VkResult r = d_->vkWaitForFences(d_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
        if (r != VK_SUCCESS) {
            fail(r == VK_ERROR_DEVICE_LOST ? lost() : "GPU command failed: " + resultText(r));
            // What the host wrote was not uploaded: the next buffer uploads all of it.
            for (const auto& t : uploaded_) {
                t->dirty = true;
                t->dirtyBox = {{0, 0, 0}, {t->width(), t->height(), t->depth()}};
            }
        } else {
            // Completion shows that the clears ran and that the textures were left in the general
            // layout, so later buffers need not clear them. After a failure the flag keeps its old
            // value.
            for (const auto& t : touched_) {
                t->initialized = true;
            }
            readTimings();
            status_ = CommandBufferStatus::completed;
        }
        release();
    }

    CommandBufferStatus status() const override { return status_; }
    std::shared_ptr<Error> error() const override { return error_; }

private:
    // The timestamps written between the steps of a buffer.
    enum Stamp : std::uint32_t { begun, uploaded, passed, copiedBack, stampCount };

    std::string lost() {
        // Marks the whole device and not just this buffer, so that other buffers stop before
        // making further calls.
        d_->lost = true;
        return "The GPU device was lost";
    }

    void fail(const std::string& message) {
        error_ = std::make_shared<Error>(Error{message});
        status_ = CommandBufferStatus::error;
    }

    // True on success; otherwise why says what failed (what names the step).
    bool vk(VkResult r, const char* what, std::string& why) {
        // Lets the steps of a commit be chained with a plain test. It also sorts the failures: a
        // lost device is remembered in Impl, running out of memory gets a message of its own, and
        // the rest name the step and the code.
        if (r == VK_SUCCESS) return true;
        why = r == VK_ERROR_DEVICE_LOST ? lost()
              : isOutOfMemory(r)        ? "Out of GPU memory (" + std::string(what) + ")"
                                        : "GPU command failed: " + std::string(what) + ": " + resultText(r);
        return false;
    }

    // Every binding of every dispatch is there and of the kind the kernel
    // declares; the grids are within the device's limits.
    bool check(std::string& why) {
        // Runs before any Vulkan object is made. The later steps use pipelineOf and textureAt
        // without testing for null, so whatever they dereference has to be established here.
        for (const RecordedDispatch& c : commands_) {
            const VkPipelineState* pipeline = pipelineOf(c);
            if (pipeline == nullptr) {
                why = "Dispatch without a compute pipeline";
                return false;
            }
            for (const Binding& b : pipeline->bindings) {
                if (b.kind == Binding::buffer) {
                    if (c.buffers[0].empty()) {
                        why = "Missing buffer 0 for " + pipeline->name;
                        return false;
                    }
                    continue;
                }
                const std::shared_ptr<VkTexture> t = textureAt(c, b);
                const bool want3d = b.kind == Binding::sampled3D;
                // A 3D binding needs a 3D texture and every other texture binding a 2D one.
                // Storage images must match in format too; sampled ones need not, since sampling
                // converts either format to floats.
                const bool fits = t != nullptr && (t->textureType() == TextureType::type3D) == want3d &&
                                  (b.kind != Binding::storage2D || t->format == b.format);
                if (!fits) {
                    std::lock_guard lock(d_->problemMutex);
                    // A slot can be empty because making its texture failed earlier, so a recorded
                    // allocation failure is the more useful message. A texture that is present but
                    // of the wrong kind gets the general one.
                    why = t == nullptr && !d_->allocationProblem.empty()
                              ? d_->allocationProblem
                              : "Missing texture " + std::to_string(b.binding - 1) + " for " + pipeline->name;
                    return false;
                }
            }
            // The limit counts groups and not threads. A grid 4000 wide is compared as 250 groups.
            if (groupsFor(c.grid.width) > d_->limits.maxComputeWorkGroupCount[0] ||
                groupsFor(c.grid.height) > d_->limits.maxComputeWorkGroupCount[1]) {
                why = "The grid of " + pipeline->name + " is larger than this GPU dispatches";
                return false;
            }
        }
        return true;
    }

    // The steps of a commit: the checks, the buffer's resources, the
    // recording of uploads, passes and copies back, and the submission.
    bool submit(std::string& why) {
        // Once the device is lost every later commit fails here with the same message, without
        // making objects on a dead device.
        if (d_->lost) {
            why = "The GPU device was lost";
            return false;
        }
        if (!check(why)) return false;
        VkDeviceSize stride = 0;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        // The order matters: writeUniforms fixes the stride that recordPasses uses to find each
        // block, and begin comes last because it opens the command buffer the rest is recorded
        // into. Whatever a failing step leaves behind is freed by release in commit.
        if (!writeUniforms(stride, why) || !makeDescriptorPool(why) || !begin(cb, why)) return false;
        collectTouched();
        // The work of earlier command buffers on the same textures comes first.
        barrier(*d_, cb, kWork, kAll, kWork, kAll);
        // Has to come before the first pass, which expects its textures in the general layout with
        // the host's writes already in them.
        prepareTextures(cb);
        stamp(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, uploaded);
        std::vector<std::shared_ptr<VkTexture>> written;
        if (!recordPasses(cb, stride, written, why)) return false;
        stamp(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, passed);
        copyBack(cb, written);
        stamp(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, copiedBack);
        // Errors met while recording may be reported only at the end, so this result decides
        // whether the buffer can be submitted at all.
        if (!vk(d_->vkEndCommandBuffer(cb), "end", why)) return false;
        return queue(cb, why);
    }

    static constexpr VkAccessFlags kAll = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                          VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    static constexpr VkPipelineStageFlags kWork =
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;

    void stamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, Stamp which) {
        // The time is taken once all earlier commands have finished the given stage. Each step is
        // therefore stamped with the stage its own work runs in: transfer for uploads and copies,
        // compute for the passes.
        if (queries_ != VK_NULL_HANDLE) d_->vkCmdWriteTimestamp(cb, stage, queries_, which);
    }

    // The uniform blocks of every dispatch, each at an aligned offset
    // (stride bytes apart) of one storage buffer.
    bool writeUniforms(VkDeviceSize& stride, std::string& why) {
        Impl& d = *d_;
        const std::size_t n = commands_.size();
        // Each block is bound by its offset in the shared buffer, and Vulkan demands a multiple of
        // this device limit. The floor of 16 applies when the device allows less.
        const VkDeviceSize align = std::max<VkDeviceSize>(d.limits.minStorageBufferOffsetAlignment, 16);
        VkDeviceSize blockSize = 16;
        for (const RecordedDispatch& c : commands_) blockSize = std::max<VkDeviceSize>(blockSize, c.buffers[0].size());
        // Rounds the largest block up to the alignment. The 328-byte uniform block with an
        // alignment of 64 gives (328 + 63) / 64 = 6, so a stride of 384 bytes.
        stride = (blockSize + align - 1) / align * align;
        uniforms_ = std::make_unique<Buffer>();
        // A buffer of zero bytes is not allowed, so a command buffer without dispatches still gets
        // room for one block.
        if (!vk(uniforms_->make(d, stride * std::max<std::size_t>(n, 1), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false),
                "uniform buffer", why))
            return false;
        for (std::size_t i = 0; i < n; ++i) {
            // Writes through the persistent mapping. The memory is coherent and the submission
            // comes later, so the GPU sees these bytes without a flush. A block smaller than the
            // stride leaves a gap that no descriptor covers.
            std::memcpy(static_cast<unsigned char*>(uniforms_->mapped) + i * stride, commands_[i].buffers[0].data(),
                        commands_[i].buffers[0].size());
        }
        return true;
    }

    // A descriptor set for every dispatch.
    bool makeDescriptorPool(std::string& why) {
        // Counts descriptors by type over all dispatches, since each dispatch gets a set of its
        // own. Two passes with one buffer, two sampled textures and one output each need 2, 4 and
        // 2 descriptors in 2 sets.
        VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0},
                                        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 0}};
        for (const RecordedDispatch& c : commands_) {
            for (const Binding& b : pipelineOf(c)->bindings) {
                ++sizes[b.kind == Binding::buffer ? 0 : b.kind == Binding::storage2D ? 2 : 1].descriptorCount;
            }
        }
        // Vulkan refuses a pool size of zero, so a type that no kernel uses is still given one
        // descriptor.
        for (auto& s : sizes) s.descriptorCount = std::max(s.descriptorCount, 1u);
        VkDescriptorPoolCreateInfo dp{};
        dp.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dp.maxSets = static_cast<std::uint32_t>(std::max<std::size_t>(commands_.size(), 1));
        dp.poolSizeCount = 3;
        dp.pPoolSizes = sizes;
        return vk(d_->vkCreateDescriptorPool(d_->device, &dp, nullptr, &descriptors_), "descriptor pool", why);
    }

    // The command buffer (and the timestamp queries, when the device has
    // them), begun.
    bool begin(VkCommandBuffer& cb, std::string& why) {
        Impl& d = *d_;
        VkCommandPoolCreateInfo cp{};
        // The pool serves this one submission and is destroyed with it. Command buffers recorded
        // on different threads thus never share a pool, which Vulkan would require them to lock.
        cp.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        cp.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        cp.queueFamilyIndex = d.family;
        if (!vk(d.vkCreateCommandPool(d.device, &cp, nullptr, &pool_), "command pool", why)) return false;
        VkCommandBufferAllocateInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ca.commandPool = pool_;
        ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ca.commandBufferCount = 1;
        if (!vk(d.vkAllocateCommandBuffers(d.device, &ca, &cb), "command buffer", why)) return false;
        // Timing is an extra: if the query pool cannot be made the buffer runs without it, and
        // stamp and readTimings do nothing.
        if (d.timestamps) {
            VkQueryPoolCreateInfo qi{};
            qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
            qi.queryCount = stampCount;
            if (d.vkCreateQueryPool(d.device, &qi, nullptr, &queries_) != VK_SUCCESS) queries_ = VK_NULL_HANDLE;
        }
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (!vk(d.vkBeginCommandBuffer(cb, &bi), "begin", why)) return false;
        // Queries must be reset before they are written, and the first stamp follows straight
        // after.
        if (queries_ != VK_NULL_HANDLE) d.vkCmdResetQueryPool(cb, queries_, 0, stampCount);
        stamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, begun);
        return true;
    }

    // Every texture this buffer touches, once.
    void collectTouched() {
        // Textures are compared by pointer. One that is the output of one pass and the input of
        // the next appears once, so it is cleared and moved between layouts a single time.
        for (const RecordedDispatch& c : commands_) {
            for (const Binding& b : pipelineOf(c)->bindings) {
                if (b.kind == Binding::buffer) continue;
                auto t = textureAt(c, b);
                if (std::find(touched_.begin(), touched_.end(), t) == touched_.end()) touched_.push_back(t);
            }
        }
    }

    // New textures are cleared (as Metal's and the software device's start),
    // and the host's writes into shared textures uploaded, each in the
    // transfer layout, then every texture is left in the general layout.
    void prepareTextures(VkCommandBuffer cb) {
        Impl& d = *d_;
        std::vector<std::shared_ptr<VkTexture>> prepared;
        // Textures that are initialised and have no pending host writes already hold their
        // contents in the general layout and are left alone. If that goes for all of them, no
        // barrier is recorded.
        for (const auto& t : touched_)
            if (!t->initialized || t->dirty) prepared.push_back(t);
        if (prepared.empty()) return;
        std::vector<VkImageMemoryBarrier> in, out;
        for (const auto& t : prepared) {
            // Starting from the undefined layout lets the driver discard the old contents, which
            // is right only for a texture about to be cleared. The source access can be 0 because
            // the barrier at the start of submit already covers earlier writes.
            in.push_back(layout(*t, t->initialized ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT));
            out.push_back(layout(*t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT));
        }
        changeLayouts(d, cb, kWork, VK_PIPELINE_STAGE_TRANSFER_BIT, in);
        const VkClearColorValue zero{};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        bool cleared = false;
        for (const auto& t : prepared) {
            if (t->initialized) continue;
            d.vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
            cleared = true;
        }
        // A new texture with host data is cleared and then partly overwritten. Both are transfer
        // writes to the same image, so without this barrier the clear could land on top of the
        // upload.
        if (cleared) {
            barrier(d, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
        }
        for (const auto& t : prepared) {
            if (t->dirty) upload(cb, t);
        }
        // Makes the clears and uploads visible to the shaders and returns the images to the layout
        // that bind puts into the descriptors.
        changeLayouts(d, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, out);
    }

    // The box of a shared texture that the host wrote, from its copy.
    void upload(VkCommandBuffer cb, const std::shared_ptr<VkTexture>& t) {
        const Region& r = t->dirtyBox;
        VkBufferImageCopy copy{};
        // The copy starts at the box's first texel but steps by whole texture rows, hence the row
        // length of the full width. For a box at (0, 10, 0) in a half-float texture 64 wide, the
        // offset is 10 * 64 * 8 = 5120 bytes.
        copy.bufferOffset = t->offsetOf(r.origin.x, r.origin.y, r.origin.z);
        copy.bufferRowLength = static_cast<std::uint32_t>(t->width());
        copy.bufferImageHeight = static_cast<std::uint32_t>(t->height());
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageOffset = {r.origin.x, r.origin.y, r.origin.z};
        copy.imageExtent = {static_cast<std::uint32_t>(r.size.width), static_cast<std::uint32_t>(r.size.height),
                            static_cast<std::uint32_t>(r.size.depth)};
        d_->vkCmdCopyBufferToImage(cb, t->mirror.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        uploaded_.push_back(t);
    }

    // The passes, each seeing the writes of the ones before; written gets
    // the shared textures they write.
    bool recordPasses(VkCommandBuffer cb, VkDeviceSize stride, std::vector<std::shared_ptr<VkTexture>>& written,
                      std::string& why) {
        Impl& d = *d_;
        // Follows the order in which the dispatches were encoded. Dispatch i finds its uniforms at
        // i * stride: with a stride of 384 the third one starts at byte 768.
        for (std::size_t i = 0; i < commands_.size(); ++i) {
            const RecordedDispatch& c = commands_[i];
            const VkPipelineState& pipeline = *pipelineOf(c);
            VkDescriptorSet set = VK_NULL_HANDLE;
            // The block's range is the size this dispatch supplied and not the stride, so a kernel
            // is not given the padding.
            if (!bind(c, VkDescriptorBufferInfo{uniforms_->buffer, i * stride, c.buffers[0].size()}, set, written, why))
                return false;
            d.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
            d.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
            // A grid with an empty side records no dispatch. Its set is still bound, and shared
            // textures it names as outputs are still copied back.
            if (c.grid.width > 0 && c.grid.height > 0 && c.grid.depth > 0) {
                d.vkCmdDispatch(cb, static_cast<std::uint32_t>(groupsFor(c.grid.width)),
                                static_cast<std::uint32_t>(groupsFor(c.grid.height)), 1);
            }
            // Orders each pass against the next. Shader writes become visible to later sampling
            // and storage access, and to the transfer read of copyBack after the last pass.
            barrier(d, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
        }
        return true;
    }

    // A descriptor set holding the dispatch's uniform block and textures.
    bool bind(const RecordedDispatch& c, const VkDescriptorBufferInfo& block, VkDescriptorSet& set,
              std::vector<std::shared_ptr<VkTexture>>& written, std::string& why) {
        Impl& d = *d_;
        const VkPipelineState& pipeline = *pipelineOf(c);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = descriptors_;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &pipeline.setLayout;
        if (!vk(d.vkAllocateDescriptorSets(d.device, &ai, &set), "descriptor set", why)) return false;
        const std::size_t nb = pipeline.bindings.size();
        std::vector<VkWriteDescriptorSet> writes(nb);
        // Sized in advance because the descriptor writes point into this array. Growing it inside
        // the loop would move the elements and leave those pointers dangling.
        std::vector<VkDescriptorImageInfo> images(nb);
        for (std::size_t k = 0; k < nb; ++k) {
            const Binding& b = pipeline.bindings[k];
            VkWriteDescriptorSet& w = writes[k];
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = set;
            w.dstBinding = b.binding;
            w.descriptorCount = 1;
            if (b.kind == Binding::buffer) {
                w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                // Points at a temporary made in the call from recordPasses. It lives until bind
                // returns, and vkUpdateDescriptorSets has read it by then.
                w.pBufferInfo = &block;
                continue;
            }
            auto t = textureAt(c, b);
            images[k] = {VK_NULL_HANDLE, t->view, VK_IMAGE_LAYOUT_GENERAL};
            w.pImageInfo = &images[k];
            if (b.kind == Binding::storage2D) {
                w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                // A storage binding is taken as a write. Only shared textures are listed, since
                // the others have no mirror to copy into, and each is listed once even when
                // several passes write it.
                if (t->shared() && std::find(written.begin(), written.end(), t) == written.end()) written.push_back(t);
            } else {
                w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
                images[k].sampler = d.sampler;
            }
        }
        // Must happen before the set is bound in the command buffer: changing a set after it has
        // been recorded would invalidate the recording.
        d.vkUpdateDescriptorSets(d.device, static_cast<std::uint32_t>(nb), writes.data(), 0, nullptr);
        return true;
    }

    // The shared textures the passes wrote, back to the host's copy.
    void copyBack(VkCommandBuffer cb, const std::vector<std::shared_ptr<VkTexture>>& written) {
        // Runs once after the last pass, so the host sees the final contents of each texture and
        // not those between passes.
        if (written.empty()) return;
        Impl& d = *d_;
        std::vector<VkImageMemoryBarrier> in, out;
        for (const auto& t : written) {
            // Waits for the shader writes and moves each image to the layout for reading by
            // copies. The second list brings it back to the general layout, where the next command
            // buffer expects to find it.
            in.push_back(layout(*t, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT));
            out.push_back(layout(*t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_ACCESS_TRANSFER_READ_BIT, 0));
        }
        changeLayouts(d, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, in);
        for (const auto& t : written) {
            VkBufferImageCopy copy{};
            // Offset, row length and image height stay zero, which Vulkan reads as tightly packed
            // from the start of the buffer. That is the packing of offsetOf, so getBytes finds
            // each texel where it looks.
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {static_cast<std::uint32_t>(t->width()), static_cast<std::uint32_t>(t->height()),
                                static_cast<std::uint32_t>(t->depth())};
            d.vkCmdCopyImageToBuffer(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->mirror.buffer, 1, &copy);
        }
        // Makes the copied bytes available to host reads. Waiting for the fence alone does not do
        // this, so getBytes might otherwise see old contents.
        barrier(d, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                VK_ACCESS_HOST_READ_BIT);
        changeLayouts(d, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, out);
    }

    // The recorded buffer onto the queue, with a fence to wait on.
    bool queue(VkCommandBuffer cb, std::string& why) {
        Impl& d = *d_;
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // A non-null fence also tells waitUntilCompleted that there is something to wait for, so
        // it is created right before the submission.
        if (!vk(d.vkCreateFence(d.device, &fi, nullptr, &fence_), "fence", why)) return false;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        VkResult r;
        {
            // Vulkan requires calls on one queue not to overlap, and every command buffer of the
            // device submits to the same one. The lock covers only the submission and not the
            // wait.
            std::lock_guard lock(d.queueMutex);
            r = d.vkQueueSubmit(d.queue, 1, &si, fence_);
        }
        if (!vk(r, "submit", why)) {
            // This fence will never be signalled, so it must not remain for a wait to find. The
            // dirty flags are still set at this point, so the host's writes go out with a later
            // buffer.
            d.vkDestroyFence(d.device, fence_, nullptr);
            fence_ = VK_NULL_HANDLE;
            return false;
        }
        // The host's copies are on their way; marked clean now, so that
        // writes made before this buffer completes are not lost.
        for (const auto& t : uploaded_) t->dirty = false;
        return true;
    }

    void readTimings() {
        if (queries_ == VK_NULL_HANDLE) return;
        // Called after the fence has signalled, so the results should be there and no wait flag is
        // passed. If the query fails, the timings of the previous buffer are kept.
        std::uint64_t ticks[stampCount] = {};
        if (d_->vkGetQueryPoolResults(d_->device, queries_, 0, stampCount, sizeof ticks, ticks, sizeof ticks[0],
                                      VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            return;
        // The period is in nanoseconds per tick, and the factor 1e-6 turns that into milliseconds.
        // With a period of 40, a difference of 50,000 ticks is 2 ms.
        const double ms = static_cast<double>(d_->limits.timestampPeriod) * 1e-6;
        const auto between = [&](Stamp from, Stamp to) { return static_cast<double>(ticks[to] - ticks[from]) * ms; };
        std::lock_guard lock(d_->timingsMutex);
        d_->timings = {between(begun, uploaded), between(uploaded, passed), between(passed, copiedBack)};
    }

    // Everything made for one submission; the commands' textures and
    // pipelines are held until now.
    void release() {
        Impl& d = *d_;
        // Reached from a failed commit, from the wait and from the destructor, and in each case
        // only when the GPU is no longer using the objects. Handles are set to null afterwards, so
        // a second call does nothing. Destroying the two pools also frees the command buffer and
        // descriptor sets taken from them.
        if (fence_ != VK_NULL_HANDLE) d.vkDestroyFence(d.device, fence_, nullptr);
        if (queries_ != VK_NULL_HANDLE) d.vkDestroyQueryPool(d.device, queries_, nullptr);
        if (pool_ != VK_NULL_HANDLE) d.vkDestroyCommandPool(d.device, pool_, nullptr);
        if (descriptors_ != VK_NULL_HANDLE) d.vkDestroyDescriptorPool(d.device, descriptors_, nullptr);
        fence_ = VK_NULL_HANDLE;
        queries_ = VK_NULL_HANDLE;
        pool_ = VK_NULL_HANDLE;
        descriptors_ = VK_NULL_HANDLE;
        uniforms_.reset();
        // Drops the references that kept textures and pipelines alive while the GPU used them. The
        // caller may have let go of its own long before.
        commands_.clear();
        touched_.clear();
        uploaded_.clear();
    }

    std::shared_ptr<Impl> d_;
    std::vector<RecordedDispatch> commands_;
    std::vector<std::shared_ptr<VkTexture>> touched_, uploaded_;
    std::unique_ptr<Buffer> uniforms_;
    VkDescriptorPool descriptors_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkQueryPool queries_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::atomic<CommandBufferStatus> status_{CommandBufferStatus::notEnqueued};
    std::shared_ptr<Error> error_;
};


// The device operations on one Vulkan device.
class VulkanMetalDevice final : public VulkanDevice {
public:
    explicit VulkanMetalDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    bool supports32BitFloatFiltering() const override { return impl_->filters32; }
    std::shared_ptr<CommandQueue> newCommandQueue() override {
        return std::make_shared<QueueOf<VkCommandBufferImpl, Impl>>(impl_);
    }
    int maxTextureSize2D() const override {
        // The limit is unsigned and the interface returns int. Capping it at 1 << 30 keeps a
        // driver that reports a huge value from turning into a negative size.
        return static_cast<int>(std::min<std::uint32_t>(impl_->limits.maxImageDimension2D, 1u << 30));
    }
    int maxTextureSize3D() const override {
        return static_cast<int>(std::min<std::uint32_t>(impl_->limits.maxImageDimension3D, 1u << 30));
    }
    std::string apiName() const override { return "Vulkan"; }

    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions&,
                                                  std::shared_ptr<Error>* error) override {
        auto refuse = [&](const std::string& why) -> std::shared_ptr<Library> {
            if (error) *error = std::make_shared<Error>(Error{why});
            return nullptr;
        };
        // The kernels were compiled after this very definition text.
        if (source.compare(0, std::strlen(spirv::kDefines), spirv::kDefines) != 0)
            return refuse("the uniform and kernel definitions differ from those the SPIR-V kernels were built with");
        // The source is parsed for the names and parameters of its kernels; what runs on the GPU
        // is the SPIR-V. The checks below make sure the two describe the same bindings.
        std::vector<msl::SourceKernel> kernels;
        std::string message;
        if (!msl::compileSource(source, kernels, message)) return refuse(message);
        auto library = std::make_shared<VkLibrary>();
        for (const msl::SourceKernel& k : kernels) {
            const spirv::Module* module = nullptr;
            // Modules are matched by kernel name. A source kernel without one refuses the whole
            // library, so a caller does not get a library with kernels missing.
            for (std::size_t i = 0; i < spirv::kModuleCount; ++i)
                if (k.name == spirv::kModules[i].name) module = &spirv::kModules[i];
            if (module == nullptr) return refuse("no SPIR-V kernel " + k.name);
            std::vector<Binding> bindings;
            std::string why;
            if (!reflect(module->words, module->count, bindings, why)) return refuse(k.name + ": " + why);
            // Parameter lists that disagree would put textures into the wrong slots at dispatch.
            // Finding this at compile time gives an error that names the kernel.
            if (!sameBindings(k, bindings))
                return refuse(k.name + ": the SPIR-V kernel binds other textures than the source");
            library->functions.push_back(std::make_shared<VkFunction>(k.name, *module, std::move(bindings)));
        }
        return library;
    }

    std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(const std::shared_ptr<Function>& function,
                                                                              std::shared_ptr<Error>* error) override {
        // The cast gives null for a missing function and for one made by another device, and both
        // are refused with the same message.
        const auto* f = dynamic_cast<const VkFunction*>(function.get());
        if (f == nullptr) {
            if (error) *error = std::make_shared<Error>(Error{"Not a function of this device"});
            return nullptr;
        }
        // The pipeline gets its own copies of the name and bindings, so the function and its
        // library can be released while the pipeline is in use.
        auto pipeline = std::make_shared<VkPipelineState>(impl_, f->name(), f->bindings);
        const VkResult r = pipeline->make(f->module);
        if (r != VK_SUCCESS) {
            if (error) *error = std::make_shared<Error>(Error{f->name() + ": " + resultText(r)});
            return nullptr;
        }
        return pipeline;
    }

    std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& desc) override {
        const bool is3d = desc.textureType == TextureType::type3D;
        const int limit = is3d ? maxTextureSize3D() : maxTextureSize2D();
        // The device's own limits apply here: a 3D texture is held to the 3D limit on all three
        // sides, and a 2D one must have depth 1. Mipmapped textures are refused because images are
        // made with one level. These refusals leave no allocation message.
        if (desc.width < 1 || desc.height < 1 || desc.depth < 1 || (!is3d && desc.depth != 1) || desc.width > limit ||
            desc.height > limit || desc.depth > limit || desc.mipmapped) {
            return nullptr;
        }
        auto t = std::make_shared<VkTexture>(impl_, desc);
        const VkResult r = t->make();
        if (r != VK_SUCCESS) {
            // The caller only gets null, so the reason is kept for check, which reports it if a
            // dispatch then lacks a texture. The partly built texture frees itself when t goes out
            // of scope.
            impl_->noteAllocationProblem(isOutOfMemory(r) ? "Out of GPU memory for a " + std::to_string(desc.width) +
                                                                " x " + std::to_string(desc.height) + " texture"
                                                          : "GPU texture: " + resultText(r));
            return nullptr;
        }
        return t;
    }

    const VulkanDeviceInfo& info() const override { return impl_->info; }
    std::vector<std::string> validationMessages() const override {
        std::lock_guard lock(impl_->inst.messagesMutex);
        return impl_->inst.messages;
    }
    VulkanTimings lastTimings() const override {
        std::lock_guard lock(impl_->timingsMutex);
        return impl_->timings;
    }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace

// ---------------------------------------------------------------- device ----

std::shared_ptr<VulkanDevice> VulkanDevice::create(const VulkanOptions& options, std::string& message) {
    // Everything made from here on hangs off this object, so each early return below cleans up
    // through the destructors of Impl and Instance.
    auto impl = std::make_shared<Impl>();
    Instance& inst = impl->inst;
    if (!openInstance(inst, options, message)) return nullptr;

    // The best usable device: a real GPU, or a CPU driver when any will do.
    VkPhysicalDevice best = VK_NULL_HANDLE;
    int bestRank = 0;
    bool sawCpu = false;
    // Keeps the highest ranked device that has a compute queue and the formats. With an integrated
    // and a discrete GPU, both usable, the ranks are 3 and 4 and the discrete one is taken
    // whatever the order.
    for (VkPhysicalDevice pd : physicalDevices(inst)) {
        VkPhysicalDeviceProperties p{};
        inst.vkGetPhysicalDeviceProperties(pd, &p);
        const int r = rank(p.deviceType);
        if (r == 1) sawCpu = true;
        // Unknown device types are always passed over, and a CPU driver unless any device was
        // allowed. A software driver is thus not picked up silently in place of a GPU.
        if (r == 0 || (r == 1 && !options.anyDevice)) continue;
        if (computeFamily(inst, pd) < 0 || !formatsUsable(inst, pd)) continue;
        // The strict comparison keeps the first of several equally ranked devices, so the driver's
        // own order decides between two discrete GPUs.
        if (r > bestRank) {
            best = pd;
            bestRank = r;
        }
    }
    if (best == VK_NULL_HANDLE) {
        // Distinguishes a machine that has only a CPU driver, where asking for it by name would
        // help, from one with nothing usable.
        message = sawCpu && !options.anyDevice ? "No Vulkan GPU (only a CPU driver, used when asked for by name)"
                                               : "No Vulkan device";
        return nullptr;
    }
    impl->physical = best;
    impl->info = describe(inst, best);
    impl->family = static_cast<std::uint32_t>(computeFamily(inst, best));
    VkPhysicalDeviceProperties props{};
    inst.vkGetPhysicalDeviceProperties(best, &props);
    impl->limits = props.limits;
    inst.vkGetPhysicalDeviceMemoryProperties(best, &impl->memory);
    VkFormatProperties full{};
    inst.vkGetPhysicalDeviceFormatProperties(best, kFloat, &full);
    // formatsUsable does not demand this feature, so a device may be chosen without it. Callers
    // have to ask supports32BitFloatFiltering before relying on smooth sampling of 32-bit
    // textures.
    impl->filters32 = (full.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    {
        std::uint32_t n = 0;
        inst.vkGetPhysicalDeviceQueueFamilyProperties(best, &n, nullptr);
        std::vector<VkQueueFamilyProperties> families(n);
        inst.vkGetPhysicalDeviceQueueFamilyProperties(best, &n, families.data());
        // The index is valid because the chosen device passed the computeFamily test. A family
        // with zero valid bits does not support timestamps, and a zero period could not be
        // converted to time.
        impl->timestamps = families[impl->family].timestampValidBits > 0 && props.limits.timestampPeriod > 0.0f;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = impl->family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    // No extensions or optional features are requested, so the kernels have to keep to what every
    // Vulkan device offers. On failure the handle is reset to null, which the Impl destructor
    // takes to mean that there is no device to destroy.
    VkResult r = inst.vkCreateDevice(best, &di, nullptr, &impl->device);
    if (r != VK_SUCCESS) {
        impl->device = VK_NULL_HANDLE;
        message = "Vulkan device " + impl->info.name + ": " + resultText(r);
        return nullptr;
    }
// Resolves each function for this very device, which avoids the loader's extra step of finding the
// driver at every call. This must come before the first use of any device function, including
// those in the Impl destructor.
#define BWK_VK_LOAD_DEVICE(name) \
    impl->name = reinterpret_cast<PFN_##name>(inst.vkGetDeviceProcAddr(impl->device, #name));
    BWK_VK_DEVICE_FUNCTIONS(BWK_VK_LOAD_DEVICE)
#undef BWK_VK_LOAD_DEVICE
    impl->vkGetDeviceQueue(impl->device, impl->family, 0, &impl->queue);

    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // The one sampler shared by all kernels. Coordinates are normalised because the field for the
    // other mode is left at zero, and the maximum level is 0 as each image has a single level.
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    if ((r = impl->vkCreateSampler(impl->device, &si, nullptr, &impl->sampler)) != VK_SUCCESS) {
        impl->sampler = VK_NULL_HANDLE;
        message = "Vulkan sampler: " + resultText(r);
        return nullptr;
    }
    return std::make_shared<VulkanMetalDevice>(std::move(impl));
}

}  // namespace bwk::mtl
