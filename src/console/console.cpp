#include "console/console.hpp"

#include <utility>

#include "console/listing.hpp"

namespace console {

Console::Console(const devices::ServiceTable& services, Write write, Clear clear)
    : services_(services), write_(std::move(write)), clear_(std::move(clear)) {}

void Console::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  write_(text);
}

void Console::refresh() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The frame's buffer is kept from one redraw to the next: a listing of many microphones would
  // otherwise cost a fresh large allocation, and its page faults, on every redraw.
  frame_.clear();
  print_services(services_, frame_);
  frame_ += prompt;
  frame_ += "\n\n";
  clear_();
  write_(frame_);
}

void Console::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace console
