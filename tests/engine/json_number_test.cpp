/*
 * Compares readDouble and readFloat with the C library, then checks their overflow flags and their
 * stopping point. The first test runs a table of texts through both pairs of functions and matches
 * byte counts and values. The second sets apart numbers too large for the type from written
 * infinities and tiny values. The last reads a short number at the head of a very long text.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/number.h"

namespace bwk {
namespace {

// Both readers convert numbers with readDouble/readFloat; under the "C" locale
// (the test process never changes it here) they must agree with strtod and
// strtof on value and byte count for every text.
TEST(NumberRead, AgreesWithTheCLibraryInTheClassicLocale) {
    const char* texts[] = {
        "0",       "-0.5",     "+2",         ".5",        "5.",        "0x10",      "0X1P-3",   "  \t\n12",
        "1e5",     "1e+5x",    "1e-5",       "1e",        "1e+",       "-",         "+",        ".",
        "-.",      "+.e3",     "inf",        "-INF",      "Infinity",  "infinit",   "nan",      "NaN(abc)",
        "nan(",    "0x",       "0x.8p1",     "1,5",       "١",         "",          "abc",      "1e400",
        "-1e400",  "1e-400",   "4.9e-324",   "123456789012345678901234567890", "0.1.2", "--1", "+-1",
    };
    for (const char* t : texts) {
        char* end = nullptr;
        const double d = std::strtod(t, &end);
        // A text with no number leaves end at t, so used must be 0; the value is then not
        // compared.
        const NumberRead<double> rd = readDouble(t);
        EXPECT_EQ(rd.used, static_cast<std::size_t>(end - t)) << t;
        // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(d)) {
            EXPECT_TRUE(std::isnan(rd.value)) << t;
        } else if (rd.used > 0) {
            EXPECT_EQ(rd.value, d) << t;
        }

        const float f = std::strtof(t, &end);
        const NumberRead<float> rf = readFloat(t);
        EXPECT_EQ(rf.used, static_cast<std::size_t>(end - t)) << t;
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(rf.value)) << t;
        } else if (rf.used > 0) {
            EXPECT_EQ(rf.value, f) << t;
        }
    }
}

TEST(NumberRead, OnlyAMagnitudeBeyondTheTypeIsOutOfRange) {
    struct Case {
        const char* text;
        bool doubleOverflow;
        bool floatOverflow;
    };
    // 1e39 exceeds the largest float, about 3.4e38, but fits a double, so only the float column is
    // true. A written inf is a value, not an overflow.
    const Case cases[] = {
        {"1e39", false, true},   {"-1e39", false, true}, {"3.4e38", false, false}, {"1e309", true, true},
        {"-1e999", true, true},  {"1e-50", false, false}, {"1e-400", false, false}, {"inf", false, false},
        {"-infinity", false, false}, {"0x1p128", false, true}, {"0x1p1024", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readDouble(c.text).overflow, c.doubleOverflow) << c.text;
        EXPECT_EQ(readFloat(c.text).overflow, c.floatOverflow) << c.text;
    }
    EXPECT_EQ(readFloat("1e-50").value, 0.0f);
    EXPECT_EQ(readFloat("1e-40").value, std::strtof("1e-40", nullptr));  // a subnormal is kept
}

TEST(NumberRead, StopsAtTheEndOfTheNumberInALongText) {
    // The number takes 4 bytes, and neither the 100000 spaces nor the word after them may count.
    std::string text = "0.25";
    text += std::string(100000, ' ');
    text += "junk";
    const NumberRead<double> r = readDouble(text.c_str());
    EXPECT_EQ(r.used, 4u);
    EXPECT_EQ(r.value, 0.25);
}

}  // namespace
}  // namespace bwk
