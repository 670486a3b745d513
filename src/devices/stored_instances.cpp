#include "devices/stored_instances.hpp"

namespace devices {

void StoredInstances::stored(const std::string& type, const std::string& name,
                             const std::string& mac) {
  removed(name);
  by_order_.emplace(++stores_, Stored{Instance{type, name}, mac});
  order_of_.emplace(name, stores_);
  by_mac_[mac].insert(stores_);
}

void StoredInstances::removed(const std::string& name) {
  const auto found = order_of_.find(name);
  if (found == order_of_.end()) return;
  const auto entry = by_order_.find(found->second);
  const auto same_mac = by_mac_.find(entry->second.mac);
  same_mac->second.erase(found->second);
  if (same_mac->second.empty()) by_mac_.erase(same_mac);
  by_order_.erase(entry);
  order_of_.erase(found);
}

std::vector<StoredInstances::Instance> StoredInstances::carrying(const std::string& mac) const {
  std::vector<Instance> out;
  const auto same_mac = by_mac_.find(mac);
  if (same_mac == by_mac_.end()) return out;
  for (auto it = same_mac->second.rbegin(); it != same_mac->second.rend(); ++it) {
    out.push_back(by_order_.at(*it).instance);
  }
  return out;
}

}  // namespace devices
