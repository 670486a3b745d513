#include "console/console.hpp"

#include <string>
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
  std::string frame;
  print_services(services_, frame);
  frame += prompt;
  frame += "\n\n";

  std::lock_guard lock(mutex_);
  if (closed_) return;
  clear_();
  write_(frame);
}

void Console::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace console
