#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/engine.hpp"

namespace kd::nettest {

// A listener that behaves like the program's: it resolves on every event and records what it
// got, for the test thread to inspect.
class RecordingListener : public discovery::ServiceListener {
 public:
  enum class Kind { added, updated, removed };
  struct Seen {
    Kind kind;
    std::string name;
    std::optional<discovery::ServiceInfo> info;
    std::chrono::steady_clock::time_point at;
  };

  void add_service(discovery::Engine& engine, const std::string& type,
                   const std::string& name) override {
    record(Kind::added, engine, type, name);
  }
  void update_service(discovery::Engine& engine, const std::string& type,
                      const std::string& name) override {
    record(Kind::updated, engine, type, name);
  }
  void remove_service(discovery::Engine& engine, const std::string& type,
                      const std::string& name) override {
    record(Kind::removed, engine, type, name);
  }

  std::vector<Seen> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events of this kind whose instance name starts with `prefix`.
  int count(Kind kind, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) {
      if (e.kind == kind && e.name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // The last event of this kind for the instance whose name starts with `prefix`.
  std::optional<Seen> last(Kind kind, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == kind && it->name.rfind(prefix, 0) == 0) return *it;
    }
    return std::nullopt;
  }

  // Every event so far, one a line: milliseconds since `since`, the kind, the instance and the
  // TXT it resolved to; for failure messages.
  std::string describe(std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    for (const auto& e : events_) {
      static const char* const kinds[] = {"added", "updated", "removed"};
      out << "  +" << std::chrono::duration_cast<std::chrono::milliseconds>(e.at - since).count()
          << " ms " << kinds[static_cast<int>(e.kind)] << " " << e.name;
      if (!e.info) {
        out << " (no record)";
      } else {
        for (const auto& [key, value] : e.info->txt) out << " " << key << "=" << value.value_or("");
        out << " @";
        for (const auto& address : e.info->addresses) out << " " << address;
      }
      out << "\n";
    }
    return out.str();
  }

 private:
  void record(Kind kind, discovery::Engine& engine, const std::string& type,
              const std::string& name) {
    auto info = engine.resolve(type, name);
    std::lock_guard lock(mutex_);
    events_.push_back({kind, name, std::move(info), std::chrono::steady_clock::now()});
  }

  mutable std::mutex mutex_;
  std::vector<Seen> events_;
};

}  // namespace kd::nettest
