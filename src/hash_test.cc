#include "hash.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace velkor {
namespace {

// Hash64 is part of the record's format: a record made by one build, or on
// one system, is read by every other.
TEST(Hasher, KnownValues) {
  const std::string bytes = Pattern(1000, 7);
  struct Case {
    std::size_t size;
    std::uint64_t seed;
    std::uint64_t hash;
  } cases[] = {
      {0, 0, 0x0000000000000000u},    {1, 0, 0x4ff675e4686fd92cu},
      {8, 0, 0x6615ed8d34f09b04u},    {31, 0, 0xf2527f74408ada34u},
      {32, 0, 0xd011b8be05373276u},   {512, 0, 0x72a848149ba632f3u},
      {1000, 0, 0x376bad9ef5b199fau}, {512, 7, 0x2090787b98c12ff2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, seed " +
                 std::to_string(c.seed));
    EXPECT_EQ(Hash64(bytes.data(), c.size, c.seed), c.hash);
  }
}

TEST(Hasher, PartsGiveTheHashOfTheWhole) {
  const std::string bytes = Pattern(70000, 5);
  const std::vector<std::size_t> sizes = {0,  1,  7,  8,  31,
                                          32, 33, 64, 65, 70000};
  for (std::size_t size : sizes) {
    const std::uint64_t whole = Hash64(bytes.data(), size);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5},
                            std::size_t{31}, std::size_t{32}, size / 2, size}) {
      if (cut > size) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes cut at " +
                   std::to_string(cut));
      Hasher parts;
      parts.Add(bytes.data(), cut);
      // The rest in pieces of 3: every way of filling the held 32 bytes.
      for (std::size_t at = cut; at < size; at += 3) {
        parts.Add(bytes.data() + at, std::min<std::size_t>(3, size - at));
      }
      EXPECT_EQ(parts.Finish(), whole);
    }
  }
  // And it tells bytes apart: one bit changed, or one byte more.
  std::string other = bytes;
  other[40000] ^= 1;
  EXPECT_NE(Hash64(other.data(), other.size()),
            Hash64(bytes.data(), bytes.size()));
  EXPECT_NE(Hash64(bytes.data(), 64), Hash64(bytes.data(), 65));
}

}  // namespace
}  // namespace velkor
