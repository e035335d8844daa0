// The GPU renderer: the process-wide GPU state, the uniform block and the
// pass sequence of a frame, on the Metal layer of metal.h.
#include "gpu/metal_render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/detail.h"
#include "engine/sections.h"
#include "gpu/compiled_kernels.h"
#include "gpu/gpu.h"
#include "gpu/kernel_names.h"
#include "gpu/vulkan_device.h"

namespace bwk {

const std::string& kernelSource() {
    static const std::string source = msl::kKernelSource;
    return source;
}

void initGpu(Gpu& g, std::shared_ptr<mtl::Device> device, const std::string& source) {
    g.device = std::move(device);
    if (!g.device) {
        g.error = "No Metal device";
        return;
    }
    if (!g.device->supports32BitFloatFiltering()) {
        g.error = "This GPU can't filter 32-bit float textures";
        return;
    }
    g.queue = g.device->newCommandQueue();
    mtl::CompileOptions options;
    options.mathMode = mtl::MathMode::safe;  // no fast-math relaxations
    std::shared_ptr<mtl::Error> error;
    std::shared_ptr<mtl::Library> library = g.device->newLibraryWithSource(kernelDefines() + source, options, &error);
    if (!library) {
        g.error = g.device->apiName() + " compile: " + (error ? error->localizedDescription : std::string("unknown"));
        return;
    }
    for (const char* name : kKernelNames) {
        std::shared_ptr<mtl::ComputePipelineState> pipeline;
        error = nullptr;
        if (std::shared_ptr<mtl::Function> function = library->newFunctionWithName(name)) {
            pipeline = g.device->newComputePipelineStateWithFunction(function, &error);
        }
        if (!pipeline) {
            g.error = g.device->apiName() + " pipeline " + name;
            if (error && g.device->apiName() != "Metal") g.error += ": " + error->localizedDescription;
            return;
        }
        g.pipelines[name] = std::move(pipeline);
    }
    g.ok = true;
}

Gpu& gpu() {
    static Gpu g;
    static std::once_flag once;
    std::call_once(once, [] {
        // A failure, whatever its kind, is final and keeps its message.
        try {
            std::string problem;
            std::shared_ptr<mtl::Device> device = mtl::createSystemDefaultDevice(&problem);
            initGpu(g, device, kernelSource());
            if (!device && !problem.empty()) g.error = problem;
        } catch (const std::exception& e) {
            g.ok = false;
            g.error = e.what();
        }
    });
    return g;
}

std::uint64_t lutKey(const Lut* lut) {
    constexpr std::uint64_t kPrime = 0x100000001b3ull;
    std::uint64_t key = 0x14650fb0739d0383ull;
    if (!usable(lut)) return (key ^ 2u) * kPrime;
    key = (key ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(lut->size))) * kPrime;
    for (const float f : lut->data) key = (key ^ std::bit_cast<std::uint32_t>(f)) * kPrime;
    return key;
}

UniformBlock baseBlock(const Params& p, int W, int H, const Lut* lut, double time) {
    // Entries that carry a slider unchanged, by the table's slider column.
    static const std::array<int, kUniformCount> slider = [] {
        std::array<int, kUniformCount> s{};
        for (int i = 0; i < kUniformCount; ++i) s[i] = kUniforms[i].slider[0] ? sliderIndex(kUniforms[i].slider) : -1;
        return s;
    }();
    UniformBlock b{};
    for (int i = 0; i < kUniformCount; ++i) {
        if (slider[i] >= 0) b[i] = p.*kFields[slider[i]];
    }

    b[uW] = static_cast<float>(W);
    b[uH] = static_cast<float>(H);

    const bool hasLut = usable(lut);
    b[uLutPos] = lutUniform(hasLut ? p.lutPos : kLutOff);
    b[uLutAmt] = p.lutAmt;
    b[uLutSize] = hasLut ? static_cast<float>(lut->size) : 2.0f;
    for (int c = 0; c < 3; ++c) {
        b[uLutMin0 + c] = hasLut ? lut->domainMin[c] : 0.0f;
        b[uLutMax0 + c] = hasLut ? lut->domainMax[c] : 1.0f;
    }

    float jit[6];
    detail::jitter(p, time, jit);
    const OffsetConsts off = offsetConsts(p, jit, W, H);
    for (int i = 0; i < 6; ++i) b[uOffR0 + i] = off.off[i];
    b[uScaleR] = off.scaleR;
    b[uScaleB] = off.scaleB;

    const GlueConsts glue = glueConsts(p);
    b[uAnch] = glue.an;
    b[uRot] = glue.rot;
    b[uShDir0] = glue.shDir[0];
    b[uShDir1] = glue.shDir[1];
    b[uHiDir0] = glue.hiDir[0];
    b[uHiDir1] = glue.hiDir[1];

    b[uGrit] = detail::kGritGain * p.grainRough;
    b[uGritNorm] = detail::gritNorm(b[uGrit]);
    b[uGrainSolo] = p.isOn(Section::grain) && p.grainSolo ? 1.0f : 0.0f;
    return b;
}

namespace {

std::shared_ptr<mtl::Texture> newTexture2D(mtl::Device& device, mtl::PixelFormat format, int w, int h,
                                           mtl::StorageMode storage) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h, false);
    d.usage = mtl::usageShaderRead | mtl::usageShaderWrite;
    d.storageMode = storage;
    return device.newTextureWithDescriptor(d);
}

// Makes the set for W x H current: kept, exchanged with the spare, or made
// anew (the displaced set becomes the spare when it is small enough).
void chooseTextureSet(Gpu& g, int W, int H) {
    if (W == g.width && H == g.height) return;
    if (W == g.spareWidth && H == g.spareHeight) {
        std::swap(g.tex, g.spare);
        std::swap(g.width, g.spareWidth);
        std::swap(g.height, g.spareHeight);
        return;
    }
    if (g.width > 0 && static_cast<std::int64_t>(g.width) * g.height <= kSpareSetPixels) {
        g.spare = std::move(g.tex);
        g.spareWidth = g.width;
        g.spareHeight = g.height;
    } else {
        g.spare = {};
        g.spareWidth = 0;
        g.spareHeight = 0;
    }
    g.tex = {};
    const int qW = detail::quarterSize(W);
    const int qH = detail::quarterSize(H);
    using mtl::PixelFormat;
    using mtl::StorageMode;
    for (int i = 0; i < kTexCount; ++i) {
        const bool io = i == texSrc || i == texOut;
        const bool full = i <= texGrainTmp;
        g.tex[i] = newTexture2D(*g.device, io ? PixelFormat::rgba32Float : PixelFormat::rgba16Float, full ? W : qW,
                                full ? H : qH, io ? StorageMode::shared : StorageMode::private_);
    }
    g.width = W;
    g.height = H;
}

// The LUT texture for this frame: uploaded only when the key changes.
void chooseLut(Gpu& g, const Lut* lut) {
    const std::uint64_t key = lutKey(lut);
    if (g.texLut && g.lutKey == key) return;
    const bool has = usable(lut);
    const int N = has ? lut->size : 2;
    const std::size_t texels = static_cast<std::size_t>(N) * N * N;
    std::vector<float> cube(texels * 4);
    for (std::size_t i = 0; i < texels; ++i) {
        if (has) {
            cube[4 * i + 0] = lut->data[3 * i + 0];
            cube[4 * i + 1] = lut->data[3 * i + 1];
            cube[4 * i + 2] = lut->data[3 * i + 2];
        } else {  // the identity cube
            cube[4 * i + 0] = static_cast<float>(i & 1u);
            cube[4 * i + 1] = static_cast<float>((i >> 1) & 1u);
            cube[4 * i + 2] = static_cast<float>(i >> 2);
        }
        cube[4 * i + 3] = 1.0f;
    }
    mtl::TextureDescriptor d;
    d.textureType = mtl::TextureType::type3D;
    d.pixelFormat = mtl::PixelFormat::rgba32Float;
    d.width = d.height = d.depth = N;
    d.usage = mtl::usageShaderRead;
    d.storageMode = mtl::StorageMode::shared;
    g.texLut = nullptr;  // the previous cube is released first
    g.texLut = g.device->newTextureWithDescriptor(d);
    if (!g.texLut) return;  // the frame's command buffer fails without it
    const std::size_t row = 16 * static_cast<std::size_t>(N);
    g.texLut->replaceRegion({{0, 0, 0}, {N, N, N}}, 0, 0, cube.data(), row, row * N);
    // The key is recorded only once the texture holds that content, so a
    // failed upload is retried on the next frame.
    g.lutKey = key;
}

// The passes of one frame, encoded into one command buffer: the frame's
// textures, its base block and the working pair that the sections ping-pong
// between.
struct FramePasses {
    Gpu& g;
    const TextureSet& T;
    std::shared_ptr<mtl::ComputeCommandEncoder> encoder;
    const Params& params;
    UniformBlock base;
    int W, H, qW, qH;
    std::uint32_t frame;
    int cur = texWork0;
    int next = texWork1;
    bool grainBuilt = false;

    void encode(const char* kernel, std::initializer_list<std::shared_ptr<mtl::Texture>> textures,
                const UniformBlock& block, int w, int h) {
        encoder->setComputePipelineState(g.pipelines.find(kernel)->second);
        int index = 0;
        for (const auto& t : textures) encoder->setTexture(t, index++);
        encoder->setBytes(block.data(), sizeof(block), 0);
        encoder->dispatchThreads({w, h, 1}, {16, 16, 1});
    }

    // The separable quarter-size blur: target -> scratch across, back into target up.
    void quarterBlur(UniformBlock b, float sigma, int target, int scratch) {
        b[uSigma] = sigma;
        b[uDirX] = 1.0f / static_cast<float>(qW);
        b[uDirY] = 0.0f;
        encode("k_blur", {T[target], T[scratch]}, b, qW, qH);
        b[uDirX] = 0.0f;
        b[uDirY] = 1.0f / static_cast<float>(qH);
        encode("k_blur", {T[scratch], T[target]}, b, qW, qH);
    }

    void blurChain(int mode, float threshold, float radius, int target, int scratch) {
        UniformBlock b = base;
        b[uPrepMode] = static_cast<float>(mode);
        b[uPrepTh] = threshold;
        encode("k_prep", {T[cur], T[target]}, b, qW, qH);
        quarterBlur(b, chainSigma(radius, W), target, scratch);
    }

    // A frame index as the noise kernel's float seed. Indices within 128 of
    // 2^32 would round to 2^32, which the kernel's conversion back to a
    // 32-bit unsigned integer cannot hold; they take the largest float below.
    static float seed(std::uint32_t index) { return std::min(static_cast<float>(index), 4294967040.0f); }

    void buildGrain() {
        const detail::GrainSetup gs = detail::grainSetup(params, W, H);
        base[uGnR] = gs.norm[0];
        base[uGnG] = gs.norm[1];
        base[uGnB] = gs.norm[2];
        base[uClumpNorm] = gs.clumpNorm;
        UniformBlock b = base;
        b[uFrame] = seed(frame);
        encode("k_noise", {T[texGrain]}, b, W, H);
        for (int c = 0; c < 3; ++c) b[uGSigR + c] = gs.sigmaX[c];
        b[uReach] = gs.reachX;
        b[uDirX] = 1.0f;
        encode("k_gblur", {T[texGrain], T[texGrainTmp]}, b, W, H);
        for (int c = 0; c < 3; ++c) b[uGSigR + c] = gs.sigmaY[c];
        b[uReach] = gs.reachY;
        b[uDirX] = 0.0f;
        encode("k_gblur", {T[texGrainTmp], T[texGrain]}, b, W, H);
        b[uFrame] = seed(frame + detail::kClumpSeedOffset);
        encode("k_noise", {T[texClump]}, b, qW, qH);
        quarterBlur(b, gs.clumpSigma, texClump, texClumpTmp);
        grainBuilt = true;
    }

    // What a section needs built before its pass (the section table's needs
    // column), as the software renderer builds it.
    void prepare(Needs needs) {
        switch (needs) {
            case Needs::glowChains:
                blurChain(1, scatterThreshold(params.halThresh), params.halRadius, texHal, texHalTmp);
                blurChain(1, scatterThreshold(params.bloomThresh), params.bloomRadius, texBloom, texBloomTmp);
                break;
            case Needs::localLevel:
                blurChain(0, 0.0f, params.radius, texLocal, texLocalTmp);
                break;
            case Needs::grainField:
                buildGrain();
                break;
            case Needs::nothing:
                break;
        }
    }

    // A movable section's pass by its row: what it needs, then its own
    // kernel, or k_stage's branch for it; nothing when it changes nothing.
    void section(Section s) {
        if (!isMovable(s) || !sectionRuns(params, s)) return;
        const SectionInfo& row = sectionInfo(s);
        prepare(row.needs);
        if (row.stage == 0) {
            encode(row.kernel, {T[cur], T[next]}, base, W, H);
        } else {
            UniformBlock b = base;
            b[uStage] = static_cast<float>(row.stage);
            encode(row.kernel, {T[cur], T[texLocal], T[texHal], T[texBloom], T[texGrain], T[texClump], T[next]}, b,
                   W, H);
        }
        std::swap(cur, next);
    }

    // Input, the sections in their order, the output.
    void all() {
        encode("k_input", {T[texSrc], g.texLut, T[cur]}, base, W, H);
        for (const Section s : params.order)
            if (params.isOn(s)) section(s);
        if (params.isOn(Section::grain) && params.grainSolo && !grainBuilt) buildGrain();
        encode("k_final", {T[texSrc], T[cur], T[texGrain], T[texClump], g.texLut, T[texOut]}, base, W, H);
    }
};

// False, with the message, for a state that failed to initialise, a frame
// whose pixels do not fill its size (it is not read past its end: it fails
// like a frame the GPU could not render), or a frame or LUT larger than the
// device's textures.
bool frameAccepted(const Gpu& g, const Image& src, const Lut* lut, std::string* err) {
    if (!g.ok) {
        if (err) *err = g.error;
        return false;
    }
    if (src.w < 0 || src.h < 0 ||
        src.px.size() < static_cast<std::size_t>(src.w) * static_cast<std::size_t>(src.h) * 4) {
        if (err) *err = "GPU command failed";
        return false;
    }
    // A frame or LUT beyond the device's textures is refused whole, never
    // cropped: the caller renders it in software.
    const int max2d = g.device->maxTextureSize2D();
    if (src.w > max2d || src.h > max2d) {
        if (err) {
            *err = "The frame (" + std::to_string(src.w) + " x " + std::to_string(src.h) +
                   ") is larger than this GPU's textures (" + std::to_string(max2d) + " pixels a side)";
        }
        return false;
    }
    const int max3d = g.device->maxTextureSize3D();
    if (usable(lut) && lut->size > max3d) {
        if (err) {
            *err = "The LUT's " + std::to_string(lut->size) + "-point cube is larger than this GPU's 3D textures (" +
                   std::to_string(max3d) + " a side)";
        }
        return false;
    }
    return true;
}

// The frame's textures and LUT in place, the source uploaded.
void upload(Gpu& g, const Image& src, const Lut* lut) {
    const int W = src.w;
    const int H = src.h;
    chooseTextureSet(g, W, H);
    chooseLut(g, lut);
    if (g.tex[texSrc] && W > 0 && H > 0) {
        g.tex[texSrc]->replaceRegion({{0, 0, 0}, {W, H, 1}}, 0, src.px.data(), 16 * static_cast<std::size_t>(W));
    }
}

// The finished command buffer's output into out, or false with its error.
bool readBack(const Gpu& g, mtl::CommandBuffer& commands, int W, int H, Image& out, std::string* err) {
    if (commands.status() != mtl::CommandBufferStatus::completed) {
        if (err) {
            const std::shared_ptr<mtl::Error> e = commands.error();
            *err = e ? e->localizedDescription : std::string("GPU command failed");
        }
        return false;
    }
    // Sized first: if that fails, out keeps its size and content. Every
    // value is then overwritten by the copy.
    out.px.resize(static_cast<std::size_t>(W) * H * 4);
    if (!out.px.empty()) {
        g.tex[texOut]->getBytes(out.px.data(), 16 * static_cast<std::size_t>(W), {{0, 0, 0}, {W, H, 1}}, 0);
    }
    out.w = W;
    out.h = H;
    return true;
}

}  // namespace

bool renderOn(Gpu& g, const Image& src, Image& out, const Params& params, const Lut* lut, double time,
              std::string* err) {
    if (!frameAccepted(g, src, lut, err)) return false;
    std::lock_guard lock(g.mutex);  // one GPU frame at a time
    upload(g, src, lut);

    const int W = src.w;
    const int H = src.h;
    std::shared_ptr<mtl::CommandBuffer> commands = g.queue->commandBuffer();
    FramePasses passes{g,
                       g.tex,
                       commands->computeCommandEncoder(),
                       params,
                       baseBlock(params, W, H, lut, time),
                       W,
                       H,
                       detail::quarterSize(W),
                       detail::quarterSize(H),
                       detail::grainFrame(params, time)};
    passes.all();
    passes.encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    return readBack(g, *commands, W, H, out, err);
}

namespace {
std::mutex failureMutex;
long failures = 0;
std::string lastFailure;
}  // namespace

bool renderMetal(const Image& src, Image& out, const Params& params, const Lut* lut, double time,
                 std::string* err) {
    Gpu& g = gpu();
    std::string why;
    if (renderOn(g, src, out, params, lut, time, &why)) return true;
    if (g.ok) {
        std::lock_guard lock(failureMutex);
        ++failures;
        lastFailure = why;
    }
    if (err) *err = why;
    return false;
}

void gpuUseSoftwareDevice() { mtl::useSoftwareDeviceAsDefault(); }

bool gpuChooseDevice(const std::string& name) {
    if (name == "auto") mtl::chooseSystemDevice(mtl::DeviceChoice::automatic);
    else if (name == "vulkan") mtl::chooseSystemDevice(mtl::DeviceChoice::vulkan);
    else if (name == "software") mtl::chooseSystemDevice(mtl::DeviceChoice::software);
    else return false;
    return true;
}

bool gpuReady(std::string* err) {
    const Gpu& g = gpu();
    if (!g.ok && err) *err = g.error;
    return g.ok;
}

long gpuFrameFailures(std::string* lastMessage) {
    std::lock_guard lock(failureMutex);
    if (lastMessage) *lastMessage = lastFailure;
    return failures;
}

bool gpuDeviceList(std::string& text) {
    std::vector<mtl::VulkanDeviceInfo> devices;
    std::string message;
    if (!mtl::listVulkanDevices(devices, message)) {
        text = message;
        return false;
    }
    text.clear();
    for (const auto& d : devices) {
        text += d.name + " (" + d.type + ", Vulkan " + d.apiVersion + ")";
        if (!d.usable) text += ": lacks the compute queue or texture formats the renderer needs";
        else if (!d.realGpu) text += ": a CPU driver, used only with --gpu vulkan";
        text += "\n";
    }
    if (devices.empty()) text = "No Vulkan device\n";
    return true;
}

}  // namespace bwk
