#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devices/service.hpp"
#include "devices/service_table.hpp"
#include "devices/stored_instances.hpp"
#include "discovery/engine.hpp"

namespace devices {

// Turns browse events into entries of the device table, one per MAC, and asks for a redraw after
// each change. It writes the table it was given and calls `refresh`; the engine calls it on one
// delivery thread, one event at a time, so the table and the redraw need no lock.
//
// Only instances whose name begins with "kambelin" are resolved on add and update (wants(): the
// engine asks about no other): other makers' services cost no resolve, no question on the
// network, no table change and no redraw. When the engine already has the next
// event for this listener waiting, and it will not wait for the network
// (Engine::more_events_waiting), a change is left to be drawn with it; for that it keeps whether
// the screen is behind the table. Every handler ends by drawing when it is and its next
// event may wait or none follows, so a change is never held behind another device's resolve and
// the screen always ends on the current table, also when the last event of a burst changes
// nothing.
//
// A removal drops the entry of the MAC its record carries, whatever its name. When another
// microphone instance that was stored and has not been removed is still held by the engine with
// that MAC (a microphone that renamed itself, whose new name came before the old one's removal;
// the microphone service of a device whose web page went), it is stored again, at the end with a
// new time, as a microphone that left and came back. What the engine holds of it is looked up
// (Engine::look_up), not resolved, so a removal never waits for the network. The listener
// remembers which instance it stored under which MAC (StoredInstances) rather than asking the
// engine: only instances it stored can carry a listed MAC, and the engine knows nothing of MACs.
//
// An instance stored under another MAC than the one it was last stored under (a microphone swapped
// for a spare given its name, a MAC corrected on the device) leaves its old MAC: that entry is
// removed unless another microphone instance stored under it is still held with it, looked up the
// same way. No removal comes for that MAC, so without this its line would stay for good. The new
// record goes where storing puts it, and the whole change is one redraw.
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
  // The microphones: names that begin with "kambelin". Only they are resolved on add and update.
  bool wants(std::string_view name) const override;

 private:
  // Runs one event's work, then redraws if the table changed and no event for us follows.
  template <typename Work>
  void handle(discovery::Engine& engine, Work&& work);
  // The microphone a wanted instance resolves to, or nothing.
  std::optional<Service> resolve_service(discovery::Engine& engine, const std::string& type,
                                         const std::string& name);
  // The microphone a stored instance is now, as the engine holds it, without waiting.
  std::optional<Service> held_service(discovery::Engine& engine,
                                      const StoredInstances::Instance& instance);
  void store(discovery::Engine& engine, const std::string& type, const std::string& name);
  // Whether a stored microphone instance that the engine still holds carries this MAC, as looked
  // up without waiting.
  bool carried_by_another(discovery::Engine& engine, const std::string& mac);
  void drop(discovery::Engine& engine, const std::string& type, const std::string& name);

  ServiceTable& services_;
  StoredInstances stored_;
  Refresh refresh_;
  Clock clock_;
  bool stale_ = false;  // the table changed (or a removal asked for a redraw) since the last one
};

}  // namespace devices
