// The uniform block: 82 floats that every kernel receives as buffer 0 and
// addresses only through the names below. The table is the single source of
// the names, their indexes, the definition text compiled before the kernel
// source and the filling of the block.
#pragma once

#include <array>
#include <string>

#include "engine/detail.h"
#include "engine/look.h"

// X(name, kind, slider): kind says who sets the entry (frame: the base block;
// pass: a pass's own copy; grain: the grain field pass, into the base block);
// slider names the look slider copied unchanged into a frame entry, or is
// empty when the entry is computed.
#define BWK_UNIFORMS(X)               \
    X(uW, frame, "")                  \
    X(uH, frame, "")                  \
    X(uExposure, frame, "exposure")   \
    X(uLutPos, frame, "")             \
    X(uLutAmt, frame, "")             \
    X(uLutSize, frame, "")            \
    X(uLutMin0, frame, "")            \
    X(uLutMin1, frame, "")            \
    X(uLutMin2, frame, "")            \
    X(uLutMax0, frame, "")            \
    X(uLutMax1, frame, "")            \
    X(uLutMax2, frame, "")            \
    X(uOffR0, frame, "")              \
    X(uOffR1, frame, "")              \
    X(uOffG0, frame, "")              \
    X(uOffG1, frame, "")              \
    X(uOffB0, frame, "")              \
    X(uOffB1, frame, "")              \
    X(uScaleR, frame, "")             \
    X(uScaleB, frame, "")             \
    X(uOffMix, frame, "offsetMix")    \
    X(uPrepMode, pass, "")            \
    X(uPrepTh, pass, "")              \
    X(uSigma, pass, "")               \
    X(uDirX, pass, "")                \
    X(uDirY, pass, "")                \
    X(uStage, pass, "")               \
    X(uHiT, frame, "hiThresh")        \
    X(uHiR, frame, "hiRatio")         \
    X(uKnee, frame, "knee")           \
    X(uLoT, frame, "loThresh")        \
    X(uLoR, frame, "loRatio")         \
    X(uPunch, frame, "punch")         \
    X(uMakeup, frame, "makeup")       \
    X(uLink, frame, "link")           \
    X(uDetail, frame, "detail")       \
    X(uBleed, frame, "bleed")         \
    X(uSatT, frame, "satThresh")      \
    X(uSatR, frame, "satRatio")       \
    X(uSat, frame, "sat")             \
    X(uGrav, frame, "gravity")        \
    X(uAnch, frame, "")               \
    X(uRot, frame, "")                \
    X(uShDir0, frame, "")             \
    X(uShDir1, frame, "")             \
    X(uHiDir0, frame, "")             \
    X(uHiDir1, frame, "")             \
    X(uShAmt, frame, "shAmt")         \
    X(uHiAmt, frame, "hiAmt")         \
    X(uFade, frame, "fade")           \
    X(uCap, frame, "cap")             \
    X(uVig, frame, "vignette")        \
    X(uHalAmt, frame, "halAmt")       \
    X(uBloomAmt, frame, "bloomAmt")   \
    X(uScatMix, frame, "scatterMix")  \
    X(uSqMix, frame, "squashMix")     \
    X(uGlueMix, frame, "glueMix")     \
    X(uPrintMix, frame, "printMix")   \
    X(uGrain, frame, "grain")         \
    X(uGrit, frame, "")               \
    X(uGritNorm, frame, "")           \
    X(uClump, frame, "grainClump")    \
    X(uClumpNorm, grain, "")          \
    X(uRide, frame, "grainRide")      \
    X(uChroma, frame, "grainChroma")  \
    X(uGrainMix, frame, "grainMix")   \
    X(uGrainSolo, frame, "")          \
    X(uLayerR, frame, "grainR")       \
    X(uLayerG, frame, "grainG")       \
    X(uLayerB, frame, "grainB")       \
    X(uRespSh, frame, "grainSh")      \
    X(uRespMid, frame, "grainMid")    \
    X(uRespHi, frame, "grainHi")      \
    X(uGnR, grain, "")                \
    X(uGnG, grain, "")                \
    X(uGnB, grain, "")                \
    X(uMix, frame, "mix")             \
    X(uFrame, pass, "")               \
    X(uGSigR, pass, "")               \
    X(uGSigG, pass, "")               \
    X(uGSigB, pass, "")               \
    X(uReach, pass, "")

namespace bwk {

#define BWK_UNIFORM_INDEX(name, kind, slider) name,
enum UniformIndex : int { BWK_UNIFORMS(BWK_UNIFORM_INDEX) kUniformCount };
#undef BWK_UNIFORM_INDEX

enum class UniformKind { frame, pass, grain };

struct Uniform {
    const char* name;
    UniformKind kind;
    const char* slider;  // empty: computed
};

#define BWK_UNIFORM_ROW(name, kind, slider) {#name, UniformKind::kind, slider},
inline constexpr Uniform kUniforms[] = {BWK_UNIFORMS(BWK_UNIFORM_ROW)};
#undef BWK_UNIFORM_ROW

static_assert(kUniformCount == 82 && std::size(kUniforms) == kUniformCount);

using UniformBlock = std::array<float, kUniformCount>;
static_assert(sizeof(UniformBlock) == 328, "the block travels as 328 bytes");

// uLutPos for a Params::lutPos: 0.0 off, 1.0 before the look, 2.0 after it,
// the values the kernels compare it with.
constexpr float lutUniform(std::int32_t lutPos) { return static_cast<float>(lutPos); }

// "#define uW 0\n" ... "#define uReach 81\n".
std::string uniformDefines();

// Values the kernels share with the host side and the software renderer,
// named once here: X(name, value). The kernel source uses the names, which
// kernelDefines() defines before it.
#define BWK_KERNEL_VALUES(X)                               \
    X(kLutBeforeU, lutUniform(kLutBefore)) /* uLutPos */   \
    X(kLutAfterU, lutUniform(kLutAfter))                   \
    X(kGrainReach, detail::kGrainReach)                    \
    X(kHalTintR, detail::kHalationTint[0])                 \
    X(kHalTintG, detail::kHalationTint[1])                 \
    X(kHalTintB, detail::kHalationTint[2])

namespace kernel {
#define BWK_KERNEL_VALUE(name, value) inline constexpr auto name = value;
BWK_KERNEL_VALUES(BWK_KERNEL_VALUE)
#undef BWK_KERNEL_VALUE
}  // namespace kernel

// "#define kStageScatter 1\n" ...: uStage's value for each of k_stage's
// branches, from the section table.
std::string stageDefines();

// uniformDefines(), stageDefines() and then "#define kLutBeforeU 1.0f\n" ...
// for every kernel value: compiled directly before the kernel source.
std::string kernelDefines();

}  // namespace bwk
