// Compiles the kernel source as C++ through our Metal Shading Language
// header layer, and binds each kernel to a plain entry the software device
// calls per thread.
#include "gpu/compiled_kernels.h"

#include <utility>

#include <metal_stdlib>

#include "gpu/kernel_names.h"
#include "gpu/uniforms.h"

namespace bwk::msl {

template <class T>
struct Arg;
template <class T, metal::access A>
struct Arg<metal::texture2d<T, A>> {
    static constexpr ArgKind kind = ArgKind::texture2d;
    static metal::texture2d<T, A> make(const void* p, metal::uint2) {
        return {static_cast<const Store*>(p)};
    }
};
template <class T, metal::access A>
struct Arg<metal::texture3d<T, A>> {
    static constexpr ArgKind kind = ArgKind::texture3d;
    static metal::texture3d<T, A> make(const void* p, metal::uint2) {
        return {static_cast<const Store*>(p)};
    }
};
template <>
struct Arg<const float*> {
    static constexpr ArgKind kind = ArgKind::buffer;
    static const float* make(const void* p, metal::uint2) { return static_cast<const float*>(p); }
};
template <>
struct Arg<metal::uint2> {
    static constexpr ArgKind kind = ArgKind::threadPosition;
    static metal::uint2 make(const void*, metal::uint2 gid) { return gid; }
};

template <auto F>
struct Bind;
template <class... A, void (*F)(A...)>
struct Bind<F> {
    static constexpr ArgKind kinds[] = {Arg<A>::kind...};
    template <std::size_t... I>
    static void call(const void* const* args, metal::uint2 gid, std::index_sequence<I...>) {
        F(Arg<A>::make(args[I], gid)...);
    }
    static void run(const void* const* args, std::uint32_t x, std::uint32_t y) {
        call(args, metal::uint2(x, y), std::index_sequence_for<A...>{});
    }
};

}  // namespace bwk::msl

// The kernel source itself, with the uniform names, k_stage's branches and the
// kernel values as constants (the run-time compile gets them as definitions) and the Metal words defined away.
namespace bwk_msl_kernels {
#define BWK_UNIFORM_CONST(name, kind, slider) constexpr int name = bwk::name;
BWK_UNIFORMS(BWK_UNIFORM_CONST)
#undef BWK_UNIFORM_CONST
#define BWK_STAGE_CONST(name, title, place, reach, display, lut, lutZero, needs, gpu, kernel, runs) \
    BWK_SECTION_IF_##gpu(constexpr int kernel = bwk::sectionInfo(bwk::Section::name).stage;)
BWK_SECTIONS(BWK_STAGE_CONST)
#undef BWK_STAGE_CONST
#define BWK_KERNEL_CONST(name, value) constexpr auto name = bwk::kernel::name;
BWK_KERNEL_VALUES(BWK_KERNEL_CONST)
#undef BWK_KERNEL_CONST
#include "gpu/msl/bwk_msl_words.h"
#include "gpu/kernels.metal"
#undef kernel
#undef device
#undef constant
#undef thread
#undef buffer
#undef texture
#undef thread_position_in_grid
}  // namespace bwk_msl_kernels

namespace bwk::msl {

std::span<const CompiledKernel> compiledKernels() {
#define BWK_COMPILED(name)                                                      \
    CompiledKernel{#name, Bind<&bwk_msl_kernels::name>::kinds, &Bind<&bwk_msl_kernels::name>::run},
    static const CompiledKernel table[] = {BWK_KERNELS(BWK_COMPILED)};
#undef BWK_COMPILED
    return table;
}

}  // namespace bwk::msl
