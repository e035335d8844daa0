// "LUT data": the stored record and the stored-data callbacks, through
// EffectMain; and the record writer the LUT-load command uses.
#include <cmath>
#include <cstring>
#include <limits>

#include "host/lut_record.h"
#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Drives the stored-data callbacks of the "LUT data" control. Each helper fills a request, sends
// it through the host to EffectMain, expects the result code and hands back what the effect wrote:
// a handle, a comparison or text. gtest builds a new fixture for every test, so a switch such as
// failAllocations stays within one test. The handles returned are not disposed here; a test that
// counts live handles does that itself.
struct LutData : ::testing::Test {
    EffectHost e;
    // Members are initialised in declaration order, so e has to stay above index. Id 505 is the
    // stable one; the requests need the host index that e looks up for it.
    int index = e.at(505);

    // Sends b as a saved flat form. PF_Err_NONE alone does not mean that b was accepted: refused
    // data also gives no error, but a handle with the empty record, so a caller has to look at the
    // contents.
    PF_ArbitraryH fromBytes(const Bytes& b) {
        PF_ArbitraryH h = nullptr;
        PF_ArbParamsExtra x{};
        x.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
        x.u.unflatten_func_params.buf_sizeLu = static_cast<A_u_long>(b.size());
        x.u.unflatten_func_params.flat_dataPV = b.data();
        x.u.unflatten_func_params.arbPH = &h;
        EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
        return h;
    }
    // Covers the three selectors that create a value. Only the member that belongs to which is
    // filled, as the members of u share storage. h starts as null, so a null result means the
    // effect gave no handle.
    PF_ArbitraryH made(PF_FunctionSelector which, PF_ArbitraryH src = nullptr, PF_ArbitraryH right = nullptr,
                       PF_Err want = PF_Err_NONE) {
        PF_ArbitraryH h = nullptr;
        PF_ArbParamsExtra x{};
        x.which_function = which;
        if (which == PF_Arbitrary_NEW_FUNC) x.u.new_func_params.arbPH = &h;
        if (which == PF_Arbitrary_COPY_FUNC) {
            x.u.copy_func_params.src_arbH = src;
            x.u.copy_func_params.dst_arbPH = &h;
        }
        if (which == PF_Arbitrary_INTERP_FUNC) {
            x.u.interp_func_params.left_arbH = src;
            x.u.interp_func_params.right_arbH = right;
            // 0.7 lies nearer the right value, so a blend or a choice of the nearer key would not
            // give back the left record that CopyAndInterpolation expects.
            x.u.interp_func_params.tF = 0.7;
            x.u.interp_func_params.interpPH = &h;
        }
        EXPECT_EQ(e.host.arbitrary(x, index), want);
        return h;
    }
    PF_ArbCompareResult compare(PF_ArbitraryH a, PF_ArbitraryH b) {
        // -1 is neither EQUAL nor NOT_EQUAL, so a callback that leaves the result unwritten fails
        // the caller's check.
        PF_ArbCompareResult r = -1;
        EXPECT_EQ(e.host.compare(a, b, r), PF_Err_NONE);
        return r;
    }
    std::string printed(PF_ArbitraryH h, A_u_long size = 160) {
        // Eight guard bytes follow the size the effect is told. The '#' fill also shows a
        // terminator that was not written, since strnlen then runs up to size and returns the fill
        // with the text.
        std::vector<char> buf(size + 8, '#');
        PF_ArbParamsExtra x{};
        x.which_function = PF_Arbitrary_PRINT_FUNC;
        x.u.print_func_params.arbH = h;
        x.u.print_func_params.print_sizeLu = size;
        x.u.print_func_params.print_bufferPC = buf.data();
        EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
        EXPECT_EQ(buf[size], '#');  // nothing beyond the buffer's size
        return std::string(buf.data(), strnlen(buf.data(), size));
    }
};

TEST_F(LutData, NewValueIsTheEmptyRecord) {
    const PF_ArbitraryH h = made(PF_Arbitrary_NEW_FUNC);
    ASSERT_NE(h, nullptr);
    const Bytes b = e.host.handleBytes(h);
    // The header alone: 36 bytes, then the name field of 128, and no table because the size is 0.
    ASSERT_EQ(b.size(), 164u);
    EXPECT_EQ(b, lutRecord(0, {}));
    EXPECT_EQ(b[0], 0x4C);  // "BWKL", first character in the most significant byte
    EXPECT_EQ(b[3], 0x42);
    EXPECT_EQ(printed(h), "No LUT");
    // The parameter's own value starts as the same record.
    EXPECT_EQ(e.host.flatten(index), b);
}

TEST_F(LutData, NoMemoryForANewValueOrACopyGivesNoHandleAndNoError) {
    const PF_ArbitraryH src = fromBytes(lutRecord(2, swapTable(2)));
    e.host.failAllocations(true);
    EXPECT_EQ(made(PF_Arbitrary_NEW_FUNC), nullptr);
    EXPECT_EQ(made(PF_Arbitrary_COPY_FUNC, src), nullptr);
    // A valid flat form that cannot be stored is out of memory.
    const Bytes flat = lutRecord(2, swapTable(2));
    // Built by hand because fromBytes expects PF_Err_NONE. Unlike the new value and the copy
    // above, unflatten reports the failed allocation as an error.
    PF_ArbitraryH h = nullptr;
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
    x.u.unflatten_func_params.buf_sizeLu = static_cast<A_u_long>(flat.size());
    x.u.unflatten_func_params.flat_dataPV = flat.data();
    x.u.unflatten_func_params.arbPH = &h;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
}

TEST_F(LutData, RecordSizesFollowTheCube) {
    // A table holds size cubed entries of three 4-byte floats behind the 164-byte header. For 17
    // that is 4913 * 12 = 58956 bytes, and 164 more give 59120.
    for (const auto& [size, bytes] : {std::pair{2, 260u}, {17, 59120u}, {33, 431408u}}) {
        const Bytes record = lutRecord(size, swapTable(size), "grade.cube");
        ASSERT_EQ(record.size(), bytes);
        ASSERT_EQ(e.host.unflatten(index, record.data(), record.size()), PF_Err_NONE);
        EXPECT_EQ(e.host.flatten(index), record) << size;  // flat size and flatten give the same bytes back
        EXPECT_EQ(e.host.print(index), "grade.cube");
    }
}

TEST_F(LutData, FlattenAndUnflattenRoundTrip) {
    const Bytes record = lutRecord(3, swapTable(3), "round trip");
    const PF_ArbitraryH a = fromBytes(record);
    ASSERT_EQ(e.host.handleBytes(a), record);
    ASSERT_EQ(e.host.unflatten(index, record.data(), record.size()), PF_Err_NONE);
    const Bytes flat = e.host.flatten(index);
    EXPECT_EQ(flat, record);
    const PF_ArbitraryH b = fromBytes(flat);
    EXPECT_EQ(compare(a, b), PF_ArbCompare_EQUAL);
    EXPECT_EQ(compare(a, e.host.arbValue(index)), PF_ArbCompare_EQUAL);
}

TEST_F(LutData, FlattenStopsAtTheSmallerSize) {
    const Bytes record = lutRecord(2, swapTable(2));
    const PF_ArbitraryH h = fromBytes(record);
    // The record takes 260 bytes. With a stated size of 100 the copy ends at byte 99, and with 300
    // it ends at byte 259, so the 0xEE at offsets 100 and 260 has to survive.
    Bytes buf(300, 0xEE);
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_FLATTEN_FUNC;
    x.u.flatten_func_params.arbH = h;
    x.u.flatten_func_params.buf_sizeLu = 100;
    x.u.flatten_func_params.flat_dataPV = buf.data();
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 100, buf.begin()));
    EXPECT_EQ(buf[100], 0xEE);
    x.u.flatten_func_params.buf_sizeLu = 300;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), buf.begin()));
    EXPECT_EQ(buf[260], 0xEE);
}

TEST_F(LutData, UnflattenRefusesShortOrForeignDataWithTheEmptyRecord) {
    const Bytes good = lutRecord(2, swapTable(2));
    Bytes foreign = good;
    // Flips one bit of the magic and leaves the length and the rest as they were, so the magic
    // alone causes the refusal.
    foreign[0] ^= 1;
    const Bytes cases[] = {
        Bytes(good.begin(), good.begin() + 100),  // starts with the magic, but 100 bytes
        Bytes(good.begin(), good.begin() + 163),
        Bytes(foreign.begin(), foreign.begin() + 164),
        foreign,
        Bytes(),
    };
    for (const Bytes& flat : cases) {
        const PF_ArbitraryH h = fromBytes(flat);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(e.host.handleBytes(h), lutRecord(0, {})) << flat.size();
    }
    // The magic and 164 bytes are all it takes: the rest is the reader's business.
    const Bytes header(good.begin(), good.begin() + 164);
    // The header names a cube of 2 but its 96 table bytes are absent. Unflatten keeps it
    // unchanged, which is why whoever reads the table has to check the length again.
    EXPECT_EQ(e.host.handleBytes(fromBytes(header)), header);
}

TEST_F(LutData, CompareIsByteForByte) {
    const Bytes a = lutRecord(2, swapTable(2), "a");
    Bytes b = a;
    // Byte 200 is 36 bytes into the table, the lowest byte of its tenth float. The value hardly
    // moves, so a comparison of floats with a tolerance would take the two records for equal.
    b[200] ^= 0x40;
    Bytes longer = a;
    longer.push_back(0);
    const PF_ArbitraryH ha = fromBytes(a), ha2 = fromBytes(a), hb = fromBytes(b), hl = fromBytes(longer);
    EXPECT_EQ(compare(ha, ha2), PF_ArbCompare_EQUAL);
    EXPECT_EQ(compare(ha, ha), PF_ArbCompare_EQUAL);
    EXPECT_EQ(compare(ha, hb), PF_ArbCompare_NOT_EQUAL);
    // Both orders are tried because hl begins with all the bytes of ha: a comparison over the left
    // length alone would find them equal here and not the other way round.
    EXPECT_EQ(compare(ha, hl), PF_ArbCompare_NOT_EQUAL);
    EXPECT_EQ(compare(hl, ha), PF_ArbCompare_NOT_EQUAL);
    EXPECT_EQ(compare(ha, nullptr), PF_ArbCompare_NOT_EQUAL);
    // Absent and empty values are equal to each other.
    const PF_ArbitraryH empty = e.host.newHandle(0);
    EXPECT_EQ(compare(nullptr, nullptr), PF_ArbCompare_EQUAL);
    EXPECT_EQ(compare(nullptr, empty), PF_ArbCompare_EQUAL);
}

TEST_F(LutData, CopyAndInterpolation) {
    // Cubes of 2 and 3 differ in length, so no entry-by-entry blend exists; interpolation has to
    // return a whole record.
    const Bytes left = lutRecord(2, swapTable(2), "left"), right = lutRecord(3, swapTable(3), "right");
    const PF_ArbitraryH l = fromBytes(left), r = fromBytes(right);
    const PF_ArbitraryH c = made(PF_Arbitrary_COPY_FUNC, l);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, l);
    EXPECT_EQ(e.host.handleBytes(c), left);
    EXPECT_EQ(e.host.handleBytes(made(PF_Arbitrary_INTERP_FUNC, l, r)), left);
    EXPECT_EQ(e.host.handleBytes(made(PF_Arbitrary_INTERP_FUNC, r, l)), right);
    // The copy of nothing, or of an empty handle, is the empty record.
    EXPECT_EQ(e.host.handleBytes(made(PF_Arbitrary_COPY_FUNC, nullptr)), lutRecord(0, {}));
    EXPECT_EQ(e.host.handleBytes(made(PF_Arbitrary_COPY_FUNC, e.host.newHandle(0))), lutRecord(0, {}));
}

TEST_F(LutData, DisposeReleasesTheHandle) {
    // The host already holds handles for the control by now, so the test counts from this number
    // and not from zero.
    const std::size_t before = e.host.liveHandles();
    const PF_ArbitraryH h = made(PF_Arbitrary_NEW_FUNC);
    EXPECT_EQ(e.host.liveHandles(), before + 1);
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_DISPOSE_FUNC;
    x.u.dispose_func_params.arbH = h;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
    EXPECT_EQ(e.host.liveHandles(), before);
    x.u.dispose_func_params.arbH = nullptr;  // nothing to dispose
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
}

TEST_F(LutData, PrintShowsTheNameOfAUsableRecordOnly) {
    A_u_long size = 0;
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_PRINT_SIZE_FUNC;
    x.u.print_size_func_params.print_sizePLu = &size;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
    EXPECT_EQ(size, 160u);

    EXPECT_EQ(printed(fromBytes(lutRecord(2, swapTable(2), "Kodak 2383.cube"))), "Kodak 2383.cube");
    EXPECT_EQ(printed(fromBytes(lutRecord(2, swapTable(2), ""))), "");
    EXPECT_EQ(printed(fromBytes(lutRecord(2, swapTable(2), "%s%n%x"))), "%s%n%x");  // text, never a format
    EXPECT_EQ(printed(fromBytes(lutRecord(0, {}, "named but empty"))), "No LUT");
    EXPECT_EQ(printed(fromBytes(lutRecord(257, {}, "too big"))), "No LUT");
    // A cube of 256 needs 201326592 table bytes, and this value has 36, so a record that claims
    // more than it holds counts as unusable.
    EXPECT_EQ(printed(fromBytes(lutRecord(256, std::vector<float>(9, 0.2f), "200 bytes"))), "No LUT");
    EXPECT_EQ(printed(nullptr), "No LUT");
    // The host's buffer size bounds the text.
    EXPECT_EQ(printed(fromBytes(lutRecord(2, swapTable(2), "abcdefghij")), 5), "abcd");
    // A name without its terminator is read only to the end of its field.
    Bytes unterminated = lutRecord(2, swapTable(2));
    // Fills offsets 36 to 163. Reading on to find a terminator would run into the table at 164.
    std::memset(&unterminated[36], 'n', 128);
    EXPECT_EQ(printed(fromBytes(unterminated)), std::string(128, 'n'));
}

TEST_F(LutData, ScanNeverMakesAValue) { EXPECT_EQ(e.host.scan(index, "Kodak 2383.cube"), PF_Err_CANNOT_PARSE_KEYFRAME_TEXT); }

TEST_F(LutData, OtherSelectorsDoNothing) {
    PF_ArbParamsExtra x{};
    x.which_function = 11;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
    x.which_function = -1;
    EXPECT_EQ(e.host.arbitrary(x, index), PF_Err_NONE);
}

TEST_F(LutData, WithoutTheHandleSuiteEverySelectorFails) {
    e.host.setSuiteMissing(kPFHandleSuite);
    for (PF_FunctionSelector which = 0; which <= 10; ++which) {
        // The pointers in the request stay null, so the effect has to ask for the suite before it
        // follows any of them.
        PF_ArbParamsExtra x{};
        x.which_function = which;
        EXPECT_EQ(e.host.arbitrary(x, index), 13) << which;
        EXPECT_EQ(e.host.message(), "Not able to acquire AEFX Suite.");
        EXPECT_TRUE(e.host.messageShown());
    }
    // A host that passes no out_data gets the result without a message.
    e.host.passOutData(false);
    PF_ArbParamsExtra x{};
    x.which_function = PF_Arbitrary_NEW_FUNC;
    EXPECT_EQ(e.host.arbitrary(x, index), 13);
}

TEST_F(LutData, SuiteIsReleasedOnEveryWayOut) {
    for (PF_FunctionSelector which = 0; which <= 11; ++which) {
        PF_ArbParamsExtra x{};
        x.which_function = which;
        // The result is ignored, as only the balance of acquire and release counts. The request
        // holds null pointers and 11 is no known selector, so paths with nothing to work on are
        // covered too.
        e.host.arbitrary(x, index);
    }
    EXPECT_EQ(e.host.acquired(kPFHandleSuite), e.host.released(kPFHandleSuite));
}

// ---------------------------------------------------------- the writer

TEST(LutRecordWriter, WritesTheLayoutTheReaderReads) {
    for (int size : {2, 17, 33}) {
        Lut lut = lutOf(size, swapTable(size));
        // One changed value in each array, on different channels, shows swapped arrays or
        // channels.
        lut.domainMin[1] = -0.25f;
        lut.domainMax[2] = 4.0f;
        // The 0xCD fill makes each byte the writer fails to set differ from the expected record.
        Bytes bytes(lutRecordBytes(lut), 0xCD);
        writeLutRecord(bytes.data(), lut, "film.cube");
        const float dmin[3] = {0, -0.25f, 0}, dmax[3] = {1, 1, 4};
        EXPECT_EQ(bytes, lutRecord(size, lut.data, "film.cube", dmin, dmax)) << size;

        Lut back;
        ASSERT_TRUE(readLutRecord(bytes.data(), bytes.size(), back));
        EXPECT_EQ(back.size, size);
        EXPECT_EQ(back.data, lut.data);
        EXPECT_EQ(back.domainMin[1], -0.25f);
        EXPECT_EQ(back.domainMax[2], 4.0f);
    }
    EXPECT_EQ(lutRecordBytes(lutOf(2, swapTable(2))), 260u);
    EXPECT_EQ(lutRecordBytes(lutOf(17, swapTable(17))), 59120u);
    EXPECT_EQ(lutRecordBytes(lutOf(33, swapTable(33))), 431408u);
}

TEST(LutRecordWriter, CutsALongNameTo127Bytes) {
    const Lut lut = lutOf(2, swapTable(2));
    const std::string name(200, 'x');
    Bytes bytes(lutRecordBytes(lut));
    writeLutRecord(bytes.data(), lut, name.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[36])), std::string(127, 'x'));
    EXPECT_EQ(bytes[163], 0);
    // A name is text, never a format.
    writeLutRecord(bytes.data(), lut, "%s%n%d");
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[36]), "%s%n%d");
    // The new text takes offsets 36 to 41 and its terminator 42, so offset 43 held an 'x' from the
    // first name until this write.
    EXPECT_EQ(bytes[36 + 7], 0);  // the rest of the field is zero again
}

TEST(LutRecordWriter, EmptyRecord) {
    Bytes bytes(164, 0xCD);
    writeEmptyLutRecord(bytes.data());
    EXPECT_EQ(bytes, lutRecord(0, {}));
    Lut l;
    EXPECT_FALSE(readLutRecord(bytes.data(), bytes.size(), l));
}

}  // namespace
}  // namespace bwk::test
