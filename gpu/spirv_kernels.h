// The Vulkan kernels as SPIR-V, compiled from gpu/glsl/kernels.comp when this
// program was built, one module per kernel, with the definition text
// (kernelDefines()) they were compiled after.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bwk::spirv {

struct Module {
    const char* name;  // k_input ...
    const std::uint32_t* words;
    std::size_t count;
};

extern const Module kModules[];
extern const std::size_t kModuleCount;
extern const char* const kDefines;

}  // namespace bwk::spirv
