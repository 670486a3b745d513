// kambelin-detect: lists the Kambelin microphones on the local network until Enter is pressed.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "console/console.hpp"
#include "console/stdout_writer.hpp"
#include "devices/listener.hpp"
#include "devices/service_table.hpp"
#include "devices/time_stamp.hpp"
#include "discovery/engine.hpp"
#include "platform/console_platform.hpp"

namespace {

// What has to be closed on the way out, whether a line or an interrupt ends the program. Static,
// so that an interrupt arriving while main returns still finds it intact.
struct Running {
  std::mutex mutex;
  console::Console* console = nullptr;
  discovery::MdnsEngine* engine = nullptr;
};
Running running;

// Ends drawing, then discovery; the engine's close waits for a handler still running. Only the
// first call does anything. The caller holds running.mutex.
void close_locked() {
  if (running.console != nullptr) running.console->close();
  if (running.engine != nullptr) running.engine->close();
  running.console = nullptr;
  running.engine = nullptr;
}

void close_all() {
  std::lock_guard lock(running.mutex);
  close_locked();
}

}  // namespace

int main() {
  platform::prepare_console();
  // Before any other thread starts: on POSIX this blocks the signals that every later thread
  // inherits.
  // The handler ends the process still holding the lock, so main cannot go on past it.
  platform::on_interrupt([](int exit_status) {
    running.mutex.lock();
    close_locked();
    platform::restore_console();
    std::_Exit(exit_status);
  });

  devices::ServiceTable services;
  console::Console console(services, console::write_stdout, platform::clear_screen);
  {
    std::lock_guard lock(running.mutex);
    running.console = &console;
  }

  std::unique_ptr<discovery::MdnsEngine> engine;
  try {
    engine = discovery::MdnsEngine::create();
  } catch (const std::exception& error) {
    close_all();
    std::cerr << "kambelin-detect: cannot start discovery: " << error.what() << std::endl;
    platform::restore_console();
    return 1;
  }

  devices::Listener listener(
      services, [&console] { console.refresh(); }, devices::local_time_stamp);
  {
    std::lock_guard lock(running.mutex);
    running.engine = engine.get();
    engine->browse("_http._tcp.local.", listener);
  }

  console.write("Detecting Kambelin microphones version:" KD_VERSION "\n");
  console.write(std::string(console::prompt) + "\n");

  std::string line;
  // End of input ends the program as a line does, unless an interrupt ended the read.
  if (!std::getline(std::cin, line)) platform::end_of_input();

  close_all();
  platform::restore_console();
  return 0;
}
