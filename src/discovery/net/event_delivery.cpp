/*
 * Runs a thread that calls service listeners with browse events, one at a time. hand() fills a
 * one-event slot and wakes run(), which moves the event to current_, picks the listener and calls
 * it without the lock; handled_() then lets the producer give the next one. current_ stays set
 * during the call so that removal_record() can answer from it. Once closing_ is set no further
 * event is taken, and close() waits for finished_, which run() sets last.
 */
#include "discovery/net/event_delivery.hpp"

#include <exception>

#include "discovery/wire/name.hpp"

namespace discovery::net {

EventDelivery::EventDelivery(Engine& engine, std::function<void()> handled)
    : engine_(engine), handled_(std::move(handled)) {}

EventDelivery::~EventDelivery() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from inside a handler: not supported, see engine.hpp
  } else {
    thread_.join();  // closed from inside a handler: that handler has returned or is about to
  }
}

void EventDelivery::start() {
  {
    std::lock_guard lock(mutex_);
    // A second start() returns here. Assigning over a thread_ that is still joinable would
    // terminate the program.
    if (closing_ || !finished_) return;
    finished_ = false;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    finished_ = true;  // so that close does not wait for a thread that never ran
    throw;
  }
}

bool EventDelivery::add_listener(std::string type, ServiceListener& listener) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  listeners_.emplace_back(std::move(type), &listener);
  return true;
}

bool EventDelivery::ready() const {
  std::lock_guard lock(mutex_);
  return !closing_ && !busy_;
}

void EventDelivery::hand(core::BrowseEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closing_ || busy_) return;
    handed_ = std::move(event);
    busy_ = true;
  }
  cv_.notify_all();
}

std::optional<std::optional<ServiceInfo>> EventDelivery::removal_record(
    std::string_view type, std::string_view name) const {
  if (std::this_thread::get_id() != thread_id_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (closing_ || !current_ || current_->kind != core::EventKind::removed) return std::nullopt;
  if (!wire::ascii_iequals(current_->name, name) || !wire::ascii_iequals(current_->type, type)) {
    return std::nullopt;
  }
  // The outer optional says that the removal applies and the inner one is the record, so a removal
  // without a known record still gives a filled outer value.
  return current_->last_known;
}

void EventDelivery::close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  cv_.notify_all();
  // Until run() stores its id, thread_id_ holds the default value, which matches no running
  // thread.
  if (std::this_thread::get_id() == thread_id_.load()) return;
  cv_.wait(lock, [this] { return finished_; });
}

bool EventDelivery::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void EventDelivery::run() {
  thread_id_.store(std::this_thread::get_id());
  for (;;) {
    ServiceListener* listener = nullptr;
    std::string type;
    std::string name;
    core::EventKind kind{};
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return closing_ || handed_.has_value(); });
      if (closing_) break;
      current_ = std::move(handed_);
      handed_.reset();
      for (const auto& [t, l] : listeners_) {
        if (wire::ascii_iequals(t, current_->type)) listener = l;
      }
      type = current_->type;
      name = current_->name;
      kind = current_->kind;
    }
    if (listener != nullptr) {
      try {
        switch (kind) {
          case core::EventKind::added:
            listener->add_service(engine_, type, name);
            break;
          case core::EventKind::updated:
            listener->update_service(engine_, type, name);
            break;
          case core::EventKind::removed:
            listener->remove_service(engine_, type, name);
            break;
        }
      } catch (const std::exception&) {
        // A failing handler does not stop delivery of later events.
      }
    }
    {
      std::lock_guard lock(mutex_);
      current_.reset();
      busy_ = false;
      if (closing_) break;
    }
    // Called after busy_ is cleared and the lock released, so a ready() made from it can take the
    // mutex and sees the slot free.
    handled_();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

}  // namespace discovery::net
