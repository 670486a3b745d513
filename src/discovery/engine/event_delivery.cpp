#include "discovery/engine/event_delivery.hpp"

#include <algorithm>
#include <exception>

#include "discovery/wire/name.hpp"

namespace discovery::engine {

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
    // finished_ is false while a thread runs, so a second start does nothing. It is cleared before
    // the thread exists, so that a close arriving in between waits for run to end.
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

void EventDelivery::hand(std::vector<core::BrowseEvent> events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || busy_) return;
    handed_ = std::move(events);
    busy_ = true;
  }
  cv_.notify_all();
}

void EventDelivery::hand(core::BrowseEvent event) {
  std::vector<core::BrowseEvent> events;
  events.push_back(std::move(event));
  hand(std::move(events));
}

bool EventDelivery::more_waiting() const {
  if (std::this_thread::get_id() != thread_id_.load()) return false;
  std::lock_guard lock(mutex_);
  return more_ && !closing_;
}

ServiceListener* EventDelivery::listener_of(const std::string& type) const {
  ServiceListener* listener = nullptr;
  // No early exit: a later registration of the same type overwrites an earlier match.
  for (const auto& [t, l] : listeners_) {
    if (wire::ascii_iequals(t, type)) listener = l;
  }
  return listener;
}

std::optional<std::optional<ServiceInfo>> EventDelivery::answer(std::string_view type,
                                                                std::string_view name) const {
  if (std::this_thread::get_id() != thread_id_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (closing_ || !current_) return std::nullopt;
  if (current_->kind != core::EventKind::removed && !current_->record &&
      !current_->answers_nothing) {
    return std::nullopt;
  }
  if (!wire::ascii_iequals(current_->name, name) || !wire::ascii_iequals(current_->type, type)) {
    return std::nullopt;
  }
  answered_.fetch_add(1, std::memory_order_relaxed);
  return current_->record;
}

void EventDelivery::close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  cv_.notify_all();
  // A handler calling this is on the very thread that sets finished_, so waiting here would
  // deadlock.
  if (std::this_thread::get_id() == thread_id_.load()) return;
  cv_.wait(lock, [this] { return finished_; });
}

bool EventDelivery::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void EventDelivery::run() {
  thread_id_.store(std::this_thread::get_id());
  std::vector<core::BrowseEvent> batch;
  std::vector<ServiceListener*> targets;  // the listener of each event of the batch
  std::vector<bool> more;                 // a later event of the batch goes to the same listener
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return closing_ || !handed_.empty(); });
      if (closing_) break;
      batch = std::move(handed_);
      handed_.clear();
      targets.clear();
      for (const auto& e : batch) targets.push_back(listener_of(e.type));
    }
    // Walking back from the end: for each listener, whether its next event follows at once.
    more.assign(batch.size(), false);
    std::vector<std::pair<ServiceListener*, bool>> next;  // listener, its next event is at once
    for (std::size_t i = batch.size(); i-- > 0;) {
      auto found = std::find_if(next.begin(), next.end(),
                                [&](const auto& n) { return n.first == targets[i]; });
      more[i] = found != next.end() && found->second;
      const bool at_once = targets[i] == nullptr || batch[i].kind == core::EventKind::removed ||
                           batch[i].record || batch[i].answers_nothing ||
                           !targets[i]->wants(batch[i].name);
      if (found != next.end()) {
        found->second = at_once;
      } else {
        next.emplace_back(targets[i], at_once);
      }
    }

    bool closed = false;
    for (std::size_t i = 0; i < batch.size() && !closed; ++i) {
      ServiceListener* listener = targets[i];
      const std::string type = batch[i].type;
      const std::string name = batch[i].name;
      const core::EventKind kind = batch[i].kind;
      {
        std::lock_guard lock(mutex_);
        if (closing_) break;
        current_ = std::move(batch[i]);
        more_ = more[i];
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
      std::lock_guard lock(mutex_);
      current_.reset();
      more_ = false;
      closed = closing_;
    }
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (closing_) break;
    }
    handled_();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

}  // namespace discovery::engine
