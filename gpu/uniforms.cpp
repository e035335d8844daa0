/*
 * Builds the definition text that goes ahead of the kernel source: uniform indexes, then stage
 * numbers, then shared values. The Vulkan device compares this text with the copy its SPIR-V was
 * built after, so changing the order or number format makes it refuse the source.
 */
#include "gpu/uniforms.h"

#include <cstdio>
#include <cstring>

namespace bwk {

std::string uniformDefines() {
    std::string s;
    for (int i = 0; i < kUniformCount; ++i) {
        s += "#define ";
        s += kUniforms[i].name;
        s += ' ';
        s += std::to_string(i);
        s += '\n';
    }
    return s;
}

namespace {

std::string valueText(int v) { return std::to_string(v); }

// A float the kernel compiler reads back as the same float: nine digits.
std::string valueText(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    std::string s = buf;
    // 1 prints as "1" and becomes "1.0f", since "1f" is no valid literal; 0.5 becomes "0.5f".
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s + "f";
}

}  // namespace

std::string stageDefines() {
    std::string s;
    for (const SectionInfo& row : kSections)
        if (row.gpu == GpuPass::stage) s += std::string("#define ") + row.branch + " " + std::to_string(row.stage) + "\n";
    return s;
}

std::string kernelDefines() {
    std::string s = uniformDefines() + stageDefines();
#define BWK_KERNEL_DEFINE(name, value) s += "#define " #name " " + valueText(kernel::name) + "\n";
    BWK_KERNEL_VALUES(BWK_KERNEL_DEFINE)
#undef BWK_KERNEL_DEFINE
    return s;
}

}  // namespace bwk
