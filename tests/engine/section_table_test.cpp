/*
 * Checks the section table of engine/look.h against fixed expectations. Names are looked up, the
 * order of the movable sections is compared with a list written out here, and each table row is
 * tested for columns that agree with one another. Further tests ask which sections run for given
 * settings and which start from or end in display values. The tests share no state; only the one
 * about running sections changes settings, in a Params of its own.
 */
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/look.h"

namespace bwk {
namespace {

TEST(SectionTable, OneLookupFindsTheMovableSectionsByNameOnly) {
    for (const Section s : kMovable) EXPECT_EQ(movableSection(sectionName(s)), s) << sectionName(s);
    // Wrong case, a trailing space, an added letter and a bare number must all miss, so the match
    // is on the exact name.
    for (const char* none : {"input", "output", "Offset", "offset ", "", "grains", "6"})
        EXPECT_EQ(movableSection(none), std::nullopt) << none;
}

TEST(SectionTable, MovableSectionsAndTheChainPopups) {
    EXPECT_EQ(kSlotCount, 6);
    const Section movable[] = {Section::offset, Section::scatter, Section::squash,
                               Section::glue,   Section::print,   Section::grain};
    for (int k = 0; k < kSlotCount; ++k) {
        EXPECT_EQ(kMovable[k], movable[k]);
        EXPECT_EQ(slotChoice(kMovable[k]), k + 1);  // the value projects keep
    }
    EXPECT_EQ(slotChoice(Section::input), 0);
    EXPECT_EQ(slotChoice(Section::output), 0);
    EXPECT_EQ(kShownOrder.front(), Section::input);
    EXPECT_EQ(kShownOrder.back(), Section::output);
    // Values just outside the enum must get an answer without being used as a table index.
    EXPECT_FALSE(isMovable(static_cast<Section>(-1)));
    EXPECT_FALSE(isMovable(static_cast<Section>(kSectionCount)));
    EXPECT_STREQ(sectionName(static_cast<Section>(kSectionCount)), "");
}

TEST(SectionTable, ColumnsNameWhatExists) {
    std::set<int> stages;
    for (const SectionInfo& row : kSections) {
        EXPECT_EQ(&sectionInfo(row.section), &row);
        if (row.lutZero[0] != '\0') {
            EXPECT_GE(sliderIndex(row.lutZero), 0) << row.name;
        }
        // Stage rows share one kernel and differ by stage number; other rows keep stage 0.
        if (row.gpu == GpuPass::stage) {
            EXPECT_STREQ(row.kernel, "k_stage") << row.name;
            // rfind from position 0 can match only there, so this tests the prefix.
            EXPECT_EQ(std::string(row.branch).rfind("kStage", 0), 0u) << row.branch;
            stages.insert(row.stage);
        } else {
            EXPECT_EQ(row.stage, 0) << row.name;
            EXPECT_EQ(std::string(row.kernel).rfind("k_", 0), 0u) << row.kernel;
        }
    }
    EXPECT_EQ(stages, (std::set<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(lutLeftOutTitles(), "Offset, Scatter, Grain");
}

TEST(SectionTable, RunsOnlyWhenTheSectionDoesSomething) {
    Params p;
    for (const SectionInfo& row : kSections) EXPECT_TRUE(sectionRuns(p, row.section)) << row.name;
    p.halAmt = 0.0f;
    EXPECT_TRUE(sectionRuns(p, Section::scatter));  // the bloom still adds light
    // Scatter stops only once both its amounts are zero.
    p.bloomAmt = 0.0f;
    EXPECT_FALSE(sectionRuns(p, Section::scatter));
    p.grain = 0.0f;
    EXPECT_FALSE(sectionRuns(p, Section::grain));
    EXPECT_TRUE(sectionRuns(p, Section::squash));
}

TEST(SectionTable, DisplayEnds) {
    // Glue, Print and Grain end in display values; Print, Grain and the
    // output start from them.
    std::string ends, starts;
    for (const SectionInfo& row : kSections) {
        if (endsInDisplay(row.section)) ends += std::string(" ") + row.name;
        if (startsFromDisplay(row.section)) starts += std::string(" ") + row.name;
    }
    EXPECT_EQ(ends, " glue print grain");
    EXPECT_EQ(starts, " print grain output");
}

}  // namespace
}  // namespace bwk
