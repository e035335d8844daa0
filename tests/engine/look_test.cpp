/*
 * Checks the slider table, the Params members it points to and the section names against each
 * other, so that index, key, default and memory order agree.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "engine/look.h"

namespace bwk {
namespace {

TEST(Look, DefaultParamsMatchSliderDefaults) {
    const Params p;
    for (int i = 0; i < kSliderCount; ++i)
        EXPECT_EQ(p.*kFields[i], kSliders[i].def) << kSliders[i].key;
    for (int s = 0; s < kSectionCount; ++s) EXPECT_TRUE(p.on[s]);
    // Slot k holds section k + 1: the chain starts at offset (1) and ends at grain (6), since
    // input (0) and output (7) have no slot.
    for (int k = 0; k < kSlotCount; ++k) EXPECT_EQ(static_cast<int>(p.order[k]), k + 1);
    EXPECT_EQ(p.lutPos, 0);
    EXPECT_EQ(p.lutAmt, 1.0f);
    EXPECT_FALSE(p.grainSolo);
}

TEST(Look, FieldsFollowTableOrderAndKeys) {
    Params p;
    // Slider i must lie i floats after exposure, so a member inserted or moved in Params without
    // the same change in the table fails here.
    const float* first = &p.exposure;
    for (int i = 0; i < kSliderCount; ++i) {
        EXPECT_EQ(&(p.*kFields[i]), first + i) << kSliders[i].key;
        EXPECT_EQ(sliderIndex(kSliders[i].key), i);
        EXPECT_LE(kSliders[i].min, kSliders[i].def);
        EXPECT_GE(kSliders[i].max, kSliders[i].def);
    }
    EXPECT_EQ(sliderIndex("Exposure"), -1);
    // The wet/dry mix: slider 61 as hosts store it, in the Output section.
    const int mix = sliderIndex("mix");
    // A missing key gives -1, which must not reach the table lookups below.
    ASSERT_GE(mix, 0);
    EXPECT_EQ(kSliders[mix].id, 61);
    EXPECT_EQ(kSliders[mix].section, Section::output);
}

TEST(Look, SectionNamesAndTitles) {
    const char* names[] = {"input", "offset", "scatter", "squash", "glue", "print", "grain", "output"};
    const char* titles[] = {"Input", "Offset", "Scatter", "Squash", "Glue", "Print", "Grain", "Output"};
    for (int s = 0; s < kSectionCount; ++s) {
        EXPECT_STREQ(sectionName(static_cast<Section>(s)), names[s]);
        EXPECT_STREQ(kSectionTitle[s], titles[s]);
    }
}

}  // namespace
}  // namespace bwk
