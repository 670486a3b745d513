#include "console/stdout_writer.hpp"

#ifdef _WIN32
#include <cstdio>
#include <string>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace console {

void write_stdout(std::string_view text) {
#ifdef _WIN32
  // A console gets the text as UTF-16 through WriteConsoleW, with "\r\n" line ends: the C
  // runtime's text mode would decode the UTF-8 bytes again in its own code page (Wine's does, and
  // so does the UCRT's outside the "C" locale). A pipe or a file gets the bytes as they are, and
  // the C runtime's text mode turns each "\n" into "\r\n".
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console != INVALID_HANDLE_VALUE && console != nullptr && ::GetConsoleMode(console, &mode)) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), wide.data(),
                          size);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, p, left, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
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
