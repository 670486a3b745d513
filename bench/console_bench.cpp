// Cost of one redraw: the listing of 1, 100 and 1000 microphones built and written to the null
// device or to a drained pipe, the clear command left out; and the clear command on its own.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <array>
#include <thread>
#include <unistd.h>
#endif

#include <benchmark/benchmark.h>

#include "console/console.hpp"
#include "devices/service_table.hpp"

namespace {

#ifdef _WIN32
// Both redraw benchmarks fill a table once, give it to a Console with a callback that writes the
// text and one that does nothing, and then time only refresh(). One sink is a stdio stream whose
// callback also counts the bytes; the other is a raw pipe emptied by a second thread, left out on
// Windows. The command strings discard their own output, so a run does not wipe the terminal it
// reports to.
constexpr const char* null_device = "NUL";
constexpr const char* clear_command = "cls > NUL";
#else
constexpr const char* null_device = "/dev/null";
constexpr const char* clear_command = "clear > /dev/null 2>&1";
#endif

devices::ServiceTable table_of(int count) {
  devices::ServiceTable table;
  for (int i = 0; i < count; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "00:1b:66:00:%02x:%02x", (i >> 8) & 0xFF, i & 0xFF);
    table.store(mac, devices::Service{
                         "kambelin-" + std::to_string(i) + ".local.",
                         "169.254." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                         mac, i % 3 == 0 ? " " : "ethernet", "KB-100-" + std::to_string(100000 + i),
                         "09h:05mins:07sec"});
  }
  return table;
}

void BM_Refresh(benchmark::State& state) {
  const devices::ServiceTable table = table_of(static_cast<int>(state.range(0)));
  std::FILE* sink = std::fopen(null_device, "wb");
  if (sink == nullptr) {
    state.SkipWithError("cannot open the null device");
    return;
  }
  std::size_t bytes = 0;
  console::Console console(
      table,
      [&](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), sink);
        // Without the flush, small frames would gather in the stdio buffer and the cost of writing
        // them would fall on a later refresh.
        std::fflush(sink);
        bytes += text.size();
      },
      [] {});
  for (auto _ : state) console.refresh();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The byte count runs over all iterations, so dividing gives the size of one frame.
  state.counters["frame_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  std::fclose(sink);
}
BENCHMARK(BM_Refresh)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

#ifndef _WIN32
// The same with the frame written to a pipe that another thread drains, as to a terminal.
void BM_RefreshToPipe(benchmark::State& state) {
  const devices::ServiceTable table = table_of(static_cast<int>(state.range(0)));
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("cannot make a pipe");
    return;
  }
  // A pipe holds a limited amount; with no reader, the write inside refresh() would block for good
  // once it was full.
  std::thread drain([fd = fds[0]] {
    std::array<char, 1 << 16> buffer;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  console::Console console(
      table,
      [fd = fds[1]](std::string_view text) {
        // write() may take only part of the text, so the loop continues with the remainder; an
        // error abandons the rest of that text.
        while (!text.empty()) {
          const ssize_t written = ::write(fd, text.data(), text.size());
          if (written <= 0) return;
          text.remove_prefix(static_cast<std::size_t>(written));
        }
      },
      [] {});
  for (auto _ : state) console.refresh();
  ::close(fds[1]);
  // The write end must be closed before the join: only then does read() return 0 and let the
  // thread finish. The read end stays open until the thread has stopped using it.
  drain.join();
  ::close(fds[0]);
}
BENCHMARK(BM_RefreshToPipe)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
#endif

void BM_ClearCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system(clear_command));
}
BENCHMARK(BM_ClearCommand)->Unit(benchmark::kMillisecond);

}  // namespace
