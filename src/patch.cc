#include "patch.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "state.h"
#include "ubaze.h"

namespace velkor {

char* ResizeBuffer(std::int64_t length) {
  // No object may be larger than PTRDIFF_MAX; asking for one fails at once.
  if (length <= 0 || static_cast<std::uint64_t>(length) >=
                         static_cast<std::uint64_t>(
                             std::numeric_limits<std::ptrdiff_t>::max())) {
    std::free(Run.DataBuffer);
    Run.DataBuffer = nullptr;
    Run.DataLength = 0;
    return nullptr;
  }
  std::size_t bytes = static_cast<std::size_t>(length) + 1;
  char* grown = Run.DataBuffer
                    ? static_cast<char*>(std::realloc(Run.DataBuffer, bytes))
                    : static_cast<char*>(std::calloc(bytes, 1));
  if (!grown) {
    // Out of memory: the source fails like any other that gives no bytes.
    std::free(Run.DataBuffer);
    Run.DataLength = 0;
  }
  Run.DataBuffer = grown;
  return grown;
}

char* LoadFileData(const std::string& name) {
  ResizeBuffer(0);
  Platform& os = *Run.Os;
  if (!os.FileExists(name)) return nullptr;
  File file(os, os.OpenRead(name));
  if (!file.IsOpen()) return nullptr;
  std::int64_t size = os.SeekEnd(file.Handle());
  if (size <= 0 || !os.SeekTo(file.Handle(), 0)) return nullptr;
  if (!ResizeBuffer(size)) return nullptr;
  std::int64_t total = 0;
  while (total < size) {
    std::int64_t got = os.Read(file.Handle(), Run.DataBuffer + total,
                               static_cast<std::size_t>(size - total));
    if (got < 0) return ResizeBuffer(0);
    if (got == 0) break;  // The file shrank since its size was taken.
    total += got;
  }
  if (total == 0) return ResizeBuffer(0);
  Run.DataLength = total;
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
    return LoadFileData(std::string(source.substr(1))) ? Run.DataLength : 0;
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
  if (!buffer) return Failure::kWrongSource;
  Platform& os = *Run.Os;
  Run.ErrorDetail = name;
  if (!os.FileExists(name)) return Failure::kWrongFile;
  File file(os, os.OpenWrite(name));
  std::int64_t size = file.IsOpen() ? os.SeekEnd(file.Handle()) : -1;
  Run.ErrorDetail = std::to_string(offset);
  if (size < 0 || static_cast<std::uint64_t>(size) < offset) {
    return Failure::kOffsetBeyondEnd;
  }
  // The size check above keeps the offset within a signed 64-bit position.
  if (count < 0 ||
      !os.SeekTo(file.Handle(), static_cast<std::int64_t>(offset)) ||
      !os.Write(file.Handle(), buffer, static_cast<std::size_t>(count))) {
    return Failure::kWriteFailed;
  }
  offset += static_cast<std::uint64_t>(count);
  Run.ErrorDetail.clear();
  return Failure::kNone;
}

}  // namespace velkor
