#include "gpu/uniforms.h"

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

}  // namespace bwk
