// The chain's sections, one row each: the single source of their values,
// names and titles, of where each sits in the chain, and of how the two
// renderers and the colour transform treat it. Code that handles sections
// by kind walks these rows; a section's formulas stay with its renderers.
//
// A row's position is its Section value, which projects keep (the host's
// ids and chain popups) and look documents name: rows are never reordered
// or removed, and a new section is a new last row. Adding a movable one
// takes its row here, its sliders, its CPU row kernel (sectionKernel in
// engine/render.cpp, over its formula in engine/sections.h), its GPU
// branch in both kernel sources and, for a per-pixel one, its colour step
// (engine/colour_transform.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bwk {

// X(name, title, place, reach, display, lut, lutZero, needs, gpu, kernel, runs)
//   name     the enumerator, and the lower-case name that look documents,
//            options and the bench use
//   title    the host's group heading and the chain popups' choice
//   place    first (Input) or last (Output), fixed; slot: movable, runs
//            where the chain order puts it and can be switched off
//   reach    pixel: reads its own pixel alone and joins the pass before it;
//            frame: reads around the pixel, so it starts a pass of its own
//   display  which ends work in display values rather than linear light
//            (none, in, out, both): where an end in display values meets a
//            start from them, the pixel stays in display values
//   lut      kept: a per-pixel transform (a baked LUT) holds it; leftOut: it
//            works across the frame or over time and a LUT leaves it out
//   lutZero  a slider a LUT holds at 0 (the part of a kept section that
//            works across the frame), or ""
//   needs    what both renderers build before its pass: nothing,
//            glowChains (halation and bloom), localLevel, grainField
//   gpu      own: its pass is the GPU kernel named in the next column;
//            stage: its pass is k_stage's branch named in the next column,
//            whose uStage value is its place among the stage rows (from 1)
//   runs     whether it does anything, an expression of the look p; a
//            section that does nothing costs no pass on either renderer
//
// The formulas, CPU (engine/sections.h, engine/grain.h; the movable ones'
// row kernels are sectionKernel in engine/render.cpp) and GPU (the kernel,
// or the function k_stage's branch calls, in gpu/kernels.metal and
// gpu/glsl/kernels.comp):
//   input    inputPixel                      k_input
//   offset   offsetPixel, offsetMix          k_offset
//   scatter  scatterPixel                    scatterStage
//   squash   squashPixel                     squashStage
//   glue     glueDisplay                     glueStage
//   print    printDisplay                    printStage
//   grain    grainAt                         grainDelta
//   output   outputPixel, mixOut             k_final
#define BWK_SECTIONS(X)                                                                                         \
    X(input, "Input", first, pixel, none, kept, "", nothing, own, k_input, true)                               \
    X(offset, "Offset", slot, frame, none, leftOut, "", nothing, own, k_offset, true)                          \
    X(scatter, "Scatter", slot, frame, none, leftOut, "", glowChains, stage, kStageScatter,                    \
      !(p.halAmt <= 0.0f && p.bloomAmt <= 0.0f))                                                                \
    X(squash, "Squash", slot, frame, none, kept, "detail", localLevel, stage, kStageSquash, true)              \
    X(glue, "Glue", slot, pixel, out, kept, "", nothing, stage, kStageGlue, true)                              \
    X(print, "Print", slot, pixel, both, kept, "vignette", nothing, stage, kStagePrint, true)                  \
    X(grain, "Grain", slot, pixel, both, leftOut, "", grainField, stage, kStageGrain, !(p.grain <= 0.0f))      \
    X(output, "Output", last, pixel, in, kept, "", nothing, own, k_final, true)

// Row filters by a column's word: BWK_SECTION_IF_##place(...) keeps its
// arguments for movable rows only, BWK_SECTION_IF_##gpu(...) for k_stage's.
#define BWK_SECTION_IF_first(...)
#define BWK_SECTION_IF_slot(...) __VA_ARGS__
#define BWK_SECTION_IF_last(...)
#define BWK_SECTION_IF_own(...)
#define BWK_SECTION_IF_stage(...) __VA_ARGS__

// Initialisers walking the rows: Section::name for each movable row, in table
// order (kMovable), and true for every row.
#define BWK_MOVABLE_SECTION(name, title, place, ...) BWK_SECTION_IF_##place(Section::name, )
#define BWK_SECTION_TRUE(...) true,

enum class Section : std::int32_t {
#define BWK_SECTION_ENUMERATOR(name, ...) name,
    BWK_SECTIONS(BWK_SECTION_ENUMERATOR)
#undef BWK_SECTION_ENUMERATOR
};

// The values projects and documents keep.
static_assert(static_cast<int>(Section::input) == 0 && static_cast<int>(Section::offset) == 1 &&
              static_cast<int>(Section::scatter) == 2 && static_cast<int>(Section::squash) == 3 &&
              static_cast<int>(Section::glue) == 4 && static_cast<int>(Section::print) == 5 &&
              static_cast<int>(Section::grain) == 6 && static_cast<int>(Section::output) == 7);

enum class Place { first, slot, last };
enum class Reach { pixel, frame };
enum class Display { none, in, out, both };
enum class LutPart { kept, leftOut };
enum class Needs { nothing, glowChains, localLevel, grainField };
enum class GpuPass { own, stage };

struct SectionInfo {
    Section section;
    const char* name;
    const char* title;
    Place place;
    Reach reach;
    Display display;
    LutPart lut;
    const char* lutZero;  // slider key, or ""
    Needs needs;
    GpuPass gpu;
    const char* kernel;  // the GPU kernel of its pass
    const char* branch;  // k_stage's branch, or ""
    int stage;           // uStage for the branch, or 0
};

#define BWK_SECTION_KERNEL_own(kernel) #kernel, ""
#define BWK_SECTION_KERNEL_stage(branch) "k_stage", #branch
#define BWK_SECTION_ROW(name, title, place, reach, display, lut, lutZero, needs, gpu, kernel, runs)                  \
    SectionInfo{Section::name,  #name,    title,    Place::place, Reach::reach, Display::display, LutPart::lut, lutZero, \
                Needs::needs, GpuPass::gpu, BWK_SECTION_KERNEL_##gpu(kernel), 0},
#define BWK_SECTION_ONE(...) +1
inline constexpr auto kSections = [] {
    std::array<SectionInfo, 0 BWK_SECTIONS(BWK_SECTION_ONE)> rows = {BWK_SECTIONS(BWK_SECTION_ROW)};
    int stage = 0;
    for (SectionInfo& row : rows) row.stage = row.gpu == GpuPass::stage ? ++stage : 0;
    return rows;
}();
#undef BWK_SECTION_ONE
#undef BWK_SECTION_ROW
#undef BWK_SECTION_KERNEL_own
#undef BWK_SECTION_KERNEL_stage

inline constexpr int kSectionCount = static_cast<int>(kSections.size());

constexpr const SectionInfo& sectionInfo(Section s) { return kSections[static_cast<int>(s)]; }

// The movable sections take a slot in the chain order; the others stay
// first and last, always on.
constexpr bool isMovable(Section s) {
    const int i = static_cast<int>(s);
    return i >= 0 && i < kSectionCount && kSections[i].place == Place::slot;
}

inline constexpr int kSlotCount = [] {
    int n = 0;
    for (const SectionInfo& row : kSections) n += row.place == Place::slot;
    return n;
}();

// The movable sections in table order: the default chain order, and the
// chain popups' choices (choice k, from 1, is kMovable[k - 1]).
inline constexpr std::array<Section, kSlotCount> kMovable = [] {
    std::array<Section, kSlotCount> m{};
    int n = 0;
    for (const SectionInfo& row : kSections)
        if (row.place == Place::slot) m[n++] = row.section;
    return m;
}();

// All sections as the host shows their groups: the first, the movable ones,
// the last.
inline constexpr std::array<Section, kSectionCount> kShownOrder = [] {
    std::array<Section, kSectionCount> o{};
    int n = 0;
    for (const Place place : {Place::first, Place::slot, Place::last})
        for (const SectionInfo& row : kSections)
            if (row.place == place) o[n++] = row.section;
    return o;
}();

// The chain popups' value for a movable section (1 ..), or 0.
constexpr int slotChoice(Section s) {
    for (int k = 0; k < kSlotCount; ++k)
        if (kMovable[k] == s) return k + 1;
    return 0;
}

// The lower-case name of a section, or "" for a value that names none.
constexpr const char* sectionName(Section s) {
    const int i = static_cast<int>(s);
    return i >= 0 && i < kSectionCount ? kSections[i].name : "";
}

#define BWK_SECTION_TITLE(name, title, ...) title,
inline constexpr const char* kSectionTitle[] = {BWK_SECTIONS(BWK_SECTION_TITLE)};
#undef BWK_SECTION_TITLE

// The movable section with this lower-case name, or none: the one lookup of
// a section by the names look documents, options and the bench use.
constexpr std::optional<Section> movableSection(std::string_view name) {
    for (const Section s : kMovable)
        if (name == sectionName(s)) return s;
    return std::nullopt;
}

// Whether the pixel stays in display values from section `from` to the
// section `to` that follows it in one pass (sections.h: meetInDisplay).
constexpr bool endsInDisplay(Section s) {
    const Display d = sectionInfo(s).display;
    return d == Display::out || d == Display::both;
}
constexpr bool startsFromDisplay(Section s) {
    const Display d = sectionInfo(s).display;
    return d == Display::in || d == Display::both;
}

// A table indexed by Section of f.template operator()<S>() for every
// section S: how a renderer finds its own part of each row (its row kernel,
// its colour step) with the rows' columns at compile time.
template <class F>
constexpr auto perSection(F f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{f.template operator()<static_cast<Section>(I)>()...};
    }(std::make_index_sequence<kSectionCount>{});
}

// "Offset, Scatter, Grain": the titles of the sections a LUT leaves out, in
// table order, for the texts that say so.
std::string lutLeftOutTitles();

struct Params;
// The runs column: false when section s does nothing with the look p.
bool sectionRuns(const Params& p, Section s);

}  // namespace bwk
