/*
 * Stores a LUT as one flat block, a fixed header followed by the float table, and answers the
 * host's callbacks for the parameter that holds it. Writing goes through writeLutRecord; reading
 * goes through usableRecord, which checks the whole block before readLutRecord copies anything
 * out. In a host handle the block has the same bytes as in a saved project, so copy, flatten and
 * compare work on raw bytes without parsing them. A null handle, an empty one and a header without
 * a table all read as "no LUT".
 */
#include "host/lut_record.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/handles.h"
#include "host/suite.h"

namespace bwk {
namespace {

// This is the stored format itself: fields are copied as raw memory, so changing their order, type
// or size would make records in existing projects unreadable. The asserts below pin size and
// offsets; 36 bytes precede the name, which leaves it 128.
struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::int32_t size;
    float domainMin[3];
    float domainMax[3];
    char name[kLutNameBytes];
};
static_assert(sizeof(Header) == kLutHeaderBytes, "the stored header is 164 bytes");
static_assert(offsetof(Header, domainMin) == 12 && offsetof(Header, domainMax) == 24 && offsetof(Header, name) == 36);

// Table bytes of a size-point cube.
std::size_t tableBytes(std::int32_t size) {
    // Widened before multiplying so that the cube is not computed in 32-bit int. Each point takes
    // three 4-byte floats: size 2 gives 12 * 8 = 96 bytes. Callers pass only sizes that
    // usableRecord has accepted.
    const auto s = static_cast<std::size_t>(size);
    return 12 * s * s * s;
}

// Checks a record without copying it; its header lands in h.
bool usableRecord(const void* bytes, std::size_t n, Header& h) {
    if (!bytes || n < kLutHeaderBytes) return false;
    // memcpy, because the bytes may not be aligned for a Header. h is left unfilled when the test
    // above fails, so callers use it only after a true result.
    std::memcpy(&h, bytes, sizeof h);
    if (h.magic != kLutMagic) return false;
    // Must come before tableBytes, which would turn a negative size into a huge number.
    if (h.size < 2 || h.size > kLutMaxSize) return false;
    const std::size_t table = tableBytes(h.size);
    // Extra bytes at the end are accepted. A size 2 record needs at least 164 + 96 = 260 bytes, so
    // a bare header never passes.
    if (n < kLutHeaderBytes + table) return false;
    // A project is outside input: a stored table must meet what the
    // renderers take for granted of every Lut.
    for (int c = 0; c < 3; ++c)
        if (!std::isfinite(h.domainMin[c]) || !std::isfinite(h.domainMax[c]) || !(h.domainMax[c] > h.domainMin[c]))
            return false;
    const auto* p = static_cast<const unsigned char*>(bytes) + kLutHeaderBytes;
    // Each value is copied out before the test, as the table may not be aligned for float either.
    for (std::size_t off = 0; off < table; off += sizeof(float)) {
        float v;
        std::memcpy(&v, p + off, sizeof v);
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Reports null as size 0, which lets the callers treat an absent value and an empty one alike.
std::size_t handleSize(const PF_HandleSuite2& hs, PF_Handle h) { return h ? hs.host_get_handle_size(h) : 0; }

// A new handle with n bytes copied from src, or null when the host has no memory.
PF_Handle newHandleWith(const PF_HandleSuite2& hs, const void* src, std::size_t n) {
    const PF_Handle h = hs.host_new_handle(n);
    if (!h) return nullptr;
    const Locked dst(hs, h);
    if (!dst.get()) {
        // The new handle has no other owner yet, so it must be given back before returning null.
        hs.host_dispose_handle(h);
        return nullptr;
    }
    std::memcpy(dst.get(), src, n);
    return h;
}

// The copy of a value: its bytes in a new handle, or the empty record when
// the source is absent or empty. Null when the host has no memory.
PF_Handle copyValue(const PF_HandleSuite2& hs, PF_Handle src) {
    const std::size_t n = handleSize(hs, src);
    if (n == 0) return newEmptyLutHandle(hs);
    const Locked from(hs, src);
    if (!from.get()) return nullptr;
    return newHandleWith(hs, from.get(), n);
}

bool sameBytes(const PF_HandleSuite2& hs, PF_Handle a, PF_Handle b) {
    const std::size_t n = handleSize(hs, a);
    if (n != handleSize(hs, b)) return false;
    // Two values without bytes are equal, even if one is null and the other a zero-length handle.
    // The same handle on both sides needs no locking.
    if (n == 0 || a == b) return true;
    const Locked la(hs, a), lb(hs, b);
    // A failed lock counts as different. The name is part of the bytes, so the same table under
    // another name differs too.
    return la.get() && lb.get() && std::memcmp(la.get(), lb.get(), n) == 0;
}

// The name a usable record prints as, else "No LUT".
std::string printed(const PF_HandleSuite2& hs, PF_Handle h) {
    const std::size_t n = handleSize(hs, h);
    if (n < kLutHeaderBytes) return "No LUT";
    const Locked l(hs, h);
    Header head;
    if (!usableRecord(l.get(), n, head)) return "No LUT";
    // A stored name may fill its field without a terminating zero, so the length is bounded by the
    // field.
    return std::string(head.name, strnlen(head.name, sizeof head.name));
}

void put(PF_ArbitraryH* slot, PF_Handle h) {
    if (slot) *slot = h;
}

}  // namespace

// The size dst must have for writeLutRecord; it follows the number of floats held, not lut.size.
std::size_t lutRecordBytes(const Lut& lut) { return kLutHeaderBytes + sizeof(float) * lut.data.size(); }

void writeLutRecord(void* dst, const Lut& lut, const char* name) {
    Header h;
    // Clears the bytes behind the name as well, so writing the same LUT and name twice gives
    // identical records, which sameBytes depends on.
    std::memset(&h, 0, sizeof h);
    h.magic = kLutMagic;
    h.version = kLutVersion;
    h.size = lut.size;
    for (int c = 0; c < 3; ++c) {
        h.domainMin[c] = lut.domainMin[c];
        h.domainMax[c] = lut.domainMax[c];
    }
    // Cuts a long name to 127 characters and always terminates it.
    std::snprintf(h.name, sizeof h.name, "%s", name ? name : "");
    std::memcpy(dst, &h, sizeof h);
    if (!lut.data.empty())
        std::memcpy(static_cast<unsigned char*>(dst) + kLutHeaderBytes, lut.data.data(), sizeof(float) * lut.data.size());
}

// Needs kLutHeaderBytes at dst and no more, because a default Lut has no table.
void writeEmptyLutRecord(void* dst) { writeLutRecord(dst, Lut{}, ""); }

bool readLutRecord(const void* bytes, std::size_t n, Lut& out) {
    Header h;
    if (!usableRecord(bytes, n, h)) return false;
    // Filled on the side and moved at the end, so out keeps its old value when the record is
    // refused.
    Lut lut;
    lut.size = h.size;
    for (int c = 0; c < 3; ++c) {
        lut.domainMin[c] = h.domainMin[c];
        lut.domainMax[c] = h.domainMax[c];
    }
    // Counted in floats: a size 2 cube has 96 / 4 = 24 of them.
    lut.data.resize(tableBytes(h.size) / sizeof(float));
    std::memcpy(lut.data.data(), static_cast<const unsigned char*>(bytes) + kLutHeaderBytes, tableBytes(h.size));
    out = std::move(lut);
    return true;
}

PF_Handle newEmptyLutHandle(const PF_HandleSuite2& hs) {
    unsigned char empty[kLutHeaderBytes];
    writeEmptyLutRecord(empty);
    return newHandleWith(hs, empty, sizeof empty);
}

bool readStoredLut(const PF_HandleSuite2& hs, PF_Handle h, Lut& out) {
    const std::size_t n = handleSize(hs, h);
    if (n < kLutHeaderBytes) return false;  // not even locked
    // The lock has to last only for this call, since readLutRecord copies the table into out.
    const Locked l(hs, h);
    return readLutRecord(l.get(), n, out);
}

PF_Err lutDataCallback(PF_InData* in_data, PF_OutData* out_data, PF_ArbParamsExtra* extra) {
    const HandleSuite suite = handleSuite(in_data, out_data);
    const PF_HandleSuite2& hs = *suite;
    // which_function says which member of the union u is filled in, so each case reads only its
    // own.
    switch (extra->which_function) {
        case PF_Arbitrary_NEW_FUNC:
            put(extra->u.new_func_params.arbPH, newEmptyLutHandle(hs));
            return PF_Err_NONE;
        case PF_Arbitrary_DISPOSE_FUNC:
            if (extra->u.dispose_func_params.arbH) hs.host_dispose_handle(extra->u.dispose_func_params.arbH);
            return PF_Err_NONE;
        case PF_Arbitrary_COPY_FUNC:
            put(extra->u.copy_func_params.dst_arbPH, copyValue(hs, extra->u.copy_func_params.src_arbH));
            return PF_Err_NONE;
        case PF_Arbitrary_FLAT_SIZE_FUNC: {
            auto& f = extra->u.flat_size_func_params;
            // The flat form is the handle's bytes unchanged, so its size is the handle's size.
            if (f.flat_data_sizePLu) *f.flat_data_sizePLu = static_cast<A_u_long>(handleSize(hs, f.arbH));
            return PF_Err_NONE;
        }
        case PF_Arbitrary_FLATTEN_FUNC: {
            auto& f = extra->u.flatten_func_params;
            // Never writes past the host's buffer; a smaller buffer gets only the leading bytes.
            const std::size_t n = std::min<std::size_t>(handleSize(hs, f.arbH), f.buf_sizeLu);
            if (n == 0 || !f.flat_dataPV) return PF_Err_NONE;
            const Locked l(hs, f.arbH);
            if (l.get()) std::memcpy(f.flat_dataPV, l.get(), n);
            return PF_Err_NONE;
        }
        case PF_Arbitrary_UNFLATTEN_FUNC: {
            auto& f = extra->u.unflatten_func_params;
            // Data shorter than a header is compared as 0 instead of being read past its end. Only
            // the magic is tested here: a record with a damaged table is kept byte for byte and
            // refused later, when it is read as a LUT.
            std::uint32_t magic = 0;
            if (f.flat_dataPV && f.buf_sizeLu >= kLutHeaderBytes) std::memcpy(&magic, f.flat_dataPV, sizeof magic);
            if (magic != kLutMagic) {
                put(f.arbPH, newEmptyLutHandle(hs));
                return PF_Err_NONE;
            }
            const PF_Handle h = newHandleWith(hs, f.flat_dataPV, f.buf_sizeLu);
            // Lack of memory is reported as an error and leaves the slot untouched, whereas
            // unrecognised data becomes an empty record and succeeds.
            if (!h) return PF_Err_OUT_OF_MEMORY;
            put(f.arbPH, h);
            return PF_Err_NONE;
        }
        case PF_Arbitrary_INTERP_FUNC:
            // Tables are not blended: an in-between value is a copy of the left one.
            put(extra->u.interp_func_params.interpPH, copyValue(hs, extra->u.interp_func_params.left_arbH));
            return PF_Err_NONE;
        case PF_Arbitrary_COMPARE_FUNC: {
            auto& f = extra->u.compare_func_params;
            if (f.compareP)
                *f.compareP = sameBytes(hs, f.a_arbH, f.b_arbH) ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
            return PF_Err_NONE;
        }
        case PF_Arbitrary_PRINT_SIZE_FUNC:
            // Enough for the longest text printed() can return, a 128-character name, and its
            // terminator.
            if (extra->u.print_size_func_params.print_sizePLu) *extra->u.print_size_func_params.print_sizePLu = 160;
            return PF_Err_NONE;
        case PF_Arbitrary_PRINT_FUNC: {
            auto& f = extra->u.print_func_params;
            const std::string text = printed(hs, f.arbH);
            if (f.print_bufferPC && f.print_sizeLu > 0) std::snprintf(f.print_bufferPC, f.print_sizeLu, "%s", text.c_str());
            return PF_Err_NONE;
        }
        case PF_Arbitrary_SCAN_FUNC:
            // The printed text holds only the name, from which the table cannot be rebuilt.
            return PF_Err_CANNOT_PARSE_KEYFRAME_TEXT;
        default:
            return PF_Err_NONE;
    }
}

}  // namespace bwk
