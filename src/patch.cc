#include "patch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "hash.h"
#include "state.h"
#include "ubaze.h"

namespace velkor {

namespace {

// Bytes of a buffer that may go unused rather than be given back.
constexpr std::size_t kKeptSlack = 4096;

// The most one request of a copy asks the system for.
constexpr std::int64_t kMaxPiece = std::int64_t{1} << 30;

// The block a clone is cut to where the whole rest cannot be shared: file
// systems share whole blocks, and a part of one only at a source's end that
// lands at or past the end of the target.
constexpr std::int64_t kCloneBlock = 4096;

// A power cut keeps or loses each sector a write reaches as a whole.  Under
// /U a write made in parts is therefore cut only where a sector of the
// target begins: then every sector is as before the write or as after it,
// which is what a take-back recognises.  Without /U nothing recognises a
// sector, and the parts are cut anywhere, as they always were.  (kSector,
// in platform.h, is the record's sector too.)

// The copy of the rest of a file source: the rest's byte `at` is the
// source's byte `from + at` and lands on the target's byte `to + at`.
struct RestCopy {
  Platform& os;
  FileHandle source;
  FileHandle target;
  std::int64_t from;
  std::int64_t to;
  std::int64_t grain;             // parts meet at target positions it divides
  std::unique_ptr<char[]> chunk;  // the buffer, made on first use
};

// Reads the rest's bytes [at, at + size) into the buffer, size at most
// kFileChunk, continuing after short reads.  Returns the bytes read, fewer
// where the source ends first, or -1 when the read fails or no memory for
// the buffer can be had (which fails this source, not the run).
std::int64_t ReadChunk(RestCopy& copy, std::int64_t at, std::int64_t size) {
  if (!copy.chunk) {
    copy.chunk.reset(
        new (std::nothrow) char[static_cast<std::size_t>(kFileChunk)]);
    if (!copy.chunk) return -1;
  }
  std::int64_t done = 0;
  while (done < size) {
    std::int64_t got = copy.os.ReadAt(copy.source, copy.from + at + done,
                                      copy.chunk.get() + done,
                                      static_cast<std::size_t>(size - done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Writes the buffer's first `size` bytes where the rest's byte `at` lands.
bool WriteChunk(RestCopy& copy, std::int64_t at, std::int64_t size) {
  return size == 0 ||
         copy.os.WriteAt(copy.target, copy.to + at, copy.chunk.get(),
                         static_cast<std::size_t>(size));
}

// Whether the system may copy the rest.  It copies in pieces that end
// where a page of the source does, each landing before the next is read:
// where those ends fall inside sectors of the target, a kill or a power cut
// between two pieces leaves a sector half written.  So under /U it copies
// only at a shift that keeps the source's pages on the target's sectors.
bool SystemMayCopy(const RestCopy& copy) {
  return (copy.to - copy.from) % copy.grain == 0;
}

// Where a part of the copy may end or begin, when more of the copy lies
// past that point: at a byte that lands where a sector of the target
// begins.  The copy's byte `at` moved down to one, and up to one.
std::int64_t SectorDown(const RestCopy& copy, std::int64_t at) {
  return (copy.to + at) / copy.grain * copy.grain - copy.to;
}
std::int64_t SectorUp(const RestCopy& copy, std::int64_t at) {
  return SectorDown(copy, at + copy.grain - 1);
}

// The length of the next part of the rest's bytes [at, size) copied
// forward: at most `most`, and cut at a sector where more follows.
std::int64_t Part(const RestCopy& copy, std::int64_t at, std::int64_t size,
                  std::int64_t most) {
  if (size - at <= most) return size - at;
  const std::int64_t end = SectorDown(copy, at + most);
  return end > at ? end - at : most;
}

// Copies the rest's bytes [0, size) forward, through the system while it
// copies, then through the buffer: where it may not copy, where it refuses,
// and where it says the source ends (only a read of nothing ends it).  Returns
// the bytes copied, fewer where the source ends first, or -1.
std::int64_t CopyForward(RestCopy& copy, std::int64_t size) {
  std::int64_t done = 0;
  bool in_system = SystemMayCopy(copy);
  while (done < size) {
    if (in_system) {
      std::int64_t n =
          copy.os.SystemCopy(copy.source, copy.from + done, copy.target,
                             copy.to + done, Part(copy, done, size, kMaxPiece));
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == kCopyFailed) return -1;
      in_system = false;
    }
    std::int64_t got =
        ReadChunk(copy, done, Part(copy, done, size, kFileChunk));
    if (got < 0 || !WriteChunk(copy, done, got)) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Copies the rest's bytes [0, size) from the top down, the target lying
// above the source by less than `size`: in pieces no longer than the
// distance, each copied by the system (so copy-on-write file systems still
// share blocks) while the distance is a MiB or more and the system may copy
// and does, else through the buffer, each chunk read whole before it is
// written.
// Either way no byte is written before it is read, were source and target
// one file.  A source found shorter than `size` gives what it still has:
// returns the end found, or -1.
std::int64_t CopyDown(RestCopy& copy, std::int64_t size) {
  const std::int64_t distance = copy.to - copy.from;
  bool in_system = distance >= kFileChunk && SystemMayCopy(copy);
  std::int64_t end = size;
  for (std::int64_t top = size; top > 0;) {
    std::int64_t bottom =
        top - std::min({top, in_system ? distance : kFileChunk, kMaxPiece});
    // Up, not down: a piece the system copies is no longer than the
    // distance.
    if (bottom > 0) bottom = SectorUp(copy, bottom);
    std::int64_t done = bottom;
    while (in_system && done < top) {
      std::int64_t n =
          copy.os.SystemCopy(copy.source, copy.from + done, copy.target,
                             copy.to + done, top - done);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == kCopyFailed) return -1;
      // Refused, or an end only a read can confirm: the rest of the piece,
      // and all below it, go through the buffer.
      in_system = false;
    }
    for (std::int64_t high = top; high > done;) {
      const std::int64_t low =
          high - done <= kFileChunk ? done : SectorUp(copy, high - kFileChunk);
      std::int64_t got = ReadChunk(copy, low, high - low);
      if (got < 0 || !WriteChunk(copy, low, got)) return -1;
      // The source now ends below the end taken before the copy.
      if (got < high - low) end = std::min(end, low + got);
      high = low;
    }
    top = bottom;
  }
  return end;
}

// Copies the rest of a file source, `size` bytes at `from`, into the target
// at `to`, as memmove would if the two were one file: they may be, whatever
// their names, devices and inodes say (a file and its view through
// overlayfs, FUSE or NFS share no identity).  First one clone, which the
// file system does whole or refuses, and which is right whatever the two
// are; where it is refused, by position: forward where no byte can be
// written before it is read, else from the top down.  Returns the bytes
// copied, fewer where the source has shrunk, or -1.
std::int64_t CopyRest(Platform& os, FileHandle source, FileHandle target,
                      std::int64_t from, std::int64_t to, std::int64_t size) {
  if (os.CloneRange(source, from, target, to, size)) return size;
  const std::int64_t grain = Run.UndoRecord.empty() ? 1 : kSector;
  RestCopy copy{os, source, target, from, to, grain, nullptr};
  const std::int64_t distance = to - from;
  if (distance <= 0 || distance >= size) {
    // The whole blocks may still be shared where the rest ends inside the
    // target within a block; its last part is copied after them.
    const std::int64_t head = size / kCloneBlock * kCloneBlock;
    if (head > 0 && head < size && (to + head) % grain == 0 &&
        os.CloneRange(source, from, target, to, head)) {
      copy.from += head;
      copy.to += head;
      std::int64_t tail = CopyForward(copy, size - head);
      return tail < 0 ? -1 : head + tail;
    }
    return CopyForward(copy, size);
  }
  // From the top down, the end has to be known first: what the source still
  // holds, at most what it held when opened.
  std::int64_t end = os.SeekEnd(source);
  if (end < 0) return -1;
  size = std::clamp<std::int64_t>(end - from, 0, size);
  const std::int64_t head = size / kCloneBlock * kCloneBlock;
  if (head == 0 || head == size || (to + head) % grain != 0) {
    return CopyDown(copy, size);
  }
  // The last part of a block first, as the top of the copy; then the whole
  // blocks under it, in one clone where the file system takes it.
  RestCopy tail{os, source, target, from + head, to + head, grain, nullptr};
  const std::int64_t tail_end = CopyDown(tail, size - head);
  if (tail_end < 0) return -1;
  if (os.CloneRange(source, from, target, to, head)) return head + tail_end;
  copy.chunk = std::move(tail.chunk);  // one buffer at most
  const std::int64_t head_end = CopyDown(copy, head);
  if (head_end < 0) return -1;
  return head_end < head ? head_end : head + tail_end;
}

// Opens the target `name` for writing into `target`.  The open itself tells
// that the file exists; only when it fails is the name looked up, to tell a
// missing file (kWrongFile) from one that may not be written
// (kOffsetBeyondEnd).
Failure OpenTarget(Platform& os, const std::string& name, File& target) {
  target.Reset(os.OpenWrite(name));
  if (target.IsOpen()) return Failure::kNone;
  // A run out of files to hold its targets by cannot take this one.
  if (Run.Unheld == name) return Failure::kWrongFile;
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
  bool device = false;
  std::int64_t size = os.SizeAndKind(file.Handle(), device);
  // A device keeps its own cache: bytes written since through its backing
  // file, its disk or a partition are read from the storage, not from it.
  if (size <= 0 || (device && !os.DropCached(file.Handle())) ||
      !os.SeekTo(file.Handle(), 0)) {
    return nullptr;
  }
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
  bool device = false;
  const std::int64_t size = os.SizeAndKind(target.Handle(), device);
  if (size < 0 || static_cast<std::uint64_t>(size) < offset) {
    return fail(Failure::kOffsetBeyondEnd);
  }
  if (count < 0) return fail(Failure::kWriteFailed);
  // A copy by position cannot be right where the rest and the bytes written
  // overlap in one storage at shifted positions (a partition and its disk, a
  // loop device and its file); the driver's detail, the source, stays.
  if (rest.IsOpen() &&
      os.SharesStorageShifted(rest.Handle(), count, rest_size, target.Handle(),
                              static_cast<std::int64_t>(offset),
                              count + rest_size)) {
    return Failure::kWrongSource;
  }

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
      (rest.IsOpen() && !rest_first && !copy_rest()) ||
      // A device's writes wait in its own cache, which its closing does
      // not flush while another program holds it open: a later read of its
      // backing file or its disk would miss them.
      (device && !os.SyncFile(target.Handle()))) {
    return fail(Failure::kWriteFailed);
  }
  offset += static_cast<std::uint64_t>(count + copied);
  Run.ErrorDetail.clear();
  return Failure::kNone;
}

namespace {

// The most one piece of a comparison reads from each file.
constexpr std::int64_t kComparePiece = std::int64_t{64} << 10;

}  // namespace

Failure CheckFile(const std::string& name, std::uint64_t offset,
                  std::int64_t end, const char* buffer, std::int64_t count,
                  FileHandle held, std::vector<std::uint64_t>* prints) {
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
  File opened(os, held == kNoFile ? os.OpenReadShared(name) : kNoFile);
  const FileHandle target = held == kNoFile ? opened.Handle() : held;
  if (target == kNoFile) {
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
  char* there = pieces.get();
  char* given = pieces.get() + piece;

  // `at` is the offset in the file of the next byte to compare.  The end of
  // the offset check above keeps it within a signed 64-bit position.
  std::uint64_t at = offset;
  // The prints of the bytes compared, as the check saw them: what a later
  // read of them is held to.
  Hasher hasher;
  std::int64_t printed = 0;
  auto print = [&](const char* data, std::int64_t size) {
    while (prints && size > 0) {
      const std::int64_t n =
          std::min(size, kPrintBlock - printed % kPrintBlock);
      hasher.Add(data, static_cast<std::size_t>(n));
      printed += n;
      data += n;
      size -= n;
      if (printed % kPrintBlock == 0) {
        prints->push_back(hasher.Finish());
        hasher = Hasher();
      }
    }
  };
  if (prints) prints->clear();
  // Compares `size` bytes at `data` with the file's next ones.
  auto compare = [&](const char* data, std::int64_t size) {
    // A byte that cannot be read is not there either.
    const std::int64_t got =
        ReadUpTo(os, target, static_cast<std::int64_t>(at), there, size);
    const std::int64_t same =
        std::mismatch(data, data + got, there).first - data;
    at += static_cast<std::uint64_t>(same);
    if (same == size) print(there, size);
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
                 std::min(source_rest.Length - done, piece), &failed);
    if (failed) return Failure::kWrongSource;
    if (got == 0) break;  // The source has shrunk since it was decoded.
    if (!compare(given, got)) return fail(Failure::kUnexpectedBytes, at);
    done += got;
  }
  if (prints && printed % kPrintBlock != 0) prints->push_back(hasher.Finish());
  return Failure::kNone;
}

}  // namespace velkor
