// What must hold whatever a reader of outside input is given. Each fuzz
// target feeds its input to one of these checks, and the regression tests
// replay kept inputs (tests/fuzz/<target>/) through the same functions, so
// the fuzzers and the tests check the same things.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/image.h"
#include "engine/look.h"

namespace bwk::fuzz {

// Called when a check does not hold. The default prints the target and the
// broken rule to stderr and aborts, which a fuzzer reports as a crash with
// the input kept; a test installs one that records a failure instead.
using FailureHandler = void (*)(const char* target, const std::string& what);
void setFailureHandler(FailureHandler handler);

// The JSON reader and paramsFromJson: a failure leaves the look untouched
// with one of the two messages, a success keeps the error text and every
// slider inside its range.
void checkJson(const std::uint8_t* data, std::size_t n);

// parseCube: a success gives exactly 3 * size^3 finite floats and a proper
// domain; a failure gives one of the five messages and leaves the record
// untouched, or emptied with the file's domain when the file is short.
void checkCube(const std::uint8_t* data, std::size_t n);

// A stored LUT record from a project: the reader, then the effect's
// unflatten, print and render of it through EffectMain.
void checkLutRecord(const std::uint8_t* data, std::size_t n);

// A pasted look document through "Paste from bench" and EffectMain: every
// control stays inside its range, text that is no look changes nothing.
void checkLook(const std::uint8_t* data, std::size_t n);

// A small frame (sides 0 to 64), a look, a LUT and a time decoded from the
// bytes, rendered by both renderers through checkRenderCase.
void checkRender(const std::uint8_t* data, std::size_t n);

// ffprobe's text as the clip reader takes it (parseProbe): a success gives a
// frame size within the picture memory limit, a quarter-turn rotation, a
// positive frame rate and a count that is -1 or positive; a failure gives
// a reason.
void checkProbe(const std::uint8_t* data, std::size_t n);

// Renders src (which must be finite, as the host hands it over) with both
// renderers: each output has the source's size and the source's alpha, and,
// when no value of the source or the LUT lies beyond kTameSourceLimit,
// finite colours. Finite values far beyond it (a frame value of 1e9, a LUT
// entry of 1e23) overflow the renderers' powers and sums into infinities and
// NaN; those cases are checked for memory safety, size and alpha only.
inline constexpr float kTameSourceLimit = 65504.0f;
// How far the GPU renderer may stray from the software renderer on a frame of
// display values: an absolute and a relative part.
inline constexpr float kParityAbsolute = 0.01f;
inline constexpr float kParityRelative = 0.01f;
void checkRenderCase(const Image& src, const Params& params, const Lut* lut, double time);

// The targets by name, for the replay test and the fuzz script.
struct Target {
    const char* name;
    void (*check)(const std::uint8_t* data, std::size_t n);
};
inline constexpr Target kTargets[] = {
    {"json", checkJson},   {"cube", checkCube},     {"lut_record", checkLutRecord},
    {"look", checkLook},   {"render", checkRender},     {"probe", checkProbe},
};

}  // namespace bwk::fuzz
