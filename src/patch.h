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

/// Makes Run.DataBuffer hold `length` + 1 bytes, keeping its contents up to
/// the smaller size (a new buffer starts zeroed, added bytes are not
/// cleared).  A length of 0 or less releases it, as does a failed allocation.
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
/// otherwise; each call still checks that `name` exists and is that file,
/// and takes its size anew.
Failure PatchFile(const std::string& name, std::uint64_t& offset,
                  const char* buffer, std::int64_t count);

}  // namespace velkor
