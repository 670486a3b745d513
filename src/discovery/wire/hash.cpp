// The per-process hash seed.
#include "discovery/wire/hash.hpp"

#include <random>

namespace discovery::wire {

std::uint64_t process_hash_seed() {
  // Initialised once, on first use, even with several threads, so hashes stay comparable while the
  // process runs.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace discovery::wire
