// The GPU renderer's process-wide state and the steps of a frame, open to the
// tests: a test can build its own Gpu on a device of its choosing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/image.h"
#include "engine/look.h"
#include "gpu/metal.h"
#include "gpu/uniforms.h"

namespace bwk {

// The fourteen textures of one frame size, in this order.
enum TexRole : int {
    texSrc, texOut, texWork0, texWork1, texGrain, texGrainTmp,
    texLocal, texLocalTmp, texHal, texHalTmp, texBloom, texBloomTmp, texClump, texClumpTmp,
    kTexCount
};
using TextureSet = std::array<std::shared_ptr<mtl::Texture>, kTexCount>;

// Pixel count above which a displaced texture set is released, not kept.
inline constexpr std::int64_t kSpareSetPixels = 9437184;

struct Gpu {
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::unordered_map<std::string, std::shared_ptr<mtl::ComputePipelineState>> pipelines;
    std::int32_t width = 0, height = 0;
    TextureSet tex;
    std::shared_ptr<mtl::Texture> texLut;
    std::uint64_t lutKey = 0;
    std::string error;
    std::mutex mutex;
    bool ok = false;
    TextureSet spare;
    std::int32_t spareWidth = 0, spareHeight = 0;
};

// The kernel source as compiled into this build.
const std::string& kernelSource();

// The one-time initialisation on a device (none: "No Metal device"),
// compiling source after kernelDefines().
void initGpu(Gpu& g, std::shared_ptr<mtl::Device> device, const std::string& source);

// The process-wide state, initialised once on the system default device.
Gpu& gpu();

// One frame on an initialised state (renderMetal on gpu()).
bool renderOn(Gpu& g, const Image& src, Image& out, const Params& params, const Lut* lut, double time,
              std::string* err);

// The base uniform block of a frame.
UniformBlock baseBlock(const Params& params, int W, int H, const Lut* lut, double time);

// Content key of the LUT texture: size and values, FNV-1a style.
std::uint64_t lutKey(const Lut* lut);

}  // namespace bwk
