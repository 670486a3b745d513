#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

// What the program changes in its console and must leave as it found it, and the interrupt that
// ends it, apart from the system's calls (console_platform_win.cpp gives Windows' own; tests give
// fakes).
//
// The output code page is saved and switched to UTF-8 at start, and put back on every way out.
// An interrupt is taken from the system's control handler and waited for on a thread of the
// program's own. At a console an interrupt also ends the read of standard input (the read
// returns nothing, as at end of input), and its control event comes on another thread, which
// may run only after the reader saw the end: so an end of input at a console waits a moment for
// an interrupt before it counts as one.
class ConsoleSession {
 public:
  struct Calls {
    std::function<unsigned()> output_code_page;  // 0: there is no console
    std::function<void(unsigned)> set_output_code_page;
    std::function<bool()> input_is_console;
  };

  explicit ConsoleSession(Calls calls);

  // Saves the output code page and switches the console to UTF-8.
  void prepare();
  // Puts back the code page prepare() found. Any thread, any number of times.
  void restore();

  // From the system's control handler, on any thread: the first interrupt is the one that counts.
  void interrupt(int exit_status);
  // Waits for the first interrupt and gives its exit status.
  int wait_for_interrupt();
  // After standard input ended: whether an interrupt ended it. One that came already, or, when
  // the input is a console, one that comes within `grace`.
  bool interrupted_at_end_of_input(std::chrono::milliseconds grace);

 private:
  Calls calls_;
  std::mutex mutex_;
  std::condition_variable interrupted_;
  unsigned saved_code_page_ = 0;         // under mutex_; 0: nothing to put back
  std::optional<int> interrupt_status_;  // under mutex_
};

}  // namespace platform
