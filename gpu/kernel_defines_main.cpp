// Writes the definition text compiled before the kernels (uniform indexes
// and kernel values, from their tables) into the file named by its argument,
// for the build's GLSL compile.
#include <cstdio>

#include "gpu/uniforms.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    const bool written = std::fputs(bwk::kernelDefines().c_str(), f) >= 0;
    return std::fclose(f) == 0 && written ? 0 : 1;
}
