// Fuzzes offset parsing: ParseNumber and BaseToInt against the plain
// arithmetic of a digit string, on any bytes and any base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ubaze.h"
#include "velkor.h"

namespace {

// The value of `text` in `base` modulo 2^32, or 0 when a character is not a
// digit below the base, worked out digit by digit from the front.
std::uint32_t Expected(std::string_view text, unsigned base) {
  if (base < 2 || base > 16) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return 0;
    }
    if (digit >= base) return 0;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint32_t parsed = static_cast<std::uint32_t>(velkor::ParseNumber(text));
  std::uint32_t want = text.empty()     ? 0
                       : text[0] == '$' ? Expected(text.substr(1), 16)
                       : text[0] == '0' ? Expected(text.substr(1), 8)
                                        : Expected(text, 10);
  if (parsed != want) std::abort();
  if (size > 0) {
    unsigned base = data[0];
    std::string_view rest = text.substr(1);
    if (static_cast<std::uint32_t>(velkor::BaseToInt(
            rest, static_cast<std::uint8_t>(base))) != Expected(rest, base)) {
      std::abort();
    }
  }
  return 0;
}
