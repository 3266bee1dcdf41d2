/*
 * Turns digit strings in bases 2 to 16 into 32-bit numbers, one character at a time.
 */
#include "ubaze.h"

namespace velkor {

std::int32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::int32_t BaseToInt(std::string_view text, std::uint8_t base) {
  if (base < 2 || base > 16) return 0;
  // Unsigned arithmetic: the value wraps at 32 bits by design.
  std::uint32_t sum = 0;
  for (char c : text) {
    std::int32_t digit = DigitValue(c);
    // The sign test is needed: -1 would pass `digit >= base`.
    if (digit < 0 || digit >= base) return 0;
    // "17" in base 8: 1, then 1 * 8 + 7 = 15.
    sum = sum * base + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace velkor
