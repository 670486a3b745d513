// The console as the program found it and the interrupt that ends it, against a fake console.
#include "platform/console_session.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::ConsoleSession;

constexpr unsigned kUtf8 = 65001;

// One console, as the program and the cmd.exe that started it share it.
struct FakeConsole {
  std::atomic<unsigned> code_page{850};  // 0: no console
  std::atomic<int> sets{0};
  bool input_is_console = true;

  ConsoleSession::Calls calls() {
    return {[this] { return code_page.load(); },
            [this](unsigned cp) {
              if (code_page.load() == 0) return;  // the call fails without a console
              code_page = cp;
              ++sets;
            },
            [this] { return input_is_console; }};
  }
};

TEST(ConsoleSession, PutsBackTheCodePageItFound) {
  struct Case {
    const char* what;
    unsigned found;
    unsigned while_running;
  };
  const Case cases[] = {
      {"Western European console", 850, kUtf8},
      {"US console", 437, kUtf8},
      {"already UTF-8", kUtf8, kUtf8},
      {"no console (output to a pipe)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole console;
    console.code_page = c.found;
    ConsoleSession session(console.calls());
    session.prepare();
    EXPECT_EQ(console.code_page, c.while_running);
    session.restore();
    EXPECT_EQ(console.code_page, c.found);
    session.restore();  // the handler and the end of main may both get there
    EXPECT_EQ(console.code_page, c.found);
  }
}

// The program's two ways out running at once (Enter pressed as Ctrl+C comes): the console ends
// as it was found whichever comes last.
TEST(ConsoleSession, TwoWaysOutAtOnceLeaveTheCodePageItFound) {
  for (int run = 0; run < 20; ++run) {
    FakeConsole console;
    ConsoleSession session(console.calls());
    session.prepare();
    std::thread handler([&] {
      session.interrupt(130);
      session.restore();
    });
    session.restore();
    handler.join();
    EXPECT_EQ(console.code_page, 850u) << "run " << run;
  }
}

// At a console, Ctrl+C (or Ctrl+Break, or closing the window) ends the read of standard input
// and its control event comes on another thread, here up to 19 ms after the reader saw the end:
// the end of input is the interrupt's, every time, and the handler's wait gives its status.
TEST(ConsoleSession, AnInterruptThatEndedTheConsoleReadCountsEveryTime) {
  struct Event {
    const char* what;
    int status;
  };
  const Event events[] = {{"Ctrl+C", 130}, {"Ctrl+Break", 130}, {"closing the window", 143}};
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    int interrupted = 0;
    for (int run = 0; run < 20; ++run) {
      FakeConsole console;
      ConsoleSession session(console.calls());
      session.prepare();
      int status = -1;
      std::thread waiting([&] { status = session.wait_for_interrupt(); });
      std::thread control([&, run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(run));
        session.interrupt(e.status);
      });
      // The grace is far longer than any delay here, and is waited out only without an event.
      if (session.interrupted_at_end_of_input(10s)) ++interrupted;
      control.join();
      waiting.join();
      EXPECT_EQ(status, e.status) << "run " << run;
    }
    EXPECT_EQ(interrupted, 20);
  }
}

TEST(ConsoleSession, AnEndOfInputWithoutAnInterruptIsOne) {
  FakeConsole console;
  ConsoleSession session(console.calls());
  EXPECT_FALSE(session.interrupted_at_end_of_input(10ms));  // at the console, after the grace
  console.input_is_console = false;
  EXPECT_FALSE(session.interrupted_at_end_of_input(1h));  // a pipe or a file: at once
  session.interrupt(130);
  EXPECT_TRUE(session.interrupted_at_end_of_input(1h));  // one that came first still counts
}

// Only the first interrupt counts: closing the window after Ctrl+C does not change the status.
TEST(ConsoleSession, TheFirstInterruptCounts) {
  FakeConsole console;
  ConsoleSession session(console.calls());
  session.interrupt(130);
  session.interrupt(143);
  EXPECT_EQ(session.wait_for_interrupt(), 130);
}

}  // namespace
