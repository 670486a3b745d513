/*
 * Keeps entries in insertion order, with index_ mapping each MAC to its entry's iterator, so both
 * change together.
 */
#include "devices/service_table.hpp"

#include <utility>

namespace devices {

void ServiceTable::store(const std::string& mac, Service service) {
  if (auto found = index_.find(mac); found != index_.end()) {
    // Replacing in place keeps the record's position in the listing.
    found->second->service = std::move(service);
    return;
  }
  entries_.push_back(Entry{mac, std::move(service)});
  index_.emplace(mac, std::prev(entries_.end()));
}

void ServiceTable::remove(const std::string& mac) {
  auto found = index_.find(mac);
  if (found == index_.end()) return;
  // Must come first: erasing found destroys the iterator read here.
  entries_.erase(found->second);
  index_.erase(found);
}

const Service* ServiceTable::find(const std::string& mac) const {
  auto found = index_.find(mac);
  return found == index_.end() ? nullptr : &found->second->service;
}

}  // namespace devices
