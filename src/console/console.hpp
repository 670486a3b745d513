#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/service_table.hpp"

namespace console {

// Shown below the banner at start and below the listing after every redraw.
inline constexpr std::string_view prompt = "Scanning... Press enter to close... ";

// The one writer to the terminal. Every write, from the main thread (banner, first prompt) or the
// delivery thread (redraws), goes through one lock, so output never interleaves; after close()
// nothing more is drawn.
class Console {
 public:
  using Write = std::function<void(std::string_view)>;  // writes in one piece and flushes
  using Clear = std::function<void()>;                  // runs the clear-screen command

  Console(const devices::ServiceTable& services, Write write, Clear clear);

  // Writes text as it stands, unless the console is closed.
  void write(std::string_view text);

  // Clears the screen, then writes the listing and the prompt followed by a blank line, in one
  // piece. Reads the table: call it on the thread that writes the table.
  void refresh();

  // Ends drawing. Waits for a write or redraw in progress.
  void close();

 private:
  const devices::ServiceTable& services_;
  Write write_;
  Clear clear_;
  std::mutex mutex_;
  bool closed_ = false;
  std::string frame_;
};

}  // namespace console
