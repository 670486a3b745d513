// Gives the test process a network namespace of its own before anything else runs, so that every
// socket the tests open stays inside it.

#include <cstdio>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_network.hpp"

namespace kd::nettest {
namespace {
bool g_isolated = false;
}  // namespace

bool isolated() { return g_isolated; }

}  // namespace kd::nettest

int main(int argc, char** argv) {
  // Also at test listing time: harmless, and the namespace ends with the process.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
      kd::nettest::run("ip link set lo up multicast on") == 0) {
    kd::nettest::g_isolated = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
