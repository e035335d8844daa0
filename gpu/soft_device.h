// The software Metal device: runs the kernel source that this build compiled
// as C++ on the CPU, with the texture formats, sampler, pipelines, dispatch
// and command buffers of the Metal layer. It counts what it is asked to do,
// so tests can see the renderer's caching and pass sequence.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/metal.h"

namespace bwk::mtl {

struct DispatchRecord {
    std::string kernel;
    int width = 0, height = 0;
};

class SoftwareDevice : public Device {
public:
    SoftwareDevice();
    ~SoftwareDevice() override;

    bool supports32BitFloatFiltering() const override { return true; }
    std::shared_ptr<CommandQueue> newCommandQueue() override;
    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                  std::shared_ptr<Error>* error) override;
    std::shared_ptr<ComputePipelineState> newComputePipelineStateWithFunction(
        const std::shared_ptr<Function>& function, std::shared_ptr<Error>* error) override;
    std::shared_ptr<Texture> newTextureWithDescriptor(const TextureDescriptor& descriptor) override;

    // What the device has been asked to do so far.
    struct Counts {
        int compiles = 0;          // newLibraryWithSource calls
        int texturesCreated = 0;   // textures made, of any kind
        int texturesAlive = 0;     // of those, not yet released
        int lutUploads = 0;        // region copies into 3D textures
        int commandBuffers = 0;    // command buffers committed
    };
    Counts counts() const;
    // The dispatches of the last committed command buffer, in order.
    std::vector<DispatchRecord> lastDispatches() const;
    // The safe math mode was asked for by every compile so far.
    bool allCompilesSafe() const;

    // Test controls. A failing device makes every committed command buffer end
    // with status error, with an error object carrying message when withError
    // is true, without one otherwise.
    void failCommandBuffers(bool fail, bool withError = true, std::string message = "");
    // A dry device gives textures no storage and runs no kernel; bindings are
    // still checked and dispatches recorded. For pass-sequence and caching
    // checks at sizes too large to render here.
    void setDry(bool dry);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide software device that createSystemDefaultDevice returns
// once useSoftwareDeviceAsDefault() has been called.
std::shared_ptr<SoftwareDevice> sharedSoftwareDevice();

}  // namespace bwk::mtl
