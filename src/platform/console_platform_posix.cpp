#include <cstdlib>
#include <signal.h>
#include <thread>
#include <utility>

#include "platform/console_platform.hpp"

namespace platform {

void prepare_console() {}

void restore_console() {}

// SIGINT and SIGTERM are blocked in the reading thread, so they never end its read.
void end_of_input() {}

void on_interrupt(std::function<void(int exit_status)> handler) {
  // Blocked here, in the main thread before any other thread exists, so that every thread
  // started later inherits the mask and the signals reach only the waiting thread below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::thread([signals, handler = std::move(handler)] {
    int signal_number = 0;
    while (sigwait(&signals, &signal_number) != 0) {
    }
    handler(signal_number == SIGTERM ? 143 : 130);
  }).detach();
}

void clear_screen() {
  const int status = std::system("clear");
  static_cast<void>(status);  // a failed clear leaves the old screen above the new listing
}

}  // namespace platform
