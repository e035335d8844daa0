// The kernel source compiled into this build as C++, for the software Metal
// device: each kernel with the kinds of its parameters, in order, and an
// entry that runs one thread of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bwk::msl {

enum class ArgKind { texture2d, texture3d, buffer, threadPosition };

// args[i]: the i-th parameter's binding (a texture's Store or the bytes of
// a buffer); unused for the thread position.
using KernelThread = void (*)(const void* const* args, std::uint32_t x, std::uint32_t y);

struct CompiledKernel {
    const char* name;
    std::span<const ArgKind> params;
    KernelThread run;
};

std::span<const CompiledKernel> compiledKernels();

// The kernel source text as it is compiled into this build.
extern const char* const kKernelSource;

}  // namespace bwk::msl
