// Recognising our own looped-back queries.
#include "discovery/core/echo_filter.hpp"

#include <algorithm>

#include "discovery/wire/hash.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// An entry matches from the moment it is remembered until just before 2 s later.
constexpr auto kEchoMemory = 2s;
// Past this count the oldest entry goes, even one still within its 2 s.
constexpr std::size_t kMaxEchoes = 256;

}  // namespace

void EchoFilter::remember(std::span<const std::uint8_t> bytes, TimePoint now) {
  sent_.push_back(Sent{wire::fnv1a(bytes), bytes.size(), now + kEchoMemory});
  while (sent_.size() > kMaxEchoes) {
    sent_.pop_front();
  }
}

bool EchoFilter::is_echo(std::span<const std::uint8_t> bytes, TimePoint now) {
  // All entries live equally long and are kept in sending order, so as long as `now` never goes
  // back the expired ones are at the front.
  while (!sent_.empty() && sent_.front().until <= now) {
    sent_.pop_front();
  }
  if (sent_.empty()) {
    return false;
  }
  const std::uint64_t h = wire::fnv1a(bytes);
  // A match is not removed, so further copies of the same packet are recognised too.
  return std::any_of(sent_.begin(), sent_.end(),
                     [&](const Sent& s) { return s.hash == h && s.size == bytes.size(); });
}

}  // namespace discovery::core
