// Number reading for the look-document and .cube readers, pinned to the
// classic "C" conventions whatever locale the host process runs with: the
// decimal separator is always ".", never a comma.
#pragma once

#include <cstddef>

namespace bwk {

// The longest numeric prefix of a NUL-terminated text, with exactly the syntax
// of the C library's strtod/strtof in the "C" locale: leading white space, an
// optional sign, decimal digits with an optional point and exponent,
// hexadecimal ("0x1p3"), and the words inf, infinity and nan (any letter
// case, nan with an optional "(...)").
template <class T>
struct NumberRead {
    T value = 0;           // 0 when nothing was read
    std::size_t used = 0;  // bytes consumed, 0 when the text has no numeric prefix
    bool overflow = false; // the magnitude is beyond the type's range (value is ±infinity)
};

// Reads in place: only the bytes up to the end of the number are looked at,
// so a reader can call it at every position of a long text without copying.
NumberRead<double> readDouble(const char* text);
NumberRead<float> readFloat(const char* text);

}  // namespace bwk
