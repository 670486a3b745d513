#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace discovery::wire {

// FNV-1a, one byte at a time; `fold` maps each byte first (ASCII lower case for names).
inline constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

template <typename Fold>
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis, Fold fold) {
  std::uint64_t h = basis;
  for (const char c : bytes) {
    h = (h ^ static_cast<unsigned char>(fold(c))) * kFnvPrime;
  }
  return h;
}
inline std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  return fnv1a(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               kFnvBasis, [](char c) { return c; });
}

// A seeded hash of bytes, each first mapped by `fold`. Hash tables keyed by what a peer chooses
// (names, record keys) hash with a seed their owner chose at random (the querier's comes from its
// own seed), so nobody can craft keys that all land in one bucket, and one seed always walks them
// in the same order.
template <typename Fold>
std::size_t seeded_hash(std::string_view bytes, std::uint64_t seed, Fold fold) {
  std::uint64_t h = fnv1a(bytes, kFnvBasis ^ seed, fold);
  h ^= h >> 31;  // spread the high bits into the low ones that pick the bucket
  h *= 0x7fb5d329728ea185ULL;
  h ^= h >> 27;
  return static_cast<std::size_t>(h);
}
inline std::size_t seeded_hash(std::string_view bytes, std::uint64_t seed) {
  return seeded_hash(bytes, seed, [](char c) { return c; });
}

}  // namespace discovery::wire
