#pragma once
// Everything the querier gives out, folded into one hash: every transmit (its bytes, interface,
// family, destination), every event and resolve result, every wake-up. The querier targets fold
// what they take from it here; digest_main.cpp replays a corpus and prints the hash, so that two
// processes given the same inputs can be shown to give the same output.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/core/querier.hpp"
#include "discovery/wire/hash.hpp"

namespace kdfuzz {

class OutputDigest {
 public:
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  void add(std::string_view text) {
    add(text.size());
    for (const char c : text) {
      byte(static_cast<std::uint8_t>(c));
    }
  }
  void add(const discovery::core::Transmit& t) {
    add(0x7401);
    add(t.interface);
    add(static_cast<std::uint64_t>(t.family));
    add(t.destination_port);
    add(t.destination ? t.destination->to_string() : std::string("group"));
    add(std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()));
  }
  void add(const discovery::core::BrowseEvent& e) {
    add(0x7402);
    add(static_cast<std::uint64_t>(e.kind));
    add(e.type);
    add(e.name);
    add(e.record);
    add(e.answers_nothing ? 1 : 0);
  }
  void add(const discovery::core::ResolveResult& r) {
    add(0x7403);
    add(r.id);
    add(r.info);
  }
  void add_wakeup(std::optional<discovery::core::TimePoint> t) {
    add(0x7404);
    add(t ? static_cast<std::uint64_t>(t->time_since_epoch().count()) : ~std::uint64_t{0});
  }
  std::uint64_t value() const { return h_; }

 private:
  void add(const std::optional<discovery::ServiceInfo>& info) {
    if (!info) {
      add(0);
      return;
    }
    add(1);
    add(info->name);
    add(info->server);
    add(info->port);
    add(info->addresses.size());
    for (const std::string& a : info->addresses) {
      add(a);
    }
    add(info->txt.size());
    for (const auto& [key, value] : info->txt) {
      add(key);
      add(value ? std::string_view(*value) : std::string_view("\xff<none>"));
    }
  }
  void byte(std::uint8_t b) { h_ = (h_ ^ b) * discovery::wire::kFnvPrime; }

  std::uint64_t h_ = discovery::wire::kFnvBasis;
};

// The one digest of this process.
inline OutputDigest& output_digest() {
  static OutputDigest digest;
  return digest;
}

}  // namespace kdfuzz
