/*
 * Pins down how parseCube reads .cube text: which lines count as data, how size and domain lines
 * combine, which message a bad file gives and what is left in the output LUT. Tables of small
 * texts built from the cube corners cover the accepted and refused spellings, with a pre-filled
 * LUT showing what a call replaced or left alone. Further tests check that a 1D table is resampled
 * into a 33-point cube. The last test runs files from a shared folder against a table of expected
 * outcomes and is skipped when that table can't be read.
 */
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cube.h"

namespace bwk {
namespace {

// The eight corners of the unit cube in file order (red fastest).
const std::string kCorners = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
const std::vector<float> kCornerValues = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
// The corners without the last one: 21 values where size 2 needs 24.
const std::string kSeven = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n";

// What a failure must not touch.
Lut sentinel() {
    Lut l;
    // Size 3 with 3 * 27 = 81 values is a consistent LUT, yet it differs from every result
    // expected below in size, data and domain, so a field that was wrongly kept or overwritten
    // shows up.
    l.size = 3;
    l.data.assign(81, 0.5f);
    l.domainMin[0] = l.domainMin[1] = l.domainMin[2] = 9.0f;
    l.domainMax[0] = l.domainMax[1] = l.domainMax[2] = 10.0f;
    return l;
}

using Triple = std::array<float, 3>;

// The domain members are plain arrays, which EXPECT_EQ would compare by address. As std::array
// they compare by value.
Triple domainMin(const Lut& l) { return {l.domainMin[0], l.domainMin[1], l.domainMin[2]}; }
Triple domainMax(const Lut& l) { return {l.domainMax[0], l.domainMax[1], l.domainMax[2]}; }

TEST(CubeReader, FilesThatRead) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<float> data;  // the whole grid
        Triple min = {0, 0, 0};
        Triple max = {1, 1, 1};
    };
    // Expected grid for the cases whose first data line is replaced by one with a key of 0.5.
    // Those texts use kCorners.substr(6), which drops the six characters of "0 0 0" and its line
    // feed.
    std::vector<float> half = kCornerValues;
    half[0] = 0.5f;
    // The first word of a line, the key, decides how strictly the line is read. A line with fewer
    // than three words, or with an unreadable second word, is skipped, while a bad key on a full
    // line is an error: "- 1" is skipped here, "- 0.5 0.5" fails in the next test. A key starting
    // with a letter, such as nan, makes the line no data line at all, but "+nan" is a value and
    // fails.
    const Case cases[] = {
        {"3D size 2, no domain", "LUT_3D_SIZE 2\n" + kCorners, kCornerValues},
        {"lower-case keyword", "lut_3d_size 2\n" + kCorners, kCornerValues},
        {"mixed-case keyword", "Lut_3d_Size 2\n" + kCorners, kCornerValues},
        {"ninth line dropped", "LUT_3D_SIZE 2\n" + kCorners + "0.5 0.5 0.5\n", kCornerValues},
        {"size after the data", kCorners + "LUT_3D_SIZE 2", kCornerValues},
        {"two-number line skipped", "LUT_3D_SIZE 2\n0.5 0.5\n" + kCorners, kCornerValues},
        {"lone minus with one number skipped", "LUT_3D_SIZE 2\n- 1\n" + kCorners, kCornerValues},
        {"second word beyond float range skipped", "LUT_3D_SIZE 2\n0 1e39 0\n" + kCorners, kCornerValues},
        {"second word hexadecimal skipped", "LUT_3D_SIZE 2\n0 0x10 0\n" + kCorners, kCornerValues},
        {"nan key is not a data line", "LUT_3D_SIZE 2\nnan 0 0\ninf 0 0\n" + kCorners, kCornerValues},
        {"comments, title, blank and other keywords",
         "# made by hand\n   # indented comment\nTITLE \"x\"\n\n \t\r\n\v \f\nLUT_3D_INPUT_RANGE 0 4\n"
         "LUT_1D_INPUT_RANGE 0 4\nLUT_3D_SIZE 2\n" +
             kCorners,
         kCornerValues},
        {"trailing words and comments", "LUT_3D_SIZE 2 # cube\n0 0 0 # first\n" + kCorners.substr(6), kCornerValues},
        {"tab after the keyword", "LUT_3D_SIZE\t2\n" + kCorners, kCornerValues},
        {"later size line wins", "LUT_3D_SIZE 3\nLUT_3D_SIZE 2\n" + kCorners, kCornerValues},
        {"size line without a value keeps the size", "LUT_3D_SIZE 2\nLUT_3D_SIZE\nLUT_3D_SIZE   \n" + kCorners,
         kCornerValues},
        {"fractional size read as its integer part", "LUT_3D_SIZE 2.9\n" + kCorners, kCornerValues},
        {"size with a plus sign", "LUT_3D_SIZE +2\n" + kCorners, kCornerValues},
        {"key read by its longest numeric prefix", "LUT_3D_SIZE 2\n0.5abc 0 0\n" + kCorners.substr(6), half},
        {"hexadecimal key", "LUT_3D_SIZE 2\n0x1p-1 0 0\n" + kCorners.substr(6), half},
        {"key with a plus sign and a point", "LUT_3D_SIZE 2\n+.5 0 0\n" + kCorners.substr(6), half},
        {"tiny key read as zero", "LUT_3D_SIZE 2\n1e-50 0 0\n" + kCorners.substr(6), kCornerValues},
        {"last line without a line feed", "LUT_3D_SIZE 2\n" + kCorners.substr(0, kCorners.size() - 1),
         kCornerValues},
        {"domain lines", "DOMAIN_MIN -1 0 0.5\nDOMAIN_MAX 2 3 4\nLUT_3D_SIZE 2\n" + kCorners, kCornerValues,
         {-1, 0, 0.5f}, {2, 3, 4}},
        {"domain keywords in lower case", "domain_min -1 -1 -1\nDomain_Max 2 2 2\nLUT_3D_SIZE 2\n" + kCorners,
         kCornerValues, {-1, -1, -1}, {2, 2, 2}},
        {"a word that is not a number reads as 0 and stops the line",
         "DOMAIN_MIN -1 -1 -1\nDOMAIN_MIN x 5 5\nLUT_3D_SIZE 2\n" + kCorners, kCornerValues, {0, -1, -1}},
        {"a missing domain value keeps the previous one", "DOMAIN_MAX 2 3\nLUT_3D_SIZE 2\n" + kCorners,
         kCornerValues, {0, 0, 0}, {2, 3, 1}},
    };
    for (const Case& c : cases) {
        // Starting from the sentinel shows that a successful read replaces everything: a file
        // without domain lines must come out as 0..1, not keep 9..10.
        Lut lut = sentinel();
        std::string err = "untouched";
        ASSERT_TRUE(parseCube(c.text, lut, &err)) << c.name << ": " << err;
        EXPECT_EQ(err, "untouched") << c.name;
        EXPECT_EQ(lut.size, 2) << c.name;
        // Exact comparison is sound because the grids hold only 0, 0.5 and 1, which a float
        // represents exactly.
        EXPECT_EQ(lut.data, c.data) << c.name;
        EXPECT_EQ(domainMin(lut), c.min) << c.name;
        EXPECT_EQ(domainMax(lut), c.max) << c.name;
    }
}

// When a file has several faults, the order of the checks decides the message: a value that isn't
// finite comes before a bad domain, a bad domain before a missing size, and a missing size before
// too little data. Up to and including the size check, a failure leaves the caller's LUT as it
// was.
TEST(CubeReader, FilesThatFailWithTheirMessage) {
    const char* kLine = "A line in the file isn't a number";
    const char* kValue = "The file holds a value that isn't a number";
    const char* kDomain = "DOMAIN_MAX has to be above DOMAIN_MIN";
    const char* kSize = "No LUT_3D_SIZE or LUT_1D_SIZE line";
    const char* kShort = "The file is shorter than its size says";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Sizes are read more narrowly than keys: 0x10 gives 0 as a size, while 0x1p-1 is a good key.
    // A size below 2 counts as no size, also when a later line overwrites a good one, as
    // "LUT_3D_SIZE x" does after 2. An unreadable maximum becomes 0, which isn't above the default
    // minimum of 0, hence the domain message.
    const Case cases[] = {
        {"empty text", "", kSize},
        {"only comments and a title", "# nothing\nTITLE \"empty\"\n", kSize},
        {"data but no size", kCorners, kSize},
        {"byte-order mark hides the first keyword", "\xEF\xBB\xBFLUT_3D_SIZE 2\n" + kCorners, kSize},
        {"size 1", "LUT_3D_SIZE 1\n" + kCorners, kSize},
        {"size 0", "LUT_3D_SIZE 0\n" + kCorners, kSize},
        {"negative size", "LUT_3D_SIZE -8\n" + kCorners, kSize},
        {"size that is not a number", "LUT_3D_SIZE 2\nLUT_3D_SIZE x\n" + kCorners, kSize},
        {"hexadecimal size reads as 0", "LUT_3D_SIZE 0x10\n" + kCorners, kSize},
        {"lone minus data line", "LUT_3D_SIZE 2\n- 0.5 0.5\n" + kCorners, kLine},
        {"plus sign followed by a letter", "LUT_3D_SIZE 2\n+x 0.5 0.5\n" + kCorners, kLine},
        {"lone point", "LUT_3D_SIZE 2\n. 0 0\n" + kCorners, kLine},
        {"point and exponent without digits", "LUT_3D_SIZE 2\n.e5 0 0\n" + kCorners, kLine},
        {"key beyond float range", "LUT_3D_SIZE 2\n1e39 0 0\n" + kCorners, kLine},
        {"negative key beyond float range", "LUT_3D_SIZE 2\n-3.5e38 0 0\n" + kCorners, kLine},
        {"bad key wins over a missing size", "- 0 0\n", kLine},
        {"signed infinity key", "LUT_3D_SIZE 2\n-inf 0 0\n" + kCorners, kValue},
        {"signed NaN key", "LUT_3D_SIZE 2\n+nan 0 0\n" + kCorners, kValue},
        {"non-finite before a missing size", "-infinity 0 0\n", kValue},
        {"non-finite before a bad domain", "DOMAIN_MAX 1 1 0\n+NAN 0 0\n", kValue},
        {"one channel without room", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0\n", kDomain},
        {"domain before size", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0\n" + kSeven, kDomain},
        {"reversed domain", "LUT_3D_SIZE 2\nDOMAIN_MIN 1 1 1\nDOMAIN_MAX 0 0 0\n" + kCorners, kDomain},
        {"unreadable maximum reads as 0", "LUT_3D_SIZE 2\nDOMAIN_MAX nan 1 1\n" + kCorners, kDomain},
    };
    for (const Case& c : cases) {
        Lut lut = sentinel();
        std::string err = "stale";
        EXPECT_FALSE(parseCube(c.text, lut, &err)) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
        const Lut untouched = sentinel();
        EXPECT_EQ(lut.size, untouched.size) << c.name;
        EXPECT_EQ(lut.data, untouched.data) << c.name;
        EXPECT_EQ(domainMin(lut), domainMin(untouched)) << c.name;
        EXPECT_EQ(domainMax(lut), domainMax(untouched)) << c.name;
        EXPECT_FALSE(parseCube(c.text, lut, nullptr)) << c.name;  // no message wanted
    }

    // From the size check on, out is reset first: empty, with the file's domain.
    const Case shortCases[] = {
        {"seven lines for size 2", "DOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2\n" + kSeven, kShort},
        {"a two-number line makes it short", "DOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2\n" + kSeven + "1 1\n", kShort},
        {"cube of the size overflows", "DOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2000000\n" + kCorners, kShort},
        {"size 100000 with eight lines", "DOMAIN_MAX 2 2 2\nLUT_3D_SIZE 100000\n" + kCorners, kShort},
        {"size beyond int", "DOMAIN_MAX 2 2 2\nLUT_3D_SIZE 99999999999\n" + kCorners, kShort},
        {"1D table short", "DOMAIN_MAX 2 2 2\nLUT_1D_SIZE 9\n" + kCorners, kShort},
        {"largest 1D size", "DOMAIN_MAX 2 2 2\nLUT_1D_SIZE 2147483647\n" + kCorners, kShort},
    };
    // The large sizes guard the entry count. 2000000 cubed is 8e18, and three values per entry
    // make 2.4e19, more than 64 unsigned bits hold, so a wrapped product could pass for a small
    // one. 100000 cubed is 1e15 entries, which fits but could never be allocated, so the shortage
    // has to be found before any storage is sized from that line.
    for (const Case& c : shortCases) {
        Lut lut = sentinel();
        std::string err;
        EXPECT_FALSE(parseCube(c.text, lut, &err)) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
        // Unlike the failures above, the sentinel must be gone here: a caller that wants to keep
        // its old LUT has to read into a separate one.
        EXPECT_EQ(lut.size, 0) << c.name;
        EXPECT_TRUE(lut.data.empty()) << c.name;
        EXPECT_EQ(domainMin(lut), (Triple{0, 0, 0})) << c.name;
        EXPECT_EQ(domainMax(lut), (Triple{2, 2, 2})) << c.name;
    }
}

TEST(CubeReader, CrLfReadsLikeLf) {
    const std::string lf = "TITLE \"t\"\n# c\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2\n" + kCorners;
    std::string crlf;
    // Each line feed gets a carriage return before it, so blank-free lines, comments, domain and
    // size lines all end in CR LF.
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    Lut a, b;
    ASSERT_TRUE(parseCube(lf, a));
    ASSERT_TRUE(parseCube(crlf, b));
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(domainMax(a), domainMax(b));
}

TEST(CubeReader, OneDimensionalIdentityBecomesAnIdentityCube) {
    Lut lut;
    ASSERT_TRUE(parseCube("LUT_1D_SIZE 2\n0 0 0\n1 1 1\n", lut));
    // A 1D table never stays 1D: whatever its length, it comes out as a cube of kCubeFrom1DSize
    // points a side, so users of a Lut have one layout to handle.
    ASSERT_EQ(lut.size, kCubeFrom1DSize);
    ASSERT_EQ(lut.data.size(), 3u * 33 * 33 * 33);
    for (int b = 0; b < 33; ++b)
        for (int g = 0; g < 33; ++g)
            for (int r = 0; r < 33; ++r) {
                // Red runs fastest, then green, then blue: r = 1, g = 2, b = 0 is entry 67, so its
                // red value is at index 201.
                const float* t = &lut.data[3 * ((b * 33 + g) * 33 + r)];
                // Multiples of 1/32 are exact in a float, so the identity has to hold without any
                // tolerance.
                ASSERT_EQ(t[0], r / 32.0f) << r << " " << g << " " << b;
                ASSERT_EQ(t[1], g / 32.0f);
                ASSERT_EQ(t[2], b / 32.0f);
            }
    EXPECT_EQ(domainMin(lut), (Triple{0, 0, 0}));
    EXPECT_EQ(domainMax(lut), (Triple{1, 1, 1}));
}

const float* at(const Lut& lut, int r, int g, int b) {
    // Returns the address of the red value, with green and blue after it. Indices must lie in
    // 0..size-1, as nothing checks them, and the pointer is good only until lut.data is changed,
    // for instance by another parseCube into the same LUT.
    return &lut.data[3 * ((static_cast<std::size_t>(b) * lut.size + g) * lut.size + r)];
}

TEST(CubeReader, OneDimensionalTableIsInterpolatedPerChannel) {
    Lut lut;
    // The middle entry differs per column, so reading a wrong column can't go unnoticed. Grid
    // index i sits at position i / 32 * (entries - 1) in the table.
    ASSERT_TRUE(parseCube("LUT_1D_SIZE 3\n0 0 0\n0.25 0.5 0.75\n1 1 1\n", lut));
    ASSERT_EQ(lut.size, 33);
    // Grid index 16 lands exactly on the middle entry.
    EXPECT_EQ(at(lut, 16, 0, 0)[0], 0.25f);
    EXPECT_EQ(at(lut, 0, 16, 0)[1], 0.5f);
    EXPECT_EQ(at(lut, 0, 0, 16)[2], 0.75f);
    // Each channel follows its own axis only.
    EXPECT_EQ(at(lut, 16, 32, 0)[0], 0.25f);
    EXPECT_EQ(at(lut, 16, 32, 0)[1], 1.0f);
    EXPECT_EQ(at(lut, 16, 32, 0)[2], 0.0f);
    // Between entries: index 8 is half way to the middle one, index 24 half way to the last.
    EXPECT_FLOAT_EQ(at(lut, 8, 0, 0)[0], 0.125f);
    // Index 24 is at position 24 / 32 * 2 = 1.5, so red is half way from 0.25 to 1, which is
    // 0.625.
    EXPECT_FLOAT_EQ(at(lut, 24, 24, 24)[0], 0.625f);
    EXPECT_FLOAT_EQ(at(lut, 24, 24, 24)[1], 0.75f);
    EXPECT_FLOAT_EQ(at(lut, 24, 24, 24)[2], 0.875f);
    EXPECT_EQ(at(lut, 32, 32, 32)[0], 1.0f);
}

TEST(CubeReader, OneSizeLineAnywhereMakesTheFileOneDimensional) {
    // The later 3D size decides the entry count; the 1D line decides the kind.
    std::ostringstream text;
    text << "LUT_1D_SIZE 16\nLUT_3D_SIZE 17\n";
    // Multiples of 1/16 need at most four decimals, so the stream's default precision writes them
    // exactly.
    for (int k = 0; k < 17; ++k) text << k / 16.0 << " " << k / 16.0 << " " << k / 16.0 << "\n";
    Lut lut;
    ASSERT_TRUE(parseCube(text.str(), lut));
    EXPECT_EQ(lut.size, 33);
    EXPECT_EQ(at(lut, 2, 0, 0)[0], 0.0625f);   // p = 1: entry 1
    // This value tells the two sizes apart: with 16 entries the last one read would be 15 / 16 =
    // 0.9375. Read as a 3D file, the text would need 17 cubed = 4913 lines and fail as too short.
    EXPECT_EQ(at(lut, 32, 0, 0)[0], 1.0f);

    // And a 1D line after a 3D one: the last size is 2, as a 1D table.
    ASSERT_TRUE(parseCube("LUT_3D_SIZE 17\nLUT_1D_SIZE 2\n0 0 0\n2 2 2\n", lut));
    EXPECT_EQ(lut.size, 33);
    // Position 0.5 between 0 and 2 gives 1; table values above 1 are not clipped on the way.
    EXPECT_EQ(at(lut, 16, 16, 16)[0], 1.0f);
}

TEST(CubeReader, LargerOneDimensionalTableIsSampledAt33Points) {
    // 65 entries of a curve v = k^2 / 64^2: grid index i reads entry 2i exactly.
    std::ostringstream text;
    // The default six digits would round entries such as 1 / 4096 = 0.000244140625; 17 digits keep
    // them whole.
    text << std::setprecision(17) << "LUT_1D_SIZE 65\n";
    for (int k = 0; k <= 64; ++k) text << (k * k) / 4096.0 << " 0 1\n";
    Lut lut;
    ASSERT_TRUE(parseCube(text.str(), lut));
    ASSERT_EQ(lut.size, 33);
    // Grid index i is at position i / 32 * 64 = 2i, and (2i)^2 is the 4 * i * i here.
    for (int i = 0; i <= 32; ++i) EXPECT_FLOAT_EQ(at(lut, i, 0, 0)[0], (4.0f * i * i) / 4096.0f) << i;
    EXPECT_EQ(at(lut, 5, 7, 9)[1], 0.0f);
    EXPECT_EQ(at(lut, 5, 7, 9)[2], 1.0f);
}

// --- Real files nobody here wrote, against the outcomes our rules give. ---

std::string readFile(const std::string& path) {
    // Binary mode keeps CR LF as it is in the file on platforms that would otherwise translate it.
    // A file that can't be opened gives an empty string, which the corpus test relies on to notice
    // missing files.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = s.find(sep, start);
        // Empty fields are kept, so a row with seven tabs always gives eight parts, and an empty
        // string gives one empty part.
        parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Three numbers written with nine significant digits: each reads back as the
// exact float.
Triple triple(const std::string& s) {
    Triple t{};
    std::istringstream in(s);
    for (float& v : t) {
        std::string word;
        in >> word;
        // A missing word stays empty and strtof turns it into 0, so a short field reads as zeros
        // at its end.
        v = std::strtof(word.c_str(), nullptr);
    }
    return t;
}

TEST(CubeReaderCorpus, RealFilesGiveTheirExpectedOutcome) {
    const std::string dir = std::string(BWK_SHARED_DIR) + "/cube";
    const std::string table = readFile(dir + "/EXPECTED.tsv");
    if (table.empty()) GTEST_SKIP() << "no .cube corpus at " << dir;
    std::istringstream rows(table);
    std::string line;
    std::getline(rows, line);  // header
    int files = 0;
    while (std::getline(rows, line)) {
        if (line.empty()) continue;
        // Columns: file name, "ok" or "fail", size, domain minimum, domain maximum, error message,
        // first grid entry, last grid entry. A "fail" row is checked only for its message.
        const std::vector<std::string> f = splitOn(line, '\t');
        ASSERT_EQ(f.size(), 8u) << line;
        const std::string& name = f[0];
        const std::string text = readFile(dir + "/" + name);
        ASSERT_FALSE(text.empty()) << "missing " << name;
        ++files;
        Lut lut;
        std::string err = "untouched";
        const bool ok = parseCube(text, lut, &err);
        if (f[1] == "fail") {
            EXPECT_FALSE(ok) << name;
            EXPECT_EQ(err, f[5]) << name;
            continue;
        }
        ASSERT_EQ(f[1], "ok") << name;
        ASSERT_TRUE(ok) << name << ": " << err;
        EXPECT_EQ(err, "untouched") << name;
        EXPECT_EQ(lut.size, std::atoi(f[2].c_str())) << name;
        // This has to be an ASSERT: the first and last entries are indexed below and need the full
        // grid to be there.
        ASSERT_EQ(lut.data.size(), 3u * lut.size * lut.size * lut.size) << name;
        EXPECT_EQ(domainMin(lut), triple(f[3])) << name;
        EXPECT_EQ(domainMax(lut), triple(f[4])) << name;
        EXPECT_EQ((Triple{lut.data[0], lut.data[1], lut.data[2]}), triple(f[6])) << name;
        const std::size_t n = lut.data.size();
        EXPECT_EQ((Triple{lut.data[n - 3], lut.data[n - 2], lut.data[n - 1]}), triple(f[7])) << name;
        for (float v : lut.data) ASSERT_TRUE(std::isfinite(v)) << name;
    }
    // Without this, a table holding nothing but its header would pass with no file read.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace bwk
