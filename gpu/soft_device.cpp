/*
 * Runs the kernels on the CPU behind the Metal-layer interface, as C++ functions built into the
 * program. Source text is parsed into kernel descriptions, a function picked from the library
 * becomes a pipeline when a built-in kernel has the same name and argument kinds, and a command
 * buffer replays its recorded dispatches through that pipeline. Textures are plain host arrays
 * that the kernels reach through a store description. The device, its textures and its command
 * buffers share one State, whose mutex guards the counters, the last dispatch list and the test
 * switches. Work starts on another thread at commit, so results and counts are settled once
 * waitUntilCompleted has returned.
 */
#include "gpu/soft_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/buf.h"
#include "gpu/compiled_kernels.h"
#include "gpu/msl/texture_store.h"
#include "gpu/recording.h"
#include "gpu/soft_compile.h"

namespace bwk::mtl {

// Held through shared_ptr by the device, its textures and its command buffers, so a texture that
// outlives the device can still take itself off texturesAlive. The members after the mutex are
// read and written with it held, because the runner threads use them too.
struct SoftwareDevice::State {
    mutable std::mutex mutex;
    Counts counts;
    std::vector<DispatchRecord> last;
    bool allSafe = true;
    bool fail = false;
    bool failWithError = true;
    std::string failMessage;
    bool dry = false;
};

namespace {

using State = SoftwareDevice::State;

class SoftTexture final : public Texture {
public:
    SoftTexture(const TextureDescriptor& d, std::shared_ptr<State> state, bool dry)
        : desc_(d), state_(std::move(state)) {
        store_.w = d.width;
        store_.h = d.height;
        store_.d = d.textureType == TextureType::type3D ? d.depth : 1;
        store_.is3d = d.textureType == TextureType::type3D;
        store_.format = d.pixelFormat == PixelFormat::rgba32Float ? msl::TexelFormat::rgba32Float
                                                                  : msl::TexelFormat::rgba16Float;
        // The cast comes first so that the product is computed in size_t. A 16384 x 16384 x 8
        // volume has 8,589,934,592 elements, more than an int holds. The count is in channels,
        // four to a texel.
        const std::size_t n = static_cast<std::size_t>(store_.w) * store_.h * store_.d * 4;
        if (!dry) {
            if (store_.format == msl::TexelFormat::rgba32Float) {
                f32_.assign(n, 0.0f);
                store_.f32 = f32_.data();
            } else {
                f16_.assign(n, 0);
                store_.f16 = f16_.data();
            }
        }
        // Counting comes after the allocation. If assign throws bad_alloc the destructor does not
        // run, so an earlier increment of texturesAlive would have no decrement to match it.
        std::lock_guard lock(state_->mutex);
        ++state_->counts.texturesCreated;
        ++state_->counts.texturesAlive;
    }
    ~SoftTexture() override {
        std::lock_guard lock(state_->mutex);
        --state_->counts.texturesAlive;
    }

    TextureType textureType() const override { return desc_.textureType; }
    PixelFormat pixelFormat() const override { return desc_.pixelFormat; }
    int width() const override { return store_.w; }
    int height() const override { return store_.h; }
    int depth() const override { return store_.d; }
    const msl::Store* store() const { return &store_; }

    void replaceRegion(const Region& r, int, int, const void* bytes, std::size_t bytesPerRow,
                       std::size_t bytesPerImage) override {
        // The access check runs before the counter, so a refused call throws without being counted
        // as an upload. A dry texture still counts it, because the early return for missing
        // storage comes afterwards.
        hostAccess(r);
        if (store_.is3d) {
            std::lock_guard lock(state_->mutex);
            ++state_->counts.lutUploads;
        }
        if (store_.f32 == nullptr && store_.f16 == nullptr) return;  // dry
        const std::size_t texel = texelBytes();
        for (int z = 0; z < r.size.depth; ++z) {
            for (int y = 0; y < r.size.height; ++y) {
                const auto* row = static_cast<const unsigned char*>(bytes) + z * bytesPerImage + y * bytesPerRow;
                std::memcpy(raw(r.origin.x, r.origin.y + y, r.origin.z + z), row, texel * r.size.width);
            }
        }
    }

    void getBytes(void* bytes, std::size_t bytesPerRow, const Region& r, int) const override {
        hostAccess(r);
        const std::size_t texel = texelBytes();
        // Copies the single slice at origin.z, whatever depth the region gives. A dry texture has
        // no storage, so its rows are filled with zeros and the caller still gets defined bytes.
        for (int y = 0; y < r.size.height; ++y) {
            auto* row = static_cast<unsigned char*>(bytes) + y * bytesPerRow;
            if (store_.f32 == nullptr && store_.f16 == nullptr) {
                std::memset(row, 0, texel * r.size.width);
            } else {
                std::memcpy(row, raw(r.origin.x, r.origin.y + y, r.origin.z), texel * r.size.width);
            }
        }
    }

private:
    std::size_t texelBytes() const { return store_.format == msl::TexelFormat::rgba32Float ? 16 : 8; }
    unsigned char* raw(int x, int y, int z) const {
        // The index counts channels and not bytes, since it is added to a float or 16-bit pointer
        // before the cast. A dry texture has neither pointer, so callers test for that first.
        const std::size_t i = store_.index(x, y, z);
        return store_.f32 != nullptr ? reinterpret_cast<unsigned char*>(store_.f32 + i)
                                     : reinterpret_cast<unsigned char*>(store_.f16 + i);
    }
    // Only shared textures can be read or written by the host, and only
    // within their bounds.
    void hostAccess(const Region& r) const {
        if (desc_.storageMode != StorageMode::shared) {
            throw std::logic_error("host access to a private texture");
        }
        // The far edge is exclusive: on a texture 64 wide, origin 0 with width 64 passes and
        // origin 1 with width 64 throws. A region of zero size inside the bounds passes and copies
        // nothing.
        if (r.origin.x < 0 || r.origin.y < 0 || r.origin.z < 0 || r.size.width < 0 || r.size.height < 0 ||
            r.size.depth < 0 || r.origin.x + r.size.width > store_.w || r.origin.y + r.size.height > store_.h ||
            r.origin.z + r.size.depth > store_.d) {
            throw std::out_of_range("texture region out of bounds");
        }
    }

    TextureDescriptor desc_;
    std::shared_ptr<State> state_;
    msl::Store store_;
    std::vector<float> f32_;
    std::vector<std::uint16_t> f16_;
};

class SoftFunction final : public Function {
public:
    explicit SoftFunction(msl::SourceKernel k) : kernel(std::move(k)) {}
    std::string name() const override { return kernel.name; }
    msl::SourceKernel kernel;
};

class SoftLibrary final : public Library {
public:
    explicit SoftLibrary(std::vector<msl::SourceKernel> k) : kernels_(std::move(k)) {}
    std::shared_ptr<Function> newFunctionWithName(const std::string& name) override {
        // Each call returns a new function with its own copy of the kernel description, so the
        // function does not depend on the library staying alive. An unknown name gives null.
        for (const auto& k : kernels_) {
            if (k.name == name) return std::make_shared<SoftFunction>(k);
        }
        return nullptr;
    }

private:
    std::vector<msl::SourceKernel> kernels_;
};

class SoftPipeline final : public ComputePipelineState {
public:
    SoftPipeline(const msl::CompiledKernel& c, msl::SourceKernel k) : compiled(c), kernel(std::move(k)) {}
    // A reference into the table of compiled kernels, so that table has to outlive the pipeline.
    // The source kernel beside it is a copy.
    const msl::CompiledKernel& compiled;
    msl::SourceKernel kernel;
};

class SoftCommandBuffer final : public CommandBuffer {
public:
    explicit SoftCommandBuffer(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder() override {
        return std::make_shared<RecordingEncoder>(commands_);
    }

    // Joining here is required: execute works on this object's members, and destroying a
    // std::thread that is still joinable ends the process.
    ~SoftCommandBuffer() override { waitUntilCompleted(); }

    // The work runs on a thread of its own (its passes spread over workers)
    // until waitUntilCompleted; the caller may encode nothing more meanwhile.
    void commit() override {
        // Commit a buffer once. Assigning a new thread over one that is still joinable would call
        // std::terminate.
        status_ = CommandBufferStatus::committed;
        try {
            runner_ = std::thread([this] { execute(); });
        } catch (const std::system_error&) {
            execute();  // no thread to spare: run on the caller's
        }
    }
    void waitUntilCompleted() override {
        if (runner_.joinable()) runner_.join();
    }
    CommandBufferStatus status() const override { return status_; }
    std::shared_ptr<Error> error() const override { return error_; }

private:
    void execute() {
        // An exception that leaves a thread's function ends the process, so failures such as
        // bad_alloc are turned into an error status here.
        try {
            bool dry = false;
            {
                std::lock_guard lock(state_->mutex);
                ++state_->counts.commandBuffers;
                state_->last.clear();
                // The list is written before the bindings are checked, so a dispatch that is
                // refused later still appears in lastDispatches. One without a pipeline is listed
                // with an empty name.
                for (const auto& c : commands_) {
                    const SoftPipeline* pipeline = c.pipelineAs<SoftPipeline>();
                    state_->last.push_back({pipeline ? pipeline->kernel.name : std::string(), c.grid.width,
                                            c.grid.height});
                }
                dry = state_->dry;
                if (state_->fail) {
                    fail(state_->failWithError ? state_->failMessage : std::string(), state_->failWithError);
                    return;
                }
            }
            // Dispatches run one after another, each finishing before the next starts, so a pass
            // can read what the one before wrote. The first failure ends the buffer and skips the
            // rest.
            for (const auto& c : commands_) {
                std::string why;
                if (!run(c, dry, why)) {
                    fail(why, true);
                    return;
                }
            }
            // The bound textures are let go before the status changes, so a caller that sees
            // completed also sees texturesAlive without those that only this buffer still held.
            commands_.clear();
            status_ = CommandBufferStatus::completed;
        } catch (const std::exception& e) {  // out of memory, no worker threads
            fail(e.what(), true);
        }
    }

    void fail(const std::string& message, bool withError) {
        if (withError) error_ = std::make_shared<Error>(Error{message});
        commands_.clear();
        status_ = CommandBufferStatus::error;
    }

    // Binds the command's parameters and runs one thread per grid point,
    // rows spread over worker threads.
    static bool run(const RecordedDispatch& c, bool dry, std::string& why) {
        const SoftPipeline* pipeline = c.pipelineAs<SoftPipeline>();
        if (pipeline == nullptr) {
            why = "Dispatch without a compute pipeline";
            return false;
        }
        const auto& params = pipeline->kernel.params;
        // One slot for each kernel parameter, in declaration order, which is how the compiled
        // function finds its arguments. The slot of a thread position stays null, as the position
        // is passed separately as x and y.
        std::vector<const void*> args(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const msl::KernelParam& p = params[i];
            if (p.kind == msl::KernelParam::threadPosition) continue;
            if (p.index < 0 || p.index >= kBindingSlots) {
                why = "Binding index out of range in " + pipeline->kernel.name;
                return false;
            }
            if (p.kind == msl::KernelParam::buffer) {
                if (!c.hasBuffer[p.index] || c.buffers[p.index].empty()) {
                    why = "Missing buffer " + std::to_string(p.index) + " for " + pipeline->kernel.name;
                    return false;
                }
                args[i] = c.buffers[p.index].data();
                continue;
            }
            const auto* t = dynamic_cast<const SoftTexture*>(c.textures[p.index].get());
            const bool want3d = p.kind == msl::KernelParam::texture3d;
            if (t == nullptr || (t->textureType() == TextureType::type3D) != want3d) {
                why = "Missing texture " + std::to_string(p.index) + " for " + pipeline->kernel.name;
                return false;
            }
            args[i] = t->store();
        }
        // Returning here, after the binding checks, lets a dry run report missing buffers and
        // textures exactly as a real one does.
        if (dry) return true;
        const msl::KernelThread thread = pipeline->compiled.run;
        const int w = std::max(c.grid.width, 0);
        // A negative size counts as zero and so runs nothing. A grid of 1920 x 1080 x 1 gives 1080
        // rows of 1920 calls; rows may run at the same time, so a kernel cannot rely on their
        // order.
        const int h = std::max(c.grid.height, 0) * std::max(c.grid.depth, 0);
        const void* const* a = args.data();
        parallelRows(h, [&](int y) {
            for (int x = 0; x < w; ++x) thread(a, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        });
        return true;
    }

    std::shared_ptr<State> state_;
    std::vector<RecordedDispatch> commands_;
    std::atomic<CommandBufferStatus> status_{CommandBufferStatus::notEnqueued};
    std::shared_ptr<Error> error_;  // set before status_ turns to error
    std::thread runner_;
};

bool kindsMatch(const msl::SourceKernel& k, const msl::CompiledKernel& c) {
    // Compares count, kind and order, because arguments are passed by position. Without this a
    // kernel edited in the source but not in the built-in table would receive pointers of the
    // wrong type.
    if (k.params.size() != c.params.size()) return false;
    for (std::size_t i = 0; i < k.params.size(); ++i) {
        const msl::ArgKind want = k.params[i].kind == msl::KernelParam::texture2d   ? msl::ArgKind::texture2d
                                  : k.params[i].kind == msl::KernelParam::texture3d ? msl::ArgKind::texture3d
                                  : k.params[i].kind == msl::KernelParam::buffer    ? msl::ArgKind::buffer
                                                                                    : msl::ArgKind::threadPosition;
        if (c.params[i] != want) return false;
    }
    return true;
}

}  // namespace

SoftwareDevice::SoftwareDevice() : state_(std::make_shared<State>()) {}
SoftwareDevice::~SoftwareDevice() = default;

std::shared_ptr<CommandQueue> SoftwareDevice::newCommandQueue() {
    return std::make_shared<QueueOf<SoftCommandBuffer, State>>(state_);
}

std::shared_ptr<Library> SoftwareDevice::newLibraryWithSource(const std::string& source,
                                                              const CompileOptions& options,
                                                              std::shared_ptr<Error>* error) {
    {
        // Counted before parsing, so a compile that fails is included. allSafe is never set back
        // to true here: one compile in another math mode settles it for the life of the device.
        std::lock_guard lock(state_->mutex);
        ++state_->counts.compiles;
        if (options.mathMode != MathMode::safe) state_->allSafe = false;
    }
    std::vector<msl::SourceKernel> kernels;
    std::string message;
    if (!msl::compileSource(source, kernels, message)) {
        if (error) *error = std::make_shared<Error>(Error{message});
        return nullptr;
    }
    return std::make_shared<SoftLibrary>(std::move(kernels));
}

std::shared_ptr<ComputePipelineState> SoftwareDevice::newComputePipelineStateWithFunction(
    const std::shared_ptr<Function>& function, std::shared_ptr<Error>* error) {
    const auto* f = dynamic_cast<const SoftFunction*>(function.get());
    if (f != nullptr) {
        // Name and argument kinds must both match. A null function, or one made by another device,
        // fails the cast above and ends in the same error.
        for (const auto& c : msl::compiledKernels()) {
            if (f->kernel.name == c.name && kindsMatch(f->kernel, c)) {
                return std::make_shared<SoftPipeline>(c, f->kernel);
            }
        }
    }
    if (error) *error = std::make_shared<Error>(Error{"No compiled kernel for this function"});
    return nullptr;
}

std::shared_ptr<Texture> SoftwareDevice::newTextureWithDescriptor(const TextureDescriptor& d) {
    const bool is3d = d.textureType == TextureType::type3D;
    if (d.width < 1 || d.height < 1 || d.depth < 1 || (!is3d && d.depth != 1) || d.width > 16384 ||
        d.height > 16384 || (is3d && d.depth > 2048)) {
        return nullptr;  // Metal refuses such a descriptor
    }
    bool dry;
    {
        // The lock is released before the texture is made, since the SoftTexture constructor takes
        // the same non-recursive mutex and would otherwise block on itself.
        std::lock_guard lock(state_->mutex);
        dry = state_->dry;
    }
    try {
        return std::make_shared<SoftTexture>(d, state_, dry);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

SoftwareDevice::Counts SoftwareDevice::counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

std::vector<DispatchRecord> SoftwareDevice::lastDispatches() const {
    std::lock_guard lock(state_->mutex);
    return state_->last;
}

bool SoftwareDevice::allCompilesSafe() const {
    std::lock_guard lock(state_->mutex);
    return state_->allSafe;
}

void SoftwareDevice::failCommandBuffers(bool fail, bool withError, std::string message) {
    // The switches are read when a buffer executes, not when it is encoded, so set them before the
    // commit they are meant to affect.
    std::lock_guard lock(state_->mutex);
    state_->fail = fail;
    state_->failWithError = withError;
    state_->failMessage = std::move(message);
}

void SoftwareDevice::setDry(bool dry) {
    // Storage is decided when a texture is made and kernel skipping when a buffer executes, so
    // textures that already exist keep whatever storage they have.
    std::lock_guard lock(state_->mutex);
    state_->dry = dry;
}

std::shared_ptr<SoftwareDevice> sharedSoftwareDevice() {
    // A function-local static is initialised once even when several threads arrive together. Its
    // counts and switches are therefore common to every user in the process.
    static const std::shared_ptr<SoftwareDevice> device = std::make_shared<SoftwareDevice>();
    return device;
}


}  // namespace bwk::mtl
