#include "devices/stored_instances.hpp"

namespace devices {

void StoredInstances::stored(const std::string& type, const std::string& name,
                             const std::string& mac) {
  removed(name);
  by_order_.emplace(++stores_, Stored{Instance{type, name}, mac});
  order_of_.emplace(name, stores_);
}

void StoredInstances::removed(const std::string& name) {
  const auto found = order_of_.find(name);
  if (found == order_of_.end()) return;
  by_order_.erase(found->second);
  order_of_.erase(found);
}

std::vector<StoredInstances::Instance> StoredInstances::carrying(const std::string& mac) const {
  std::vector<Instance> out;
  for (auto it = by_order_.rbegin(); it != by_order_.rend(); ++it) {
    if (it->second.mac == mac) out.push_back(it->second.instance);
  }
  return out;
}

const std::string* StoredInstances::mac_of(const std::string& name) const {
  const auto found = order_of_.find(name);
  if (found == order_of_.end()) return nullptr;
  return &by_order_.at(found->second).mac;
}

}  // namespace devices
