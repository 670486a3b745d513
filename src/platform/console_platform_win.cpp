// The console's platform side on Windows: UTF-8 output, console control events, "cls".

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <windows.h>

#include "platform/console_platform.hpp"
#include "platform/console_session.hpp"

namespace platform {
namespace {

// How long an end of input at the console waits for the control event of the Ctrl+C that may
// have ended the read. The event's thread is started by the console as it ends the read, so it
// is usually there within a millisecond; this leaves room for a loaded machine.
constexpr std::chrono::milliseconds kInterruptAfterEndOfInput{1000};

// Made once and never destroyed: the waiting thread still uses it while the process exits.
ConsoleSession& session() {
  static ConsoleSession* const s = new ConsoleSession({
      [] { return static_cast<unsigned>(::GetConsoleOutputCP()); },
      [](unsigned code_page) { ::SetConsoleOutputCP(code_page); },
      [] {
        DWORD mode = 0;
        return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
      },
  });
  return *s;
}

// Runs on a thread the system makes for each event; the handler runs on our own thread instead,
// so that it is the same thread whatever the event.
BOOL WINAPI on_control_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      session().interrupt(130);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      session().interrupt(143);
      // Returning would end the process at once; the handler exits it once discovery is closed
      // and the console restored (the system allows a few seconds for that).
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepare_console() { session().prepare(); }

void restore_console() { session().restore(); }

void on_interrupt(std::function<void(int exit_status)> handler) {
  ConsoleSession& s = session();
  std::thread([&s, handler = std::move(handler)] { handler(s.wait_for_interrupt()); }).detach();
  ::SetConsoleCtrlHandler(on_control_event, TRUE);
}

void end_of_input() {
  if (!session().interrupted_at_end_of_input(kInterruptAfterEndOfInput)) return;
  ::Sleep(INFINITE);  // the interrupt's handler ends the process
}

void clear_screen() {
  const int status = std::system("cls");
  static_cast<void>(status);  // a failed clear leaves the old screen above the new listing
}

}  // namespace platform
