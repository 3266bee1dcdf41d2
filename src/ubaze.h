// Digits and number bases.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor {

/// The value 0 to 15 of a digit of "0123456789ABCDEF" (letters in either
/// case), or -1 for any other character.
std::int32_t DigitValue(char c);

/// The value of `text` as a digit string in `base`, modulo 2^32.  Returns 0
/// when the base is outside 2 to 16, when the text is empty, or when any
/// character is not a digit below the base.
std::int32_t BaseToInt(std::string_view text, std::uint8_t base);

}  // namespace velkor
