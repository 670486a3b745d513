// The console's platform side on Windows: UTF-8 output, console control events, "cls".

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <windows.h>

#include "platform/console_platform.hpp"

namespace platform {
namespace {

// Set once by the first control event; the waiting thread reads it after the event is signalled.
// Plain handles and atomics, so nothing here is destroyed while that thread still waits at exit.
std::atomic<bool> g_fired{false};
std::atomic<int> g_status{0};
HANDLE g_event = nullptr;

// Runs on a thread the system makes for each event; the handler runs on our own thread instead,
// so that it is the same thread whatever the event.
BOOL WINAPI on_control_event(DWORD type) {
  int status = 0;
  bool ends_process = false;  // the system terminates the process when we return
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      status = 130;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      status = 143;
      ends_process = true;
      break;
    default:
      return FALSE;
  }
  if (!g_fired.exchange(true)) {
    g_status.store(status);
    ::SetEvent(g_event);
  }
  if (ends_process) {
    // Returning would end the process at once; the handler exits it once discovery is closed
    // (the system allows a few seconds for that).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void prepare_console() { ::SetConsoleOutputCP(CP_UTF8); }

void on_interrupt(std::function<void(int exit_status)> handler) {
  g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr) return;
  std::thread([handler = std::move(handler)] {
    ::WaitForSingleObject(g_event, INFINITE);
    handler(g_status.load());
  }).detach();
  ::SetConsoleCtrlHandler(on_control_event, TRUE);
}

void clear_screen() {
  const int status = std::system("cls");
  static_cast<void>(status);  // a failed clear leaves the old screen above the new listing
}

}  // namespace platform
