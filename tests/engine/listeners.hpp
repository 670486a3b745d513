/*
 * Turns engine callbacks into text lines that a test can compare in order. Listeners sharing one
 * CallLog have their calls interleaved in a single sequence, told apart by label.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discovery/engine.hpp"

namespace discovery::engine::testing {

// What the listeners saw, in order, as "<listener> <kind> <instance>".
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Copies under the lock, so the caller can walk the result while other threads add.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Logs each call, then runs `then` (if any) inside the handler.
class LoggingListener : public ServiceListener {
 public:
  using Then = std::function<void(Engine&, const std::string& kind, const std::string& name)>;
  LoggingListener(std::string label, CallLog& log, Then then = {})
      : label_(std::move(label)), log_(log), then_(std::move(then)) {}

  // The service type is not logged: equal names under two types give equal lines.
  void add_service(Engine& engine, const std::string&, const std::string& name) override {
    handle(engine, "added", name);
  }
  void update_service(Engine& engine, const std::string&, const std::string& name) override {
    handle(engine, "updated", name);
  }
  void remove_service(Engine& engine, const std::string&, const std::string& name) override {
    handle(engine, "removed", name);
  }

 private:
  void handle(Engine& engine, const std::string& kind, const std::string& name) {
    // The log's lock is free again before `then_` runs, so that action may read the log.
    log_.add(label_ + " " + kind + " " + name);
    if (then_) then_(engine, kind, name);
  }

  std::string label_;
  // Not owned: the log must outlive the listener.
  CallLog& log_;
  Then then_;
};

}  // namespace discovery::engine::testing
