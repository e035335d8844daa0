// One libFuzzer target: BWK_FUZZ_CHECK names the check of fuzz/checks.h it
// feeds every input to.
#include <cstddef>
#include <cstdint>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bwk::fuzz::BWK_FUZZ_CHECK(data, size);
    return 0;
}
