#pragma once

#include <functional>
#include <string>

#include "devices/service.hpp"
#include "devices/service_table.hpp"
#include "discovery/engine.hpp"

namespace devices {

// Turns browse events into entries of the device table, one per MAC, and asks for a redraw after
// each change. Keeps no state of its own: it writes the table it was given and calls `refresh`.
// The engine calls it on one delivery thread, one event at a time, from resolution to redraw.
class Listener : public discovery::ServiceListener {
 public:
  using Refresh = std::function<void()>;
  using Clock = std::function<std::string()>;  // the current local time stamp

  Listener(ServiceTable& services, Refresh refresh, Clock clock);

  void update_service(discovery::Engine& engine, const std::string& type,
                      const std::string& name) override;
  void remove_service(discovery::Engine& engine, const std::string& type,
                      const std::string& name) override;
  void add_service(discovery::Engine& engine, const std::string& type,
                   const std::string& name) override;

 private:
  ServiceTable& services_;
  Refresh refresh_;
  Clock clock_;
};

}  // namespace devices
