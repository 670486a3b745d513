#include "devices/stored_instances.hpp"

namespace devices {

void StoredInstances::stored(const std::string& type, const std::string& name,
                             const std::string& mac) {
  removed(name);
  const auto entry = by_order_.emplace(++stores_, Stored{Instance{type, name}, mac}).first;
  order_of_.emplace(name, stores_);
  by_mac_.emplace(entry->second.mac, stores_);
}

void StoredInstances::removed(const std::string& name) {
  const auto found = order_of_.find(name);
  if (found == order_of_.end()) return;
  const auto entry = by_order_.find(found->second);
  by_mac_.erase({entry->second.mac, found->second});
  by_order_.erase(entry);
  order_of_.erase(found);
}

std::vector<StoredInstances::Instance> StoredInstances::carrying(const std::string& mac) const {
  std::vector<Instance> out;
  const auto first = by_mac_.lower_bound({mac, 0});
  auto it = by_mac_.upper_bound({mac, stores_});
  while (it != first) {  // the latest stored first
    --it;
    out.push_back(by_order_.at(it->second).instance);
  }
  return out;
}

const std::string* StoredInstances::mac_of(const std::string& name) const {
  const auto found = order_of_.find(name);
  if (found == order_of_.end()) return nullptr;
  return &by_order_.at(found->second).mac;
}

}  // namespace devices
