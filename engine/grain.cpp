// Film grain is not built yet: its own change replaces this file.
#include <stdexcept>

#include "engine/ctx.h"
#include "engine/detail.h"

namespace bwk {

void Ctx::renderGrain() { throw std::logic_error("film grain is not built yet"); }

V3 Ctx::grainDelta(float, float, int, int, V3, V3) const { return {}; }

}  // namespace bwk
