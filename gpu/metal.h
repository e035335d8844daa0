// Our thin Metal layer: exactly the device, queue, library, pipeline,
// texture, encoder and command buffer operations the GPU renderer uses, with
// Metal's names. Objects are shared pointers (released when the last holder
// lets go). Off Apple the only device is the software one (soft_device.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bwk::mtl {

// An error object: its localizedDescription.
struct Error {
    std::string localizedDescription;
};

enum class PixelFormat { rgba16Float, rgba32Float };  // MTLPixelFormatRGBA16Float, ...RGBA32Float
enum class TextureType { type2D, type3D };
enum class StorageMode { shared, private_ };
enum TextureUsage : unsigned { usageShaderRead = 1u, usageShaderWrite = 2u };

struct TextureDescriptor {
    TextureType textureType = TextureType::type2D;
    PixelFormat pixelFormat = PixelFormat::rgba32Float;
    int width = 1, height = 1, depth = 1;
    bool mipmapped = false;
    unsigned usage = usageShaderRead;
    StorageMode storageMode = StorageMode::shared;

    // texture2DDescriptorWithPixelFormat:width:height:mipmapped:
    static TextureDescriptor texture2D(PixelFormat format, int width, int height, bool mipmapped) {
        TextureDescriptor d;
        d.pixelFormat = format;
        d.width = width;
        d.height = height;
        d.mipmapped = mipmapped;
        return d;
    }
};

struct Origin {
    int x = 0, y = 0, z = 0;
};
struct Size {
    int width = 1, height = 1, depth = 1;
};
struct Region {
    Origin origin;
    Size size;
};

class Texture {
public:
    virtual ~Texture() = default;
    virtual TextureType textureType() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int depth() const = 0;
    // replaceRegion:mipmapLevel:slice:withBytes:bytesPerRow:bytesPerImage:
    // (bytesPerImage is read for 3D textures only).
    virtual void replaceRegion(const Region& region, int mipmapLevel, int slice, const void* bytes,
                               std::size_t bytesPerRow, std::size_t bytesPerImage) = 0;
    // replaceRegion:mipmapLevel:withBytes:bytesPerRow:
    void replaceRegion(const Region& region, int mipmapLevel, const void* bytes, std::size_t bytesPerRow) {
        replaceRegion(region, mipmapLevel, 0, bytes, bytesPerRow, 0);
    }
    // getBytes:bytesPerRow:fromRegion:mipmapLevel:
    virtual void getBytes(void* bytes, std::size_t bytesPerRow, const Region& region,
                          int mipmapLevel) const = 0;
};

class Function {
public:
    virtual ~Function() = default;
    virtual std::string name() const = 0;
};

class Library {
public:
    virtual ~Library() = default;
    // newFunctionWithName: none when the library has no such kernel.
    virtual std::shared_ptr<Function> newFunctionWithName(const std::string& name) = 0;
};

class ComputePipelineState {
public:
    virtual ~ComputePipelineState() = default;
};

enum class MathMode { safe = 0, relaxed = 1, fast = 2 };

// MTLCompileOptions
struct CompileOptions {
    MathMode mathMode = MathMode::fast;  // Metal's default; the renderer sets safe
};

class ComputeCommandEncoder {
public:
    virtual ~ComputeCommandEncoder() = default;
    virtual void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& state) = 0;
    virtual void setTexture(const std::shared_ptr<Texture>& texture, int index) = 0;
    // The bytes are copied into the command stream.
    virtual void setBytes(const void* bytes, std::size_t length, int index) = 0;
    // dispatchThreads:threadsPerThreadgroup: grids need not be multiples of
    // the group size.
    virtual void dispatchThreads(Size threads, Size threadsPerThreadgroup) = 0;
    virtual void endEncoding() = 0;
};

// MTLCommandBufferStatus
enum class CommandBufferStatus {
    notEnqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

class CommandBuffer {
public:
    virtual ~CommandBuffer() = default;
    virtual std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() = 0;
    virtual void commit() = 0;
    virtual void waitUntilCompleted() = 0;
    virtual CommandBufferStatus status() const = 0;
    virtual std::shared_ptr<Error> error() const = 0;  // none unless it failed with one
};

class CommandQueue {
public:
    virtual ~CommandQueue() = default;
    virtual std::shared_ptr<CommandBuffer> commandBuffer() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual bool supports32BitFloatFiltering() const = 0;
    virtual std::shared_ptr<CommandQueue> newCommandQueue() = 0;
    // newLibraryWithSource:options:error: none on failure, with *error set
    // when the compiler gives one.
    virtual std::shared_ptr<Library> newLibraryWithSource(const std::string& source,
                                                          const CompileOptions& options,
                                                          std::shared_ptr<Error>* error) = 0;
    // newComputePipelineStateWithFunction:error:
    virtual std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(
        const std::shared_ptr<Function>& function, std::shared_ptr<Error>* error) = 0;
    virtual std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& descriptor) = 0;
    // The largest width or height of a 2D texture and the largest side of
    // a 3D one: Metal's figures unless the device reads its own.
    virtual int maxTextureSize2D() const { return 16384; }
    virtual int maxTextureSize3D() const { return 2048; }
    // The interface named in compile and pipeline messages.
    virtual std::string apiName() const { return "Metal"; }
};

// Which device createSystemDefaultDevice makes off Apple: a real GPU through
// Vulkan when there is one (automatic), any Vulkan device including a CPU
// driver (vulkan, asked for by name), or the software device.
enum class DeviceChoice { automatic, vulkan, software };
void chooseSystemDevice(DeviceChoice choice);

// MTLCreateSystemDefaultDevice: off Apple, the chosen device. None when
// there is no such device; *problem then says why, except for the automatic
// choice finding no GPU, which is no problem.
std::shared_ptr<Device> createSystemDefaultDevice(std::string* problem = nullptr);
void useSoftwareDeviceAsDefault();
// How often createSystemDefaultDevice was called in this process.
int systemDeviceRequests();

}  // namespace bwk::mtl
