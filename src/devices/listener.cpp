#include "devices/listener.hpp"

#include <optional>
#include <utility>

#include "text/utf8.hpp"

namespace devices {
namespace {

// The TXT value of a key as text: nothing when the key is absent, empty text when it has no value.
std::optional<std::string> txt_text(const discovery::ServiceInfo& info, const std::string& key) {
  const auto found = info.txt.find(key);
  if (found == info.txt.end()) return std::nullopt;
  return text::decode_utf8(found->second.value_or(std::string()));
}

// The record a resolved instance stands for, or nothing when it is not one of the microphones or
// has no usable key ("mac" absent, without a value or empty) or no address.
std::optional<Service> make_service(const discovery::ServiceInfo& info,
                                    const Listener::Clock& clock) {
  if (!info.name.starts_with("kambelin")) return std::nullopt;
  std::optional<std::string> mac = txt_text(info, "mac");
  if (!mac || mac->empty()) return std::nullopt;
  if (info.addresses.empty()) return std::nullopt;

  Service service;
  service.hostname = text::decode_utf8(info.server);
  service.ip_address = text::decode_utf8(info.addresses.front());
  service.mac = std::move(*mac);
  service.con_type = txt_text(info, "con_type").value_or(" ");
  service.serial = txt_text(info, "serial").value_or(" ");
  service.time = clock();
  return service;
}

}  // namespace

Listener::Listener(ServiceTable& services, Refresh refresh, Clock clock)
    : services_(services), refresh_(std::move(refresh)), clock_(std::move(clock)) {}

template <typename Work>
void Listener::handle(discovery::Engine& engine, Work&& work) {
  const auto draw_if_last = [&] {
    if (!stale_ || engine.more_events_waiting()) return;
    refresh_();
    stale_ = false;
  };
  try {
    work();
  } catch (...) {
    draw_if_last();  // what earlier events changed is still drawn
    throw;
  }
  draw_if_last();
}

bool Listener::wants(std::string_view name) const { return name.starts_with("kambelin"); }

std::optional<Service> Listener::resolve_service(discovery::Engine& engine, const std::string& type,
                                                 const std::string& name) {
  // The resolved record is the one of this same instance, so its name is tested before resolving.
  if (!wants(name)) return std::nullopt;
  std::optional<discovery::ServiceInfo> info = engine.resolve(type, name);
  if (!info) return std::nullopt;
  return make_service(*info, clock_);
}

std::optional<Service> Listener::held_service(discovery::Engine& engine,
                                              const StoredInstances::Instance& instance) {
  std::optional<discovery::ServiceInfo> info = engine.look_up(instance.type, instance.name);
  if (!info) return std::nullopt;
  return make_service(*info, clock_);
}

void Listener::store(discovery::Engine& engine, const std::string& type, const std::string& name) {
  std::optional<Service> service = resolve_service(engine, type, name);
  if (!service) return;
  const std::string mac = service->mac;
  std::optional<std::string> left;  // the MAC it was stored under before, when another
  if (const std::string* before = stored_.mac_of(name); before != nullptr && *before != mac) {
    left = *before;
  }
  services_.store(mac, std::move(*service));
  stored_.stored(type, name, mac);
  stale_ = true;
  // The same name now carries another MAC: a microphone swapped for a spare that was given its
  // name, or a MAC corrected on the device. No removal will ever come for the MAC it left, so its
  // entry goes now, unless another microphone instance still carries it.
  if (left && !carried_by_another(engine, *left)) services_.remove(*left);
}

bool Listener::carried_by_another(discovery::Engine& engine, const std::string& mac) {
  for (const StoredInstances::Instance& other : stored_.carrying(mac)) {
    std::optional<Service> service = held_service(engine, other);
    if (service && service->mac == mac) return true;
  }
  return false;
}

void Listener::drop(discovery::Engine& engine, const std::string& type, const std::string& name) {
  stored_.removed(name);
  std::optional<discovery::ServiceInfo> info = engine.resolve(type, name);
  if (!info) return;
  stale_ = true;  // redrawn whether or not an entry was removed
  const std::string mac = txt_text(*info, "mac").value_or("no mac");
  if (services_.find(mac) == nullptr) return;
  services_.remove(mac);
  // Another microphone instance may still carry the MAC: the new name of one that renamed itself
  // (added before the old name's removal came), or the microphone beside a device's web page that
  // went. The latest stored that the engine still holds complete with it is stored again, at the
  // end. It is looked up, not resolved: one that is gone too (a device unplugged, whose services
  // all run out together) must not hold the events behind this one while it is asked for.
  for (const StoredInstances::Instance& other : stored_.carrying(mac)) {
    std::optional<Service> service = held_service(engine, other);
    if (!service || service->mac != mac) continue;
    services_.store(mac, std::move(*service));
    stored_.stored(other.type, other.name, mac);
    return;
  }
}

void Listener::update_service(discovery::Engine& engine, const std::string& type,
                              const std::string& name) {
  handle(engine, [&] { store(engine, type, name); });
}

void Listener::remove_service(discovery::Engine& engine, const std::string& type,
                              const std::string& name) {
  handle(engine, [&] { drop(engine, type, name); });
}

void Listener::add_service(discovery::Engine& engine, const std::string& type,
                           const std::string& name) {
  handle(engine, [&] { store(engine, type, name); });
}

}  // namespace devices
