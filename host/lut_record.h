// The stored LUT record: the flat form of a Lut that the "LUT data" parameter
// keeps in the project. Header of 164 bytes (magic "BWKL", version 1, size,
// domain minimum and maximum, a 128-byte NUL-terminated name), then the
// 3 * size^3 floats of the table, all in the machine's byte order. The writer,
// the reader and their checks live in lut_record.cpp; nothing else touches
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "host/pf.h"

namespace bwk {

inline constexpr std::uint32_t kLutMagic = 0x42574B4Cu;  // "BWKL"
inline constexpr std::uint32_t kLutVersion = 1;
inline constexpr std::size_t kLutHeaderBytes = 164;
inline constexpr std::size_t kLutNameBytes = 128;
inline constexpr std::int32_t kLutMaxSize = 256;

// Bytes of the record that writeLutRecord makes of lut: the header plus 4 per float.
std::size_t lutRecordBytes(const Lut& lut);

// Writes the record of lut into dst, which holds lutRecordBytes(lut) bytes.
// A name longer than 127 bytes is cut to 127.
void writeLutRecord(void* dst, const Lut& lut, const char* name);

// Writes the empty record (164 bytes: size 0, domain 0..1, no name, no table).
void writeEmptyLutRecord(void* dst);

// Reads a record of n bytes. True, with out set, when the record is usable:
// at least a header, the magic, a size from 2 to 256, enough bytes for the
// table, every float finite and each domain maximum above its minimum.
// Otherwise false and out untouched.
bool readLutRecord(const void* bytes, std::size_t n, Lut& out);

// A new handle holding the empty record, or null when the host has no memory.
PF_Handle newEmptyLutHandle(const PF_HandleSuite2& hs);

// Reads the record in handle h (locking it for the read). False for an
// absent, short, foreign or damaged record.
bool readStoredLut(const PF_HandleSuite2& hs, PF_Handle h, Lut& out);

// PF_Cmd_ARBITRARY_CALLBACK for "LUT data".
PF_Err lutDataCallback(PF_InData* in_data, PF_OutData* out_data, PF_ArbParamsExtra* extra);

}  // namespace bwk
