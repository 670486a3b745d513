#include "console/stdout_writer.hpp"

#ifdef _WIN32
#include <cstdio>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace console {

void write_stdout(std::string_view text) {
#ifdef _WIN32
  // The C runtime turns each "\n" into "\r\n" for the console.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
#else
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the terminal is gone; nothing to show it on
    text.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
}

}  // namespace console
