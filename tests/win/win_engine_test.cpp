// The engine of the Windows build against a real responder: avahi-daemon in a peer namespace
// behind the veth link that scripts/windows-test makes, which passes the published service in
// KD_WIN_PEER_* (instance label, IPv4 address, port). Skipped without them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include "discovery/engine.hpp"

namespace discovery {
namespace {

constexpr auto kDiscoveryWait = std::chrono::seconds(15);
constexpr const char* kType = "_http._tcp.local.";

// An environment variable as UTF-8 (getenv would give it in the ANSI code page).
std::optional<std::string> env_utf8(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  if (value == nullptr) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 1)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), size, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

class RecordingListener : public ServiceListener {
 public:
  void add_service(Engine&, const std::string&, const std::string& name) override {
    std::lock_guard lock(mutex_);
    added_.push_back(name);
    changed_.notify_all();
  }
  void update_service(Engine&, const std::string&, const std::string&) override {}
  void remove_service(Engine&, const std::string&, const std::string&) override {}

  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDiscoveryWait, [&] {
      return std::find(added_.begin(), added_.end(), name) != added_.end();
    });
  }
  std::vector<std::string> added() {
    std::lock_guard lock(mutex_);
    return added_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> added_;
};

TEST(WindowsEngine, DiscoversAndResolvesAnAvahiResponderOverIPv4) {
  const auto instance = env_utf8(L"KD_WIN_PEER_INSTANCE");
  const char* address = std::getenv("KD_WIN_PEER_ADDRESS");
  const char* port = std::getenv("KD_WIN_PEER_PORT");
  const char* link = std::getenv("KD_WIN_LINK_INDEX");
  if (!instance || address == nullptr || port == nullptr || link == nullptr) {
    GTEST_SKIP() << "no KD_WIN_PEER_* responder (run through scripts/windows-test)";
  }
  const std::string name = *instance + "." + kType;

  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(listener.wait_for(name)) << "seen: " << ::testing::PrintToString(listener.added());

  const auto info = engine->resolve(kType, name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, name);  // UTF-8 label bytes as published
  EXPECT_EQ(info->port, std::atoi(port));
  ASSERT_FALSE(info->addresses.empty());
  EXPECT_EQ(info->addresses.front(), address);  // IPv4 first
  // Avahi also publishes its IPv6 link-local address; its zone is the interface index, which
  // Windows' ping takes (`ping fe80::1%12`), not the adapter's name.
  for (const auto& a : info->addresses) {
    if (a.rfind("fe80:", 0) == 0) {
      EXPECT_EQ(a.substr(a.find('%') + 1), link) << a;
    }
  }
  ASSERT_TRUE(info->txt.count("mac"));
  EXPECT_EQ(info->txt.at("mac"), "02:00:00:00:77:02");

  const auto stats = engine->stats();
  EXPECT_FALSE(stats.one_shot_v4 || stats.one_shot_v6);  // port 5353 is shared, not taken
  EXPECT_GE(stats.interfaces, 2u);                       // loopback and the link
  engine->close();
}

// IPv4's port 5353 held by a program that takes it exclusively: IPv4 falls back to one-shot
// queries, IPv6 keeps the port, and the responder is still found.
TEST(WindowsEngine, PortHeldExclusivelyForIPv4Only) {
  const auto instance = env_utf8(L"KD_WIN_PEER_INSTANCE");
  if (!instance) {
    GTEST_SKIP() << "no KD_WIN_PEER_* responder (run through scripts/windows-test)";
  }
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(holder, INVALID_SOCKET);
  const BOOL on = TRUE;
  ::setsockopt(holder, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(5353);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);

  auto engine = MdnsEngine::create();
  const auto stats = engine->stats();
  EXPECT_TRUE(stats.one_shot_v4);
  EXPECT_FALSE(stats.one_shot_v6);
  RecordingListener listener;
  engine->browse(kType, listener);
  EXPECT_TRUE(listener.wait_for(*instance + "." + kType))
      << "seen: " << ::testing::PrintToString(listener.added());
  engine->close();
  ::closesocket(holder);
  ::WSACleanup();
}

}  // namespace
}  // namespace discovery
