#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>

namespace discovery::engine::testing {

// Every wait in these tests ends when the awaited event happens; this bound only turns a hang into
// a failure. A thread stuck past it cannot be cleaned up, so the program stops there and then.
inline constexpr std::chrono::seconds kBound{10};

[[noreturn]] inline void stuck(const char* what) {
  std::fprintf(stderr, "stuck for %lld s: %s\n", static_cast<long long>(kBound.count()), what);
  std::abort();
}

// Counts what other threads report; the test waits for a count.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void wait_for(int n, const char* what) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kBound, [&] { return count_ >= n; })) stuck(what);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A door that a handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kBound, [&] { return open_; })) stuck("a gate nobody opened");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs a function on a thread of its own.
template <class T>
class Task {
 public:
  Task(const char* what, std::function<T()> f)
      : what_(what), future_(std::async(std::launch::async, std::move(f))) {}
  ~Task() {
    if (future_.valid() && future_.wait_for(kBound) != std::future_status::ready) stuck(what_);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Its result, once it has returned.
  T finish() {
    if (future_.wait_for(kBound) != std::future_status::ready) stuck(what_);
    return future_.get();
  }

 private:
  const char* what_;
  std::future<T> future_;
};

}  // namespace discovery::engine::testing
