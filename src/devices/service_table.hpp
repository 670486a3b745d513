#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "devices/service.hpp"

namespace devices {

// The device table: MAC text -> record, iterated in the order in which keys were first inserted.
// Storing under a present MAC replaces the record in its place; a new MAC, or one that was removed
// and comes back, goes to the end. Keys compare as exact bytes.
// Not locked: the listener writes it and the listing reads it on the same delivery thread.
class ServiceTable {
 public:
  struct Entry {
    std::string mac;
    Service service;
  };
  using const_iterator = std::list<Entry>::const_iterator;

  void store(const std::string& mac, Service service);
  void remove(const std::string& mac);

  const Service* find(const std::string& mac) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace devices
