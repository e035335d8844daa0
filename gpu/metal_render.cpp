// No GPU renderer yet: every frame falls back to the software renderer.
#include "gpu/metal_render.h"

namespace bwk {

bool renderMetal(const Image&, Image&, const Params&, const Lut*, double, std::string* err) {
    if (err) *err = "No Metal device";
    return false;
}

}  // namespace bwk
