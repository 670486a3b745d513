#pragma once

#include <chrono>
#include <cstdint>

namespace discovery::core {

// The querier's only source of randomness (query delays, refresh jitter): a small generator
// (splitmix64) seeded from the configuration, so that every run of a test is reproducible.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [low, high] (inclusive), for low <= high.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + next() % (high - low + 1);
  }

  std::chrono::milliseconds millis_between(std::int64_t low, std::int64_t high) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        between(static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high))));
  }

 private:
  std::uint64_t state_;
};

}  // namespace discovery::core
