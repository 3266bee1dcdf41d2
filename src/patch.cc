#include "patch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "state.h"
#include "ubaze.h"

namespace velkor {

namespace {

// Bytes of a buffer that may go unused rather than be given back.
constexpr std::size_t kKeptSlack = 4096;

void CloseHandle(FileHandle& file) {
  if (file != kNoFile) Run.Os->Close(std::exchange(file, kNoFile));
}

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

// Copies `size` bytes of a file into itself, from `from` to `to` above it
// where the two ranges overlap: copying forward would overwrite bytes before
// they are read, so the chunks go from the end backwards, each read whole
// before it is written.  The bytes land as if the range had been read whole
// first.
bool CopyUpWithinFile(Platform& os, FileHandle source, FileHandle target,
                      std::int64_t from, std::int64_t to, std::int64_t size) {
  auto chunk = std::make_unique<char[]>(
      static_cast<std::size_t>(std::min(size, kFileChunk)));
  for (std::int64_t end = size; end > 0;) {
    std::int64_t length = std::min(end, kFileChunk);
    end -= length;
    if (!ReadExactly(os, source, from + end, chunk.get(), length) ||
        !os.SeekTo(target, to + end) ||
        !os.Write(target, chunk.get(), static_cast<std::size_t>(length))) {
      return false;
    }
  }
  return true;
}

}  // namespace

char* ResizeBuffer(std::int64_t length) {
  CloseHandle(Run.SourceFile);
  Run.SourceRest = 0;
  Run.SourceName.clear();
  // No object may be larger than PTRDIFF_MAX; asking for one fails at once.
  if (length <= 0 || static_cast<std::uint64_t>(length) >=
                         static_cast<std::uint64_t>(
                             std::numeric_limits<std::ptrdiff_t>::max())) {
    CloseHandle(Run.TargetHandle);
    std::free(Run.DataBuffer);
    Run.DataBuffer = nullptr;
    Run.DataBufferSize = 0;
    Run.DataLength = 0;
    return nullptr;
  }
  std::size_t bytes = static_cast<std::size_t>(length) + 1;
  // Sources of about one size follow one another by the thousand: a block
  // that fits and wastes little is kept as it is.
  if (Run.DataBuffer && bytes <= Run.DataBufferSize &&
      Run.DataBufferSize - bytes <= kKeptSlack) {
    return Run.DataBuffer;
  }
  char* grown = Run.DataBuffer
                    ? static_cast<char*>(std::realloc(Run.DataBuffer, bytes))
                    : static_cast<char*>(std::calloc(bytes, 1));
  if (!grown) {
    // Out of memory: the source fails like any other that gives no bytes.
    CloseHandle(Run.TargetHandle);
    std::free(Run.DataBuffer);
    Run.DataLength = 0;
  }
  Run.DataBuffer = grown;
  Run.DataBufferSize = grown ? bytes : 0;
  return grown;
}

char* LoadFileData(const std::string& name) {
  // Also closes a target kept open: on Windows it would keep the source from
  // opening when both are one file.
  ResizeBuffer(0);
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
    std::int64_t got = os.Read(file.Handle(), Run.DataBuffer + total,
                               static_cast<std::size_t>(head - total));
    if (got < 0) return ResizeBuffer(0);
    if (got == 0) break;  // The file shrank since its size was taken.
    total += got;
  }
  if (total == 0) return ResizeBuffer(0);
  Run.DataLength = total;
  if (total == head && size > head) {
    Run.SourceFile = file.Release();
    Run.SourceRest = size - head;
    Run.SourceName = name;
  }
  return Run.DataBuffer;
}

std::int64_t DecodeSource(std::string_view source) {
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
               ? Run.DataLength + Run.SourceRest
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
  // path.
  File rest(os, std::exchange(Run.SourceFile, kNoFile));
  std::int64_t rest_size = std::exchange(Run.SourceRest, 0);
  std::string rest_name;
  if (rest.IsOpen()) rest_name = std::move(Run.SourceName);
  Run.SourceName.clear();
  if (!buffer) return Failure::kWrongSource;
  // A failure may keep the run waiting on a message box for any time, so
  // the source after it looks the target up again.
  auto fail = [&](Failure code) {
    Run.TargetLookupDue = kLookupDue;
    Run.ErrorDetail =
        code == Failure::kWrongFile ? name : std::to_string(offset);
    return code;
  };
  // A run of many sources into one file opens it once.  The name is looked up
  // again, and the size taken anew, whenever the last lookup is older than
  // kLookupInterval, after any failure and after any file source: a target
  // removed, replaced or resized by someone else is seen as such.  In
  // between, the sizes this run's own writes give are known without asking.
  std::int64_t size = -1;
  if (Run.TargetHandle != kNoFile && name == Run.TargetName) {
    std::int64_t now = os.Microseconds();
    // An offset past the known end is checked against the file as it is
    // now: someone else may have made it longer, and a failure is never
    // reported from what was known before.
    if (now < Run.TargetLookupDue &&
        offset <= static_cast<std::uint64_t>(Run.TargetSize)) {
      size = Run.TargetSize;
    } else {
      size = os.SizeIfOpenAs(Run.TargetHandle, name);
      Run.TargetLookupDue = now + kLookupInterval;
    }
  }
  // A handle that the name will not lead back to (a special file, or a
  // system that cannot tell) is closed when this call ends, as it was
  // before targets were kept, so that it holds nothing between sources.
  struct CloseUnlessKept {
    bool keep = true;
    ~CloseUnlessKept() {
      if (!keep) CloseHandle(Run.TargetHandle);
    }
  } kept;
  if (size < 0) {
    CloseHandle(Run.TargetHandle);
    if (!os.FileExists(name)) return fail(Failure::kWrongFile);
    Run.TargetHandle = os.OpenWrite(name);
    if (Run.TargetHandle == kNoFile && rest.IsOpen()) {
      // Where a file being read cannot be written (Windows), the source may
      // be what keeps the target shut: then it is the target itself, and is
      // read on through a handle that lets the write in.
      rest.Reset(kNoFile);
      Run.TargetHandle = os.OpenWrite(name);
      if (Run.TargetHandle != kNoFile) {
        rest.Reset(os.OpenReadShared(rest_name));
        if (!rest.IsOpen() || !os.SameFile(rest.Handle(), Run.TargetHandle)) {
          // Something else held the target: it stays refused.
          CloseHandle(Run.TargetHandle);
        }
      }
    }
    size = Run.TargetHandle != kNoFile ? os.SeekEnd(Run.TargetHandle) : -1;
    kept.keep = Run.TargetHandle != kNoFile &&
                os.SizeIfOpenAs(Run.TargetHandle, name) >= 0;
    if (kept.keep) {
      Run.TargetName = name;
      Run.TargetLookupDue = os.Microseconds() + kLookupInterval;
    }
  }
  FileHandle target = Run.TargetHandle;
  if (size < 0 || static_cast<std::uint64_t>(size) < offset) {
    return fail(Failure::kOffsetBeyondEnd);
  }
  if (count < 0) return fail(Failure::kWriteFailed);
  // The size check above keeps the offset within a signed 64-bit position.
  std::int64_t at = static_cast<std::int64_t>(offset);
  std::int64_t copied = 0;
  if (rest.IsOpen() && at < count + rest_size &&
      os.SameFile(rest.Handle(), target)) {
    // The source is the target itself and the write lands on bytes not read
    // yet: copy what the file still holds of the rest first, from the top
    // down, then the bytes read already.
    std::int64_t end = os.SeekEnd(rest.Handle());
    copied = std::clamp<std::int64_t>(end - count, 0, rest_size);
    if (end < 0 ||
        !CopyUpWithinFile(os, rest.Handle(), target, count, at + count,
                          copied) ||
        !os.WriteAt(target, at, buffer, static_cast<std::size_t>(count))) {
      return fail(Failure::kWriteFailed);
    }
  } else {
    if (!os.WriteAt(target, at, buffer, static_cast<std::size_t>(count))) {
      return fail(Failure::kWriteFailed);
    }
    if (rest.IsOpen()) {
      copied =
          os.CopyRange(rest.Handle(), count, target, at + count, rest_size);
      if (copied < 0) return fail(Failure::kWriteFailed);
    }
  }
  offset += static_cast<std::uint64_t>(count + copied);
  Run.TargetSize = std::max(size, at + count + copied);
  Run.ErrorDetail.clear();
  return Failure::kNone;
}

}  // namespace velkor
