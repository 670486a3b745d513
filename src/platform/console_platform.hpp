#pragma once

#include <functional>

namespace platform {

// Prepares the console for the program's output (on Windows: UTF-8 output code page).
void prepare_console();

// Calls `handler` once, on a thread of its own (never inside a signal handler), when the user
// interrupts the program: Ctrl+C / SIGINT gives 130, SIGTERM 143; on Windows Ctrl+C and
// Ctrl+Break give 130, closing the console window 143. The handler decides what to do (it closes
// discovery and exits with that status). Installed once, at start-up.
void on_interrupt(std::function<void(int exit_status)> handler);

// Runs the system's clear-screen command through the command shell: "cls" on Windows, "clear"
// elsewhere. Its exit status and output are not examined.
void clear_screen();

}  // namespace platform
