// The patch engine: turns a source argument into bytes and writes them into
// the target file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace velkor {

/// A file source longer than this is read into Run.DataBuffer only up to
/// this many bytes; PatchFile copies the rest straight from the file.
inline constexpr std::int64_t kFileChunk = std::int64_t{1} << 20;

/// Makes Run.DataBuffer hold at least `length` + 1 bytes, keeping its
/// contents up to the smaller size (a new buffer starts zeroed, added bytes
/// are not cleared; a block that fits with at most 4 KiB to spare is kept as
/// it is).  A length of 0 or less releases it, as does a failed allocation.
/// Manages memory only: it opens and closes nothing.  Returns Run.DataBuffer,
/// null when released.
char* ResizeBuffer(std::int64_t length);

/// Reads the file `name` into Run.DataBuffer and sets Run.DataLength to the
/// bytes read: the whole file when it is at most kFileChunk bytes long; else
/// its first kFileChunk bytes, with the file left open in Run.DataRest for the
/// PatchFile that follows, which copies the bytes after them, up to the size
/// the file had when opened.  Returns the buffer, or null (buffer released,
/// nothing left open) when the file is missing, a directory, unopenable,
/// unseekable, empty, or its read fails.
char* LoadFileData(const std::string& name);

/// Fills Run.DataBuffer and Run.DataLength from a source argument: "$" then
/// hexadecimal digit pairs, "@" then a file name (with the part after the
/// buffer left open in Run.DataRest, see LoadFileData), or literal text.
/// First closes what the previous source left in Run.DataRest, if anything.
/// Returns the number of bytes of the source, those in the buffer and those
/// of its rest, 0 when it gives none.
std::int64_t DecodeSource(std::string_view source);

/// Closes the rest of a file source that DecodeSource left open in
/// Run.DataRest, if any.  PatchFile closes it itself; this is for a source
/// that is decoded and then not written.
void CloseSourceRest();

/// Writes `count` bytes of `buffer` into the existing file `name` at
/// `offset`, followed by the rest of a file source that DecodeSource left
/// open in Run.DataRest, then advances `offset` by the bytes written.  The
/// bytes are those the source held when it was decoded, even when it is the
/// target itself under a name that keeps positions (the rest is cloned
/// whole, or copied so that no byte of it is written before it is read, by
/// position).  A source that has shrunk gives the bytes it still has where
/// the copy reads them; copied from the top down, bytes it had past its new
/// end may have landed before it shrank, and stay.  A source that grew gives
/// no more than it had.  Opens the target, and closes it and the source's
/// rest, within the call, on every path.  Returns kNone on success,
/// kWrongSource for a null buffer or a rest that the system tells keeps its
/// bytes in the target's storage at shifted positions (the detail is left
/// as the caller set it; nothing written), kWrongFile when the file does not
/// exist or is a directory (the detail is the name), kOffsetBeyondEnd when it
/// exists but cannot be opened for writing, has no size or is shorter than the
/// offset, and kWriteFailed when writing or reading the source's rest fails
/// (the detail is the offset in decimal).  On failure the offset does not move.
/// A write that fails part way may have landed some of its bytes.
Failure PatchFile(const std::string& name, std::uint64_t& offset,
                  const char* buffer, std::int64_t count);

/// The end CheckFile is given for a name that is no file (missing, a
/// directory).
inline constexpr std::int64_t kMissingFile = -2;
/// The end CheckFile is given for a file that cannot be opened or has no
/// size.
inline constexpr std::int64_t kUnopenableFile = -1;

/// Compares `count` bytes of `buffer`, followed by the rest of a file source
/// that DecodeSource left open in Run.DataRest, with the bytes of the file
/// `name` at `offset`, both read in pieces of at most 64 KiB; writes nothing.
/// `end` is the size the run gives the file by this point (the sources before
/// may have made it grow), or kMissingFile or kUnopenableFile.  Opens the
/// file, and closes it and the source's rest, within the call, on every path.
/// Returns kNone when every byte is there as given; kWrongSource for a null
/// buffer, when reading the source's rest fails or memory for the pieces runs
/// out (the detail is left as it is); kWrongFile for a missing file or a
/// directory (the detail is the name); kOffsetBeyondEnd when it cannot be
/// opened for reading or `offset` lies past `end` (the detail is the offset
/// in decimal); kUnexpectedBytes when a byte differs, is not there or cannot
/// be read (the detail is that byte's offset in decimal).  A source's rest
/// that has shrunk since it was decoded is compared as far as it still goes.
/// With `held`, the file is read through that handle, which it leaves open,
/// and `name` is not opened.  With `prints`, on success it holds Hash64 of
/// each kPrintBlock bytes of the file compared, counted from `offset` (the
/// last may be shorter).
Failure CheckFile(const std::string& name, std::uint64_t offset,
                  std::int64_t end, const char* buffer, std::int64_t count,
                  FileHandle held = kNoFile,
                  std::vector<std::uint64_t>* prints = nullptr);

}  // namespace velkor
