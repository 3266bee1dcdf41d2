#include "patch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "state.h"
#include "ubaze.h"

namespace velkor {

namespace {

// Bytes of a buffer that may go unused rather than be given back.
constexpr std::size_t kKeptSlack = 4096;

// The most one piece of a copy from the top down asks the kernel for.
constexpr std::int64_t kMaxPiece = std::int64_t{1} << 30;

// Reads exactly `size` bytes at `position`; false when the file fails or ends
// first.
bool ReadExactly(Platform& os, FileHandle file, std::int64_t position,
                 char* data, std::int64_t size) {
  if (!os.SeekTo(file, position)) return false;
  for (std::int64_t done = 0; done < size;) {
    std::int64_t got =
        os.Read(file, data + done, static_cast<std::size_t>(size - done));
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

// Copies `size` bytes from `from` up to `to` through a buffer, from the end
// backwards, each chunk read whole before it is written: where `source` and
// `target` are one file and the ranges overlap, no byte is written before it
// has been read.  Out of memory for the chunk fails the copy, not the run.
bool CopyDownFromTheTop(Platform& os, FileHandle source, FileHandle target,
                        std::int64_t from, std::int64_t to, std::int64_t size) {
  std::unique_ptr<char[]> chunk(new (
      std::nothrow) char[static_cast<std::size_t>(std::min(size, kFileChunk))]);
  if (!chunk) return false;
  for (std::int64_t end = size; end > 0;) {
    std::int64_t length = std::min(end, kFileChunk);
    end -= length;
    if (!ReadExactly(os, source, from + end, chunk.get(), length) ||
        !os.WriteAt(target, to + end, chunk.get(),
                    static_cast<std::size_t>(length))) {
      return false;
    }
  }
  return true;
}

// Copies the rest of a file source, `size` bytes at `from`, into the target
// at `to`, as memmove would if the two were one file: they may be, whatever
// their names, devices and inodes say (a file and its view through
// overlayfs, FUSE or NFS share no identity).  Forward where no byte can be
// written before it is read; else from the top down, in pieces no longer
// than the distance (so the kernel may copy each, sharing blocks where the
// file system can) or, when that would take too many calls, through a
// buffer.  Returns the bytes copied, fewer where the source has shrunk, or -1.
std::int64_t CopyRest(Platform& os, FileHandle source, FileHandle target,
                      std::int64_t from, std::int64_t to, std::int64_t size) {
  const std::int64_t distance = to - from;
  if (distance <= 0 || distance >= size) {
    return os.CopyRange(source, from, target, to, size);
  }
  // From the top down, the end has to be known first: what the source still
  // holds, at most what it held when opened.
  std::int64_t end = os.SeekEnd(source);
  if (end < 0) return -1;
  size = std::clamp<std::int64_t>(end - from, 0, size);
  if (distance < kFileChunk) {
    return CopyDownFromTheTop(os, source, target, from, to, size) ? size : -1;
  }
  for (std::int64_t top = size; top > 0;) {
    std::int64_t length = std::min({top, distance, kMaxPiece});
    top -= length;
    if (os.CopyRange(source, from + top, target, to + top, length) != length) {
      return -1;
    }
  }
  return size;
}

// Opens the target `name` for writing into `target`.  The open itself tells
// that the file exists; only when it fails is the name looked up, to tell a
// missing file (kWrongFile) from one that may not be written
// (kOffsetBeyondEnd).
Failure OpenTarget(Platform& os, const std::string& name, File& target) {
  target.Reset(os.OpenWrite(name));
  if (target.IsOpen()) return Failure::kNone;
  return os.FileExists(name) ? Failure::kOffsetBeyondEnd : Failure::kWrongFile;
}

// Opens the target where the source's rest, open for reading, may be what
// keeps it shut.  Windows refuses to open a file for writing while it is
// open for reading without shared writes, as a file source is: then the
// source is the target itself, and it is read on through a handle that lets
// the write in.  Leaves `target` closed, and fails, when the name still
// cannot be opened or something other than the source held it.
Failure ReopenBesideOwnSource(Platform& os, const std::string& name, File& rest,
                              const std::string& rest_name, File& target) {
  rest.Reset(kNoFile);
  target.Reset(os.OpenWrite(name));
  if (!target.IsOpen()) return Failure::kOffsetBeyondEnd;
  rest.Reset(os.OpenReadShared(rest_name));
  if (rest.IsOpen() && os.SameFile(rest.Handle(), target.Handle())) {
    return Failure::kNone;
  }
  target.Reset(kNoFile);
  return Failure::kOffsetBeyondEnd;
}

}  // namespace

char* ResizeBuffer(std::int64_t length) {
  // No object may be larger than PTRDIFF_MAX; asking for one fails at once.
  if (length <= 0 || static_cast<std::uint64_t>(length) >=
                         static_cast<std::uint64_t>(
                             std::numeric_limits<std::ptrdiff_t>::max())) {
    Run.DataBuffer.reset();
    Run.DataCapacity = 0;
    Run.DataLength = 0;
    return nullptr;
  }
  std::size_t bytes = static_cast<std::size_t>(length) + 1;
  // Sources of about one size follow one another by the thousand: a block
  // that fits and wastes little is kept as it is.
  if (Run.DataBuffer && bytes <= Run.DataCapacity &&
      Run.DataCapacity - bytes <= kKeptSlack) {
    return Run.DataBuffer.get();
  }
  char* grown =
      Run.DataBuffer
          ? static_cast<char*>(std::realloc(Run.DataBuffer.get(), bytes))
          : static_cast<char*>(std::calloc(bytes, 1));
  if (grown) {
    (void)Run.DataBuffer.release();  // moved by realloc, or null
  } else {
    // Out of memory: the source fails like any other that gives no bytes.
    Run.DataLength = 0;
  }
  Run.DataBuffer.reset(grown);
  Run.DataCapacity = grown ? bytes : 0;
  return grown;
}

void CloseSourceRest() {
  SourceRest rest = std::exchange(Run.DataRest, SourceRest());
  if (rest.Handle != kNoFile) Run.Os->Close(rest.Handle);
}

char* LoadFileData(const std::string& name) {
  ResizeBuffer(0);
  CloseSourceRest();
  Platform& os = *Run.Os;
  if (!os.FileExists(name)) return nullptr;
  File file(os, os.OpenRead(name));
  if (!file.IsOpen()) return nullptr;
  std::int64_t size = os.SeekEnd(file.Handle());
  if (size <= 0 || !os.SeekTo(file.Handle(), 0)) return nullptr;
  // Beyond one chunk the file is copied, not loaded: memory stays bounded
  // whatever its size, and the bytes that do not fit are read from the file
  // straight into the target.
  std::int64_t head = std::min(size, kFileChunk);
  if (!ResizeBuffer(head)) return nullptr;
  std::int64_t total = 0;
  while (total < head) {
    std::int64_t got = os.Read(file.Handle(), Run.DataBuffer.get() + total,
                               static_cast<std::size_t>(head - total));
    if (got < 0) return ResizeBuffer(0);
    if (got == 0) break;  // The file shrank since its size was taken.
    total += got;
  }
  if (total == 0) return ResizeBuffer(0);
  Run.DataLength = total;
  if (total == head && size > head) {
    Run.DataRest = {file.Release(), size - head, name};
  }
  return Run.DataBuffer.get();
}

std::int64_t DecodeSource(std::string_view source) {
  CloseSourceRest();
  if (source.empty()) return 0;
  if (source[0] == '$') {
    std::int64_t capacity = static_cast<std::int64_t>(source.size() / 2);
    char* out = ResizeBuffer(capacity);
    std::string_view digits = source.substr(1);
    std::int64_t count = 0;
    for (std::size_t i = 0; out && i + 1 < digits.size() && count < capacity;
         i += 2) {
      std::int32_t high = DigitValue(digits[i]);
      std::int32_t low = DigitValue(digits[i + 1]);
      if (high < 0 || low < 0) break;
      out[count++] = static_cast<char>(high << 4 | low);
    }
    Run.DataLength = count;
    return count;
  }
  if (source[0] == '@') {
    return LoadFileData(std::string(source.substr(1)))
               ? Run.DataLength + Run.DataRest.Length
               : 0;
  }
  std::int64_t length = static_cast<std::int64_t>(source.size());
  char* out = ResizeBuffer(length);
  if (!out) return 0;
  std::memcpy(out, source.data(), source.size());
  out[length] = '\0';
  Run.DataLength = length;
  return length;
}

Failure PatchFile(const std::string& name, std::uint64_t& offset,
                  const char* buffer, std::int64_t count) {
  Platform& os = *Run.Os;
  // The rest of a file source is this call's to copy, and to close on every
  // path, as is the target.
  const SourceRest source_rest = std::exchange(Run.DataRest, SourceRest());
  File rest(os, source_rest.Handle);
  const std::int64_t rest_size = source_rest.Length;
  if (!buffer) return Failure::kWrongSource;
  auto fail = [&](Failure code) {
    Run.ErrorDetail =
        code == Failure::kWrongFile ? name : std::to_string(offset);
    return code;
  };

  File target(os, kNoFile);
  Failure opened = OpenTarget(os, name, target);
  if (opened == Failure::kOffsetBeyondEnd && rest.IsOpen()) {
    opened = ReopenBesideOwnSource(os, name, rest, source_rest.Name, target);
  }
  if (opened != Failure::kNone) return fail(opened);
  const std::int64_t size = os.SeekEnd(target.Handle());
  if (size < 0 || static_cast<std::uint64_t>(size) < offset) {
    return fail(Failure::kOffsetBeyondEnd);
  }
  if (count < 0) return fail(Failure::kWriteFailed);

  // The size check above keeps the offset within a signed 64-bit position.
  const std::int64_t at = static_cast<std::int64_t>(offset);
  std::int64_t copied = 0;
  // Where the buffer's bytes land on the rest's by position, the rest goes
  // first: the source may be the target under another name.
  const bool rest_first = rest.IsOpen() && at > 0 && at < count + rest_size;
  auto copy_rest = [&] {
    copied = CopyRest(os, rest.Handle(), target.Handle(), count, at + count,
                      rest_size);
    return copied >= 0;
  };
  if ((rest_first && !copy_rest()) ||
      !os.WriteAt(target.Handle(), at, buffer,
                  static_cast<std::size_t>(count)) ||
      (rest.IsOpen() && !rest_first && !copy_rest())) {
    return fail(Failure::kWriteFailed);
  }
  offset += static_cast<std::uint64_t>(count + copied);
  Run.ErrorDetail.clear();
  return Failure::kNone;
}

namespace {

// The most one piece of a comparison reads from each file.
constexpr std::int64_t kComparePiece = std::int64_t{64} << 10;

// Reads up to `size` bytes at `position`; fewer only at the end of the file
// or where a read fails, which sets `failed`.  Returns the bytes read.
std::int64_t ReadUpTo(Platform& os, FileHandle file, std::int64_t position,
                      char* data, std::int64_t size, bool& failed) {
  std::int64_t done = 0;
  while (done < size) {
    std::int64_t got = os.ReadAt(file, position + done, data + done,
                                 static_cast<std::size_t>(size - done));
    failed = got < 0;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

}  // namespace

std::int64_t TargetSize(const std::string& name) {
  Platform& os = *Run.Os;
  // A directory opens for reading on POSIX, so the name is looked up first.
  if (!os.FileExists(name)) return kMissingFile;
  File file(os, os.OpenReadShared(name));
  if (!file.IsOpen()) return kUnopenableFile;
  const std::int64_t size = os.SeekEnd(file.Handle());
  return size < 0 ? kUnopenableFile : size;
}

std::int64_t SourceLength(std::string_view source) {
  if (source.empty()) return 0;
  if (source[0] == '$') {
    std::int64_t count = 0;
    for (std::size_t i = 1; i + 1 < source.size(); i += 2, ++count) {
      if (DigitValue(source[i]) < 0 || DigitValue(source[i + 1]) < 0) break;
    }
    return count;
  }
  if (source[0] == '@') {
    const std::string name(source.substr(1));
    // A file the run writes into before this source gives what it then holds.
    auto known = Run.TargetSizes.find(name);
    if (known != Run.TargetSizes.end())
      return std::max<std::int64_t>(known->second, 0);
    Platform& os = *Run.Os;
    if (!os.FileExists(name)) return 0;
    File file(os, os.OpenRead(name));
    if (!file.IsOpen()) return 0;
    return std::max<std::int64_t>(os.SeekEnd(file.Handle()), 0);
  }
  return static_cast<std::int64_t>(source.size());
}

Failure CheckFile(const std::string& name, std::uint64_t offset,
                  std::int64_t end, const char* buffer, std::int64_t count) {
  Platform& os = *Run.Os;
  const SourceRest source_rest = std::exchange(Run.DataRest, SourceRest());
  File rest(os, source_rest.Handle);
  if (!buffer) return Failure::kWrongSource;
  auto fail = [&](Failure code, std::uint64_t at) {
    Run.ErrorDetail = code == Failure::kWrongFile ? name : std::to_string(at);
    return code;
  };
  if (end == kMissingFile) return fail(Failure::kWrongFile, offset);
  if (end < 0 || offset > static_cast<std::uint64_t>(end)) {
    return fail(Failure::kOffsetBeyondEnd, offset);
  }
  File target(os, os.OpenReadShared(name));
  if (!target.IsOpen()) {
    return fail(
        os.FileExists(name) ? Failure::kOffsetBeyondEnd : Failure::kWrongFile,
        offset);
  }
  // The pieces fit the check: a check of a few bytes, the common case by far,
  // costs no large block.
  const std::int64_t piece =
      std::min(count + source_rest.Length, kComparePiece);
  std::unique_ptr<char[]> pieces(
      new (std::nothrow) char[static_cast<std::size_t>(2 * piece)]);
  if (!pieces) return Failure::kWrongSource;
  char* held = pieces.get();
  char* given = pieces.get() + piece;

  // `at` is the offset in the file of the next byte to compare.  The end of
  // the offset check above keeps it within a signed 64-bit position.
  std::uint64_t at = offset;
  // Compares `size` bytes at `data` with the file's next ones.
  auto compare = [&](const char* data, std::int64_t size) {
    // A byte that cannot be read is not there either.
    bool failed = false;
    const std::int64_t got = ReadUpTo(
        os, target.Handle(), static_cast<std::int64_t>(at), held, size, failed);
    const std::int64_t same =
        std::mismatch(data, data + got, held).first - data;
    at += static_cast<std::uint64_t>(same);
    return same == size;
  };
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t size = std::min(count - done, piece);
    if (!compare(buffer + done, size)) {
      return fail(Failure::kUnexpectedBytes, at);
    }
    done += size;
  }
  // The source's rest follows the bytes in the buffer, in the file at
  // `count`.
  for (std::int64_t done = 0; rest.IsOpen() && done < source_rest.Length;) {
    bool failed = false;
    const std::int64_t got =
        ReadUpTo(os, rest.Handle(), count + done, given,
                 std::min(source_rest.Length - done, piece), failed);
    if (failed) return Failure::kWrongSource;
    if (got == 0) break;  // The source has shrunk since it was decoded.
    if (!compare(given, got)) return fail(Failure::kUnexpectedBytes, at);
    done += got;
  }
  return Failure::kNone;
}

}  // namespace velkor
