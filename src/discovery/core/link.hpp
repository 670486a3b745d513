#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "discovery/core/cache.hpp"
#include "discovery/core/net_types.hpp"
#include "discovery/core/types.hpp"

namespace discovery::core {

// One link the querier uses: the interface as last given, the records learnt there, and what
// tells an outage on it.
struct InterfaceState {
  Interface info;
  RecordCache cache;
  // When a datagram from another host last arrived, per family (v4, v6).
  std::array<TimePoint, 2> last_heard{};
  // When a device was last lost here because nobody answered for it.
  TimePoint last_loss = TimePoint::min();
  InterfaceState(const Interface& i, std::size_t limit, TimePoint now)
      : info(i), cache(limit), last_heard{now, now} {}
};

// The links in use, by interface index.
using Links = std::map<std::uint32_t, std::unique_ptr<InterfaceState>>;

// The link of this index, or null when it is not in use.
inline const InterfaceState* find_link(const Links& links, std::uint32_t index) {
  auto it = links.find(index);
  return it == links.end() ? nullptr : it->second.get();
}

}  // namespace discovery::core
