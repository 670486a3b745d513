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

void Listener::store(discovery::Engine& engine, const std::string& type, const std::string& name) {
  // The resolved record is the one of this same instance, so its name is tested before resolving.
  if (!wants(name)) return;
  std::optional<discovery::ServiceInfo> info = engine.resolve(type, name);
  if (!info) return;
  std::optional<Service> service = make_service(*info, clock_);
  if (!service) return;
  const std::string mac = service->mac;
  services_.store(mac, std::move(*service));
  stale_ = true;
}

void Listener::drop(discovery::Engine& engine, const std::string& type, const std::string& name) {
  std::optional<discovery::ServiceInfo> info = engine.resolve(type, name);
  if (!info) return;
  services_.remove(txt_text(*info, "mac").value_or("no mac"));
  stale_ = true;  // redrawn whether or not an entry was removed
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
