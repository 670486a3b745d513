#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/service_info.hpp"

namespace discovery::core {

// The core's clock: every time in the core is a point of the steady clock, given by the caller.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

enum class EventKind : std::uint8_t { added, updated, removed };

struct BrowseEvent {
  EventKind kind = EventKind::added;
  std::string type;  // as browsed, e.g. "_http._tcp.local."
  std::string name;  // full instance name, dotted with trailing dot, bytes as received
  // For a removal: the record last handed to a resolve of the instance, if any, so that a resolve
  // made while the removal is handled finds what the listener last saw.
  std::optional<ServiceInfo> last_known;
  // For an add or update: the instance's complete record when the event was polled (what a resolve
  // would have answered at once then), or nothing when it was incomplete.
  std::optional<ServiceInfo> record;
};

// What a browse's client wants of the instances it is told about, by full instance name (dotted, as
// events give it): the instances it will resolve. The querier resolves those at first sighting,
// and asks nothing about any other until a client resolves it. Empty: every instance.
using WantedFn = std::function<bool(std::string_view name)>;

using ResolveId = std::uint64_t;
struct ResolveResult {
  ResolveId id = 0;
  std::optional<ServiceInfo> info;  // nothing when the resolver gave up
};

}  // namespace discovery::core
