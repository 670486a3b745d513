// Runs a program in this console and tells what it left there: sets the console's output code
// page to 850 (as a Western European Command Prompt has it), runs the program given (a Windows
// path) sharing the console, and once it has ended prints "code page after exit: N" and exits
// with the program's status. Ctrl+C and Ctrl+Break are for the program: this one lets them pass.
// For tests/win/app_under_wine.py. Usage: kd_console_probe PROGRAM
#include <cstdio>
#include <string>
#include <windows.h>

namespace {

constexpr UINT kCodePageBefore = 850;

BOOL WINAPI let_pass(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kd_console_probe PROGRAM\n");
    return 2;
  }
  ::SetConsoleCtrlHandler(let_pass, TRUE);
  if (!::SetConsoleOutputCP(kCodePageBefore)) {
    std::fprintf(stderr, "kd_console_probe: cannot set code page %u\n", kCodePageBefore);
    return 2;
  }
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "kd_console_probe: cannot start the program (%lu)\n", ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  // On a line of its own, wherever the program left the cursor.
  std::printf("\ncode page after exit: %u\n", ::GetConsoleOutputCP());
  std::fflush(stdout);
  return static_cast<int>(status);
}
