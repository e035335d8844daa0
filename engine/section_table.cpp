/*
 * Walks the section rows to list the titles a LUT leaves out and to test whether a section runs,
 * so a new row needs no edit here.
 */
#include "engine/section_table.h"

#include "engine/look.h"

namespace bwk {

std::string lutLeftOutTitles() {
    std::string titles;
    for (const SectionInfo& row : kSections)
        if (row.lut == LutPart::leftOut) titles += (titles.empty() ? "" : ", ") + std::string(row.title);
    return titles;
}

bool sectionRuns(const Params& p, Section s) {
#define BWK_SECTION_RUNS(name, title, place, reach, display, lut, lutZero, needs, gpu, kernel, runs) \
    []([[maybe_unused]] const Params& p) -> bool { return runs; },
    static constexpr bool (*kRuns[])(const Params&) = {BWK_SECTIONS(BWK_SECTION_RUNS)};
#undef BWK_SECTION_RUNS
    static_assert(std::size(kRuns) == kSectionCount);
    // Table order equals the Section values, so s indexes directly; it is unchecked and must name
    // a row.
    return kRuns[static_cast<int>(s)](p);
}

}  // namespace bwk
