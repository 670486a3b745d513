#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "discovery/core/clock.hpp"

namespace discovery::core {

// Our own queries come back to us with multicast loopback: a short memory of what we sent (a
// hash and the size of each packet), so that they are not taken for another host's queries.
class EchoFilter {
 public:
  void remember(std::span<const std::uint8_t> bytes, TimePoint now);
  bool is_echo(std::span<const std::uint8_t> bytes, TimePoint now);

 private:
  struct Sent {
    std::uint64_t hash = 0;
    std::size_t size = 0;
    TimePoint until;
  };
  std::deque<Sent> sent_;
};

}  // namespace discovery::core
