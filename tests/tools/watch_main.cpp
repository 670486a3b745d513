// Prints what the engine reports, one line per event with the wall-clock time (to compare with a
// packet capture), the instance and what the listener's resolve returns. A diagnostic tool for
// the network tests: run it inside a test namespace only.
//   kd_watch [SECONDS] [TYPE] [RENEWAL_MS]
//     ends after SECONDS (default 30) or when standard input closes; RENEWAL_MS sets how often
//     the group memberships are joined again (default the engine's, 60000; 0 never)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "discovery/engine.hpp"

namespace {

std::string wall_clock() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

class PrintingListener : public discovery::ServiceListener {
 public:
  void add_service(discovery::Engine& e, const std::string& t, const std::string& n) override {
    print("added", e, t, n);
  }
  void update_service(discovery::Engine& e, const std::string& t, const std::string& n) override {
    print("updated", e, t, n);
  }
  void remove_service(discovery::Engine& e, const std::string& t, const std::string& n) override {
    print("removed", e, t, n);
  }

 private:
  void print(const char* kind, discovery::Engine& engine, const std::string& type,
             const std::string& name) {
    const std::string at = wall_clock();
    const auto info = engine.resolve(type, name);
    std::string text;
    if (!info) {
      text = "(no record)";
    } else {
      text = info->server + ":" + std::to_string(info->port);
      for (const auto& a : info->addresses) text += " " + a;
      text += " txt:";
      for (const auto& [key, value] : info->txt) {
        text += " " + key;
        if (value) text += "=" + *value;
      }
    }
    std::lock_guard lock(mutex_);
    std::printf("%s %-7s %s %s\n", at.c_str(), kind, name.c_str(), text.c_str());
    std::fflush(stdout);
  }
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string type = argc > 2 ? argv[2] : "_http._tcp.local.";
  discovery::EngineOptions options;
  if (argc > 3) options.membership_renewal = std::chrono::milliseconds(std::atoll(argv[3]));
  auto engine = discovery::MdnsEngine::create(options);
  PrintingListener listener;
  engine->browse(type, listener);
  std::printf("%s watching %s\n", wall_clock().c_str(), type.c_str());
  std::fflush(stdout);
  pollfd p{0, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  engine->close();
  return 0;
}
