// The console as the program found it, and the interrupt that ends the program.
#include "platform/console_session.hpp"

#include <utility>

namespace platform {
namespace {

constexpr unsigned kUtf8CodePage = 65001;  // CP_UTF8

}  // namespace

ConsoleSession::ConsoleSession(Calls calls) : calls_(std::move(calls)) {}

void ConsoleSession::prepare() {
  const unsigned found = calls_.output_code_page();
  if (found == 0) return;  // no console: output goes to a pipe or a file as it is
  {
    std::lock_guard lock(mutex_);
    saved_code_page_ = found;
  }
  if (found != kUtf8CodePage) calls_.set_output_code_page(kUtf8CodePage);
}

void ConsoleSession::restore() {
  std::lock_guard lock(mutex_);  // held, so that two ways out never interleave their calls
  if (saved_code_page_ == 0) return;
  if (calls_.output_code_page() != saved_code_page_) calls_.set_output_code_page(saved_code_page_);
}

void ConsoleSession::interrupt(int exit_status) {
  {
    std::lock_guard lock(mutex_);
    if (interrupt_status_) return;
    interrupt_status_ = exit_status;
  }
  interrupted_.notify_all();
}

int ConsoleSession::wait_for_interrupt() {
  std::unique_lock lock(mutex_);
  interrupted_.wait(lock, [this] { return interrupt_status_.has_value(); });
  return *interrupt_status_;
}

bool ConsoleSession::interrupted_at_end_of_input(std::chrono::milliseconds grace) {
  const bool console = calls_.input_is_console();
  std::unique_lock lock(mutex_);
  if (!console) return interrupt_status_.has_value();
  return interrupted_.wait_for(lock, grace, [this] { return interrupt_status_.has_value(); });
}

}  // namespace platform
