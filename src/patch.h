// The patch engine: turns a source argument into bytes and writes them into
// the target file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state.h"

namespace velkor {

/// A file source longer than this is read into Run.DataBuffer only up to
/// this many bytes; PatchFile copies the rest straight from the file.
inline constexpr std::int64_t kFileChunk = std::int64_t{1} << 20;

/// How long, in microseconds, PatchFile trusts what it last found of a
/// target it keeps open (that the name leads to it, and its size) before it
/// looks again.
inline constexpr std::int64_t kLookupInterval = 100;

/// Makes Run.DataBuffer hold at least `length` + 1 bytes, keeping its
/// contents up to the smaller size (a new buffer starts zeroed, added bytes
/// are not cleared; a block that fits with at most 4 KiB to spare is kept as
/// it is).  A length of 0 or less releases it, as does a failed allocation.
/// Every call closes the rest of a file source not yet copied
/// (Run.SourceFile), and a release also closes the target kept open between
/// sources (Run.TargetHandle): whatever the previous source held goes with
/// its bytes.  Returns Run.DataBuffer, null when released.
char* ResizeBuffer(std::int64_t length);

/// Reads the file `name` into Run.DataBuffer and sets Run.DataLength to the
/// bytes read: the whole file when it is at most kFileChunk bytes long; else
/// its first kFileChunk bytes, with the file left open as Run.SourceFile and
/// the bytes after them, up to the size it had when opened, counted in
/// Run.SourceRest.  Returns the buffer, or null (buffer released, nothing
/// left open) when the file is missing, a directory, unopenable,
/// unseekable, empty, or its read fails.
char* LoadFileData(const std::string& name);

/// Fills Run.DataBuffer and Run.DataLength from a source argument: "$" then
/// hexadecimal digit pairs, "@" then a file name (the part after the buffer
/// left in Run.SourceFile, see LoadFileData), or literal text.  Returns the
/// number of bytes of the source, 0 when it gives none.
std::int64_t DecodeSource(std::string_view source);

/// Writes `count` bytes of `buffer` into the existing file `name` at
/// `offset`, followed by the Run.SourceRest bytes of Run.SourceFile when a
/// file source left them (which it closes), then advances `offset` by the
/// bytes written.  The bytes are those the source held when it was decoded,
/// even when it is the target itself; a source that has shrunk since gives
/// only the bytes it still has.  Returns kNone on success, kWrongSource for a
/// null buffer, kWrongFile when the file does not exist or is a directory
/// (the detail is the name), kOffsetBeyondEnd when it cannot be opened for
/// writing, has no size or is shorter than the offset, and kWriteFailed when
/// seeking, writing or reading the source's rest fails (the detail is the
/// offset in decimal).  On failure the offset does not move.  The target
/// stays open in Run.TargetHandle for the next call where the platform can
/// lead its name back to it (Platform::SizeIfOpenAs), and is closed
/// otherwise.  A call with the same name uses the kept handle; it looks the
/// name up again (that it exists and is that file, and its size) when the
/// last lookup is kLookupInterval old, a call failed since or the offset is
/// past the known end, and otherwise takes the size from that lookup and the
/// writes since.
Failure PatchFile(const std::string& name, std::uint64_t& offset,
                  const char* buffer, std::int64_t count);

}  // namespace velkor
