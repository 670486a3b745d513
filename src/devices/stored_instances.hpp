#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace devices {

// The microphone instances whose record the listener stored and whose removal has not come yet,
// each with the MAC of the record it stored last. When a removal drops a MAC, or an instance is
// stored under another MAC than before, these are the instances that may still carry the MAC it
// left (a renamed microphone whose new name came before the old one's removal, or the microphone
// service beside a device's web page that went).
// Bounded as the engine's instances are: one entry per instance added and not yet removed.
class StoredInstances {
 public:
  struct Instance {
    std::string type;
    std::string name;
  };

  // A record of this instance was stored under `mac`.
  void stored(const std::string& type, const std::string& name, const std::string& mac);
  // The instance was removed.
  void removed(const std::string& name);
  // The instances whose last stored record had this MAC, the latest stored first.
  std::vector<Instance> carrying(const std::string& mac) const;
  // The MAC this instance's record was last stored under, or null when it is not stored.
  const std::string* mac_of(const std::string& name) const;

 private:
  struct Stored {
    Instance instance;
    std::string mac;
  };
  std::map<std::uint64_t, Stored> by_order_;  // by the count of stores when it was stored
  std::unordered_map<std::string, std::uint64_t> order_of_;  // name -> its key in by_order_
  // (MAC, key in by_order_) of each, the MAC that entry's own: a removal looks only at those
  // stored with its MAC.
  std::set<std::pair<std::string_view, std::uint64_t>> by_mac_;
  std::uint64_t stores_ = 0;
};

}  // namespace devices
