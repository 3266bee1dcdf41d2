/*
 * Checks the digit lookup against an independent search of a digit string, for every char value,
 * and the base conversion against a table of valid, malformed and wrapping inputs.
 */
#include "ubaze.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(DigitValue, AcceptsHexDigitsInEitherCaseOnly) {
  const std::string digits = "0123456789ABCDEF";
  // An int counter, since an 8-bit one could never reach 256 and end the loop.
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    // Lower case folds to upper by subtracting 32: 'a' (97) becomes 'A' (65), found at index 10,
    // while 'g' becomes 'G', which is not found.
    std::size_t upper = digits.find(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    int expected =
        c != 0 && upper != std::string::npos ? static_cast<int>(upper) : -1;
    EXPECT_EQ(DigitValue(ch), expected) << "character " << c;
  }
}

TEST(BaseToInt, Table) {
  struct Case {
    const char* text;
    int base;
    std::uint32_t expected;
  } cases[] = {
      {"100", 10, 100},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"17", 8, 15},
      {"", 10, 0},
      {"", 16, 0},
      {"8", 8, 0},     // not an octal digit
      {"12a", 10, 0},  // one bad digit spoils the whole number
      {"-5", 10, 0},
      {"+5", 10, 0},
      {"1G", 16, 0},
      {" 1", 10, 0},
      {"4294967295", 10, 0xFFFFFFFFu},
      {"4294967296", 10, 0},  // wraps modulo 2^32
      {"4294967297", 10, 1},
      {"FFFFFFFF", 16, 0xFFFFFFFFu},
      {"100000000", 16, 0},
      {"123456789ABCDEF0", 16, 0x9ABCDEF0u},
      {"101", 2, 5},
      {"2", 2, 0},
      {"zz", 16, 0},
      {"10", 1, 0},  // bases outside 2..16
      {"10", 17, 0},
      {"10", 0, 0},
      {"10", 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    // Compared as unsigned, since "FFFFFFFF" in base 16 comes back as -1.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  BaseToInt(c.text, static_cast<std::uint8_t>(c.base))),
              c.expected);
  }
}

}  // namespace
}  // namespace velkor
