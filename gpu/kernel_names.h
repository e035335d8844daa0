// The eight kernels, in the order their pipelines are created.
#pragma once

#define BWK_KERNELS(X) X(k_input) X(k_offset) X(k_prep) X(k_blur) X(k_noise) X(k_gblur) X(k_stage) X(k_final)

namespace bwk {

#define BWK_KERNEL_NAME(name) #name,
inline constexpr const char* kKernelNames[] = {BWK_KERNELS(BWK_KERNEL_NAME)};
#undef BWK_KERNEL_NAME

}  // namespace bwk
