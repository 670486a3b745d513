#pragma once

#include <functional>

namespace platform {

// Prepares the console for the program's output (on Windows: UTF-8 output code page).
void prepare_console();
// Leaves the console as prepare_console found it (on Windows: the output code page it had). Every
// way out calls it: the end of main and the interrupt handler.
void restore_console();

// Calls `handler` once, on a thread of its own (never inside a signal handler), when the user
// interrupts the program: Ctrl+C / SIGINT gives 130, SIGTERM 143; on Windows Ctrl+C and
// Ctrl+Break give 130, closing the console window 143. The handler decides what to do (it closes
// discovery and exits with that status). Installed once, at start-up.
void on_interrupt(std::function<void(int exit_status)> handler);

// Called when standard input ended. On Windows a Ctrl+C or Ctrl+Break at the console also ends
// the console's read, and its control event may come only after: when an interrupt comes with
// the end of input (within a moment, at a console), this does not return, and the interrupt's
// handler ends the program with its status. Otherwise, and elsewhere, it returns.
void end_of_input();

// Runs the system's clear-screen command through the command shell: "cls" on Windows, "clear"
// elsewhere. Its exit status and output are not examined.
void clear_screen();

}  // namespace platform
