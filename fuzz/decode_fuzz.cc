// Fuzzes source decoding: whatever the text, the bytes are exactly those the
// source form calls for and the buffer holds them with room to spare.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patch.h"
#include "state.h"
#include "test_util.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static velkor::TestPlatform os;
  velkor::ResetRunState(os);
  std::string source(reinterpret_cast<const char*>(data), size);
  // File sources belong to the whole-run target, which has files to read.
  if (!source.empty() && source[0] == '@') return 0;
  std::string want;
  if (!source.empty() && source[0] == '$') {
    for (std::size_t i = 1; i + 1 < source.size(); i += 2) {
      int high = HexDigit(source[i]), low = HexDigit(source[i + 1]);
      if (high < 0 || low < 0) break;
      want += static_cast<char>(high << 4 | low);
    }
  } else {
    want = source;
  }
  std::int64_t count = velkor::DecodeSource(source);
  if (count != static_cast<std::int64_t>(want.size())) std::abort();
  if (count > 0) {
    if (velkor::Run.DataLength != count || !velkor::Run.DataBuffer) {
      std::abort();
    }
    if (std::memcmp(velkor::Run.DataBuffer.get(), want.data(), want.size()) !=
        0) {
      std::abort();
    }
    // The byte after the data is part of the block (AddressSanitizer checks
    // it), and a literal ends with a zero there.
    if (source[0] != '$' && velkor::Run.DataBuffer.get()[count] != '\0') {
      std::abort();
    }
  }
  velkor::ResizeBuffer(0);
  return 0;
}
