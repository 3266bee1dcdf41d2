#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace velkor {
namespace {

// Hash64 is part of the record's format: a record made by one build, or on
// one system, is read by every other.  The values are XXH3's (64-bit),
// taken from Debian's libxxhash, at the lengths where XXH3 changes its way
// (up to 16, 128 and 240 bytes, then in stripes), with and without a seed.
TEST(Hasher, KnownValues) {
  const std::string bytes = Pattern(std::size_t{1} << 20, 7);
  struct Case {
    std::size_t size;
    std::uint64_t seed;
    std::uint64_t hash;
  } cases[] = {
      {0, 0, 0x2d06800538d394c2u},       {1, 0, 0x937c77989a8a94dfu},
      {3, 0, 0xf283fdd1a3da6c9bu},       {16, 0, 0xefda373734bfbed8u},
      {17, 0, 0x7e7067179670bf25u},      {128, 0, 0x9aa7857caf9b3cb7u},
      {129, 0, 0x7340ba4f54b14034u},     {240, 0, 0xc6623b28c6145a96u},
      {241, 0, 0xe9ae543752cac1ccu},     {1 << 20, 0, 0x6cda5916a965b187u},
      {0, 7, 0x913ae0873e9b7eb8u},       {3, 7, 0x20e87e34499d22cau},
      {129, 7, 0x06216e8fa1574a13u},     {241, 7, 0x73a5d8ef707612f1u},
      {1 << 20, 7, 0x10bcf8f758d87dcdu},
  };
  for (const Case& c : cases) {
    std::string trace = std::to_string(c.size);
    trace += " bytes, seed ";
    trace += std::to_string(c.seed);
    SCOPED_TRACE(trace);
    EXPECT_EQ(Hash64(bytes.data(), c.size, c.seed), c.hash);
    Hasher parts(c.seed);
    parts.Add(bytes.data(), c.size);
    EXPECT_EQ(parts.Finish(), c.hash);
  }
}

TEST(Hasher, PartsGiveTheHashOfTheWhole) {
  const std::string bytes = Pattern(70000, 5);
  const std::vector<std::size_t> sizes = {0,   1,   3,   16,   17,   128,  129,
                                          240, 241, 256, 1024, 1025, 70000};
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}}) {
    for (std::size_t size : sizes) {
      const std::uint64_t whole = Hash64(bytes.data(), size, seed);
      for (std::size_t cut :
           {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{255},
            std::size_t{256}, std::size_t{1024}, size / 2, size}) {
        if (cut > size) continue;
        std::string trace = std::to_string(size);
        trace += " bytes cut at ";
        trace += std::to_string(cut);
        trace += ", seed ";
        trace += std::to_string(seed);
        SCOPED_TRACE(trace);
        Hasher parts(seed);
        parts.Add(bytes.data(), cut);
        // The rest in pieces of 3: the 256 bytes XXH3 holds back are
        // filled from every offset, and Finish between them changes
        // nothing.
        for (std::size_t at = cut; at < size; at += 3) {
          parts.Add(bytes.data() + at, std::min<std::size_t>(3, size - at));
          if (at % 1000 == 0) {
            EXPECT_EQ(parts.Finish(),
                      Hash64(bytes.data(), std::min<std::size_t>(at + 3, size),
                             seed));
          }
        }
        EXPECT_EQ(parts.Finish(), whole);
      }
    }
  }
  // And it tells bytes apart: one bit changed, or one byte more.
  std::string other = bytes;
  other[40000] ^= 1;
  EXPECT_NE(Hash64(other.data(), other.size()),
            Hash64(bytes.data(), bytes.size()));
  EXPECT_NE(Hash64(bytes.data(), 64), Hash64(bytes.data(), 65));
}

// Callers keep a Hasher per block and start the next with `hasher =
// Hasher()`: a copy carries on from where its original was, whatever the
// original does next, and an assigned one starts afresh.
TEST(Hasher, CopiesGoOnOnTheirOwn) {
  const std::string bytes = Pattern(5000, 3);
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}}) {
    for (std::size_t cut :
         {std::size_t{100}, std::size_t{300}, std::size_t{2500}}) {
      std::string trace = "cut at ";
      trace += std::to_string(cut);
      trace += ", seed ";
      trace += std::to_string(seed);
      SCOPED_TRACE(trace);
      auto original = std::make_unique<Hasher>(seed);
      original->Add(bytes.data(), cut);
      Hasher copy = *original;
      Hasher assigned;
      assigned = *original;
      // The original goes on with other bytes, starts afresh and is gone.
      original->Add(bytes.data(), 1000);
      *original = Hasher();
      original->Add(bytes.data() + 7, 50);
      EXPECT_EQ(original->Finish(), Hash64(bytes.data() + 7, 50));
      original.reset();
      copy.Add(bytes.data() + cut, bytes.size() - cut);
      assigned.Add(bytes.data() + cut, bytes.size() - cut);
      EXPECT_EQ(copy.Finish(), Hash64(bytes.data(), bytes.size(), seed));
      EXPECT_EQ(assigned.Finish(), Hash64(bytes.data(), bytes.size(), seed));
    }
  }
}

}  // namespace
}  // namespace velkor
