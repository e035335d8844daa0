#include "engine/number.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <new>

#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace bwk {

namespace {

// A locale object of its own, created once (thread-safe static), so the
// conversions neither read nor change the process-wide or per-thread locale.
locale_t classicLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
    return loc;
}

template <class T, class Fn>
NumberRead<T> readWith(const char* text, Fn convert) {
    const locale_t loc = classicLocale();
    NumberRead<T> r;
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const T v = convert(text, &end, loc);
    const bool range = errno == ERANGE;
    errno = savedErrno;
    if (end == text) return r;
    r.value = v;
    r.used = static_cast<std::size_t>(end - text);
    // Underflow also reports ERANGE; its result (zero or a subnormal) is a
    // faithful reading of a tiny number and is kept. Only a magnitude too
    // large for the type counts as out of range.
    r.overflow = range && std::isinf(v);
    return r;
}

}  // namespace

NumberRead<double> readDouble(const char* text) {
    return readWith<double>(text, [](const char* s, char** e, locale_t l) { return strtod_l(s, e, l); });
}

NumberRead<float> readFloat(const char* text) {
    return readWith<float>(text, [](const char* s, char** e, locale_t l) { return strtof_l(s, e, l); });
}

}  // namespace bwk
