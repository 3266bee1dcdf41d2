#include "hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkor {

namespace {

constexpr std::uint64_t kOdd1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t kOdd2 = 0xC2B2AE3D27D4EB4Fu;

// Eight bytes as LoadLittle takes them, in one load where the machine is
// little-endian: the loop of LoadLittle is not merged into one by every
// compiler.
std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

}  // namespace

Hasher::Hasher(std::uint64_t seed)
    : seed_(seed),
      lanes_{seed + kOdd1 + kOdd2, seed + kOdd2, seed, seed - kOdd1} {}

void Hasher::Lanes(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    lanes_[i] = RotateLeft(lanes_[i] + Load8(p + 8 * i) * kOdd2, 31) * kOdd1;
  }
}

void Hasher::Add(const char* data, std::size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  total_ += size;
  if (held_ > 0) {
    const std::size_t n = std::min(size, sizeof held_bytes_ - held_);
    std::memcpy(held_bytes_ + held_, p, n);
    held_ += n;
    p += n;
    size -= n;
    if (held_ < sizeof held_bytes_) return;
    Lanes(held_bytes_);
    held_ = 0;
  }
  // Four lanes that do not wait for one another: a large place is hashed
  // twice under /U, so the speed of this loop is the speed of /U.
  // In locals: the bytes could alias the members, which would then be
  // stored and loaded again for every 32 bytes.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; size >= sizeof held_bytes_; p += 32, size -= 32) {
    a = RotateLeft(a + Load8(p) * kOdd2, 31) * kOdd1;
    b = RotateLeft(b + Load8(p + 8) * kOdd2, 31) * kOdd1;
    c = RotateLeft(c + Load8(p + 16) * kOdd2, 31) * kOdd1;
    d = RotateLeft(d + Load8(p + 24) * kOdd2, 31) * kOdd1;
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
  if (size > 0) std::memcpy(held_bytes_, p, size);
  held_ = size;
}

std::uint64_t Hasher::Finish() const {
  std::uint64_t h = Avalanche(seed_ ^ (total_ * 0x9E3779B97F4A7C15u));
  if (total_ >= sizeof held_bytes_) {
    for (std::uint64_t lane : lanes_) h = Avalanche(h ^ lane) * kOdd1;
  }
  const unsigned char* p = held_bytes_;
  std::size_t size = held_;
  for (; size >= 8; p += 8, size -= 8) {
    h ^= Avalanche(Load8(p) + 0x632BE59BD9B4E019u);
    h = RotateLeft(h, 27) * 0x9E3779B97F4A7C15u + 0x85EBCA77C2B2AE63u;
  }
  h ^= Avalanche(LoadLittle(p, size) ^ (std::uint64_t{size} << 56));
  return Avalanche(h);
}

std::uint64_t Hash64(const char* data, std::size_t size, std::uint64_t seed) {
  Hasher hasher(seed);
  hasher.Add(data, size);
  return hasher.Finish();
}

}  // namespace velkor
