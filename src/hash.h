// Hash64: the 64-bit hash of fingerprints and checksums (XXH3), whole or in
// parts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

/// The bytes one fingerprint of a planned write or of a check covers.
inline constexpr std::int64_t kPrintBlock = std::int64_t{64} << 10;

/// `x` rotated left by `r` bits (1 to 63).
inline std::uint64_t RotateLeft(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

/// Mixes every bit of `x` into every bit of the result.
inline std::uint64_t Avalanche(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

/// The `n` (at most 8) bytes at `p` as a little-endian number.
inline std::uint64_t LoadLittle(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

/// XXH3, 64-bit (xxHash 0.8), of `size` bytes with `seed`: for
/// fingerprints and checksums, not for secrets, only to tell bytes apart.
/// Part of the undo record's format: every build and system gives the same.
std::uint64_t Hash64(const char* data, std::size_t size,
                     std::uint64_t seed = 0);

/// Hash64 of bytes given in parts: Finish after every Add gives Hash64 of
/// all the bytes added so far, in their order, with the same seed.  Holds
/// no pointer into itself or the heap: a copy goes on on its own.
class Hasher {
 public:
  explicit Hasher(std::uint64_t seed = 0);
  void Add(const char* data, std::size_t size);
  std::uint64_t Finish() const;

 private:
  // XXH3's streaming state (XXH3_state_t), seen by hash.cc alone, which
  // checks that it fits: no module that hashes needs xxHash's header.
  alignas(64) unsigned char state_[576];
};

}  // namespace velkor
