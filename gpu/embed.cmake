# Writes the kernel source text IN into the C++ file OUT as one string.
file(READ "${IN}" text)
string(FIND "${text}" ")BWKMSL\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the kernel source holds the raw string's closing delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from gpu/kernels.metal: do not edit.\n#include \"gpu/compiled_kernels.h\"\n\nnamespace bwk::msl {\n\nconst char* const kKernelSource = R\"BWKMSL(${text})BWKMSL\";\n\n}  // namespace bwk::msl\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
