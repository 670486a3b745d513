// One discovery run for the benchmark script: starts the engine, browses, and resolves every
// instance as the program does; prints when all expected instances were resolved, the CPU time,
// the peak RSS and how many resolves needed their own round trip. Run inside a test namespace.
//
// Usage: bench_discovery_run EXPECTED [TIMEOUT_SECONDS]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "discovery/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how long a live engine takes to find and resolve a given number of instances. The
// engine reports each instance to the listener, which resolves it inside the callback and records
// when each name first succeeded. Meanwhile main polls the listener's count until it reaches the
// target or the deadline passes, then closes the engine and prints one line of key=value results.
// The exit status is 0 when the target was reached, 1 when it was not and 2 for a missing
// argument.
class TimingListener : public discovery::ServiceListener {
 public:
  void add_service(discovery::Engine& engine, const std::string& type,
                   const std::string& name) override {
    // Resolved before the mutex is taken, so a slow resolve does not hold up others that need the
    // lock.
    if (engine.resolve(type, name)) {
      std::lock_guard lock(mutex_);
      // Only the first success of a name adds a time, so times_ has one entry per name. Reading
      // the clock under the lock keeps the entries in ascending order, which at_fraction relies
      // on.
      if (resolved_.insert(name).second) times_.push_back(Clock::now());
      resolved_count_ = resolved_.size();
    } else {
      ++failed_;
    }
  }
  void update_service(discovery::Engine&, const std::string&, const std::string&) override {}
  void remove_service(discovery::Engine&, const std::string&, const std::string&) override {}

  std::size_t resolved() const { return resolved_count_; }
  // When the given fraction of `expected` was resolved, in ms after `start`; -1 if never.
  double at_fraction(double fraction, std::size_t expected, Clock::time_point start) {
    std::lock_guard lock(mutex_);
    // With 200 expected, 0.9 gives n = 180 and picks times_[179], the 180th success. The product
    // is truncated, so half of 1 becomes 0 and yields -1.
    const std::size_t n = static_cast<std::size_t>(fraction * static_cast<double>(expected));
    if (n == 0 || n > times_.size()) return -1;
    return std::chrono::duration<double, std::milli>(times_[n - 1] - start).count();
  }
  int failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::set<std::string> resolved_;
  std::vector<Clock::time_point> times_;
  // A copy of the set's size that main can poll without the mutex.
  std::atomic<std::size_t> resolved_count_{0};
  std::atomic<int> failed_{0};
};

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // User plus system time of the whole process, all threads included: 1 s and 250000 us make 1250
  // ms.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EXPECTED [TIMEOUT_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::size_t expected = static_cast<std::size_t>(std::atol(argv[1]));
  const int timeout_s = argc > 2 ? std::atoi(argv[2]) : 20;

  auto engine = discovery::MdnsEngine::create();
  TimingListener listener;
  // Taken after the engine is created, so its setup is not in the measured times.
  const auto start = Clock::now();
  engine->browse("_http._tcp.local.", listener);
  const auto deadline = start + std::chrono::seconds(timeout_s);
  while (listener.resolved() < expected && Clock::now() < deadline) {
    // The 1 ms sleep limits the precision of all_ms; the percentiles use the times recorded in the
    // callback instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Elapsed time and statistics are taken before close(), so shutting down adds to neither.
  const auto elapsed = Clock::now() - start;
  const auto stats = engine->stats();
  // Closed explicitly while the listener still exists: locals are destroyed in reverse order, so
  // the listener would otherwise go before the engine.
  engine->close();
  std::printf(
      "resolved=%zu expected=%zu all_ms=%.1f cpu_ms=%.1f rss_kb=%ld waited=%llu immediate=%llu "
      "failed=%d received=%llu sent=%llu p50_ms=%.1f p90_ms=%.1f\n",
      listener.resolved(), expected, std::chrono::duration<double, std::milli>(elapsed).count(),
      cpu_ms(), peak_rss_kb(), static_cast<unsigned long long>(stats.resolves_waited),
      static_cast<unsigned long long>(stats.resolves_immediate), listener.failed(),
      static_cast<unsigned long long>(stats.packets_received),
      static_cast<unsigned long long>(stats.packets_sent),
      listener.at_fraction(0.5, expected, start), listener.at_fraction(0.9, expected, start));
  return listener.resolved() >= expected ? 0 : 1;
}
