#include "hash.h"

#include <new>

// Header-only: xxHash compiled into this file alone, from the xxhash.h the
// build copies out of Debian's libxxhash-dev, so that no program needs a
// shared library and the cross builds need no xxHash built for them.
#define XXH_INLINE_ALL
#include "xxhash.h"

namespace velkor {

namespace {

static_assert(sizeof(XXH3_state_t) <= sizeof(Hasher) &&
                  alignof(XXH3_state_t) <= alignof(Hasher),
              "Hasher::state_ is too small for this xxHash's XXH3_state_t");

XXH3_state_t* State(unsigned char* bytes) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(bytes));
}

const XXH3_state_t* State(const unsigned char* bytes) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(bytes));
}

}  // namespace

Hasher::Hasher(std::uint64_t seed) {
  // Zeroed first: a reset with a seed compares the one the state holds.
  XXH3_64bits_reset_withSeed(new (state_) XXH3_state_t{}, seed);
}

void Hasher::Add(const char* data, std::size_t size) {
  XXH3_64bits_update(State(state_), data, size);
}

std::uint64_t Hasher::Finish() const {
  return XXH3_64bits_digest(State(state_));
}

std::uint64_t Hash64(const char* data, std::size_t size, std::uint64_t seed) {
  return XXH3_64bits_withSeed(data, size, seed);
}

}  // namespace velkor
