// The software device's compile step. The kernels themselves were compiled
// into this build as C++; compiling a source text at run time checks that the
// text is that kernel source, preceded by the uniform definitions, possibly
// with whole kernels left out, and finds the kernels it defines and where each
// one binds its parameters. A text that would not compile as Metal (an
// undeclared uniform, unbalanced brackets, a malformed kernel signature) or
// that differs from the built-in source fails with a compiler message.
#pragma once

#include <string>
#include <vector>

namespace bwk::msl {

struct KernelParam {
    enum Kind { texture2d, texture3d, buffer, threadPosition } kind;
    int index = 0;  // [[texture(n)]] or [[buffer(n)]]
};

struct SourceKernel {
    std::string name;
    std::vector<KernelParam> params;
};

// The kernels a source defines, in source order; false with a message when
// it does not compile.
bool compileSource(const std::string& text, std::vector<SourceKernel>& kernels, std::string& message);

}  // namespace bwk::msl
