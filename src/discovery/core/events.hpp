#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/service_info.hpp"

namespace discovery::core {

enum class EventKind : std::uint8_t { added, updated, removed };

struct BrowseEvent {
  EventKind kind = EventKind::added;
  std::string type;  // as browsed, e.g. "_http._tcp.local."
  std::string name;  // full instance name, dotted with trailing dot, bytes as received
  // What a resolve of the instance answers while the event is handled, taken when the event was
  // polled. An add or update: the instance's complete record (what a resolve would have answered
  // at once then), or nothing when it was incomplete (a resolve then asks the network). A removal:
  // the record last handed out for it (in an event or to a resolve), else the last complete one
  // held, or nothing when it never was complete (a resolve then answers nothing, at once).
  std::optional<ServiceInfo> record;
  // An add or update without a record of an instance the client wants: its attempt gave up (it
  // was held back until then), and a resolve answers nothing, at once.
  bool answers_nothing = false;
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
