// The patch engine: turns a source argument into bytes and writes them into
// the target file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state.h"

namespace velkor {

/// Makes Run.DataBuffer hold `length` + 1 bytes, keeping its contents up to
/// the smaller size (a new buffer starts zeroed, added bytes are not
/// cleared).  A length of 0 or less releases it, as does a failed allocation.
/// Returns Run.DataBuffer, null when released.
char* ResizeBuffer(std::int64_t length);

/// Reads the whole file `name` into Run.DataBuffer and sets Run.DataLength to
/// the bytes read.  Returns the buffer, or null (buffer released) when the
/// file is missing, a directory, unopenable, unseekable, empty, too large
/// for memory, or its read fails.
char* LoadFileData(const std::string& name);

/// Fills Run.DataBuffer and Run.DataLength from a source argument: "$" then
/// hexadecimal digit pairs, "@" then a file name, or literal text.  Returns
/// the number of bytes, 0 when the source gives none.
std::int64_t DecodeSource(std::string_view source);

/// Writes `count` bytes of `buffer` into the existing file `name` at
/// `offset`, then advances `offset` by `count`.  Returns kNone on success,
/// kWrongSource for a null buffer, kWrongFile when the file does not exist or
/// is a directory (the detail is the name), kOffsetBeyondEnd when it cannot be
/// opened for writing, has no size or is shorter than the offset, and
/// kWriteFailed when seeking or writing fails (the detail is the offset in
/// decimal).  On failure the offset does not move.
Failure PatchFile(const std::string& name, std::uint64_t& offset,
                  const char* buffer, std::int64_t count);

}  // namespace velkor
