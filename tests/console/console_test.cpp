/*
 * Checks what a Console sends to its terminal, using callbacks that record each clear and each
 * write as one entry of a vector. Comparing the whole vector fixes the text, the order of calls
 * and how the output is split into writes.
 */
#include "console/console.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "devices/service_table.hpp"

namespace console {
namespace {

// Records what reaches the terminal: "<clear>" for the clear command, then each write whole.
class ConsoleTest : public ::testing::Test {
 protected:
  devices::ServiceTable services;
  std::vector<std::string> terminal;
  // Declared last because it is built from services and its callbacks append to terminal; both are
  // thus constructed before it and destroyed after it.
  Console console{services, [this](std::string_view text) { terminal.emplace_back(text); },
                  [this] { terminal.emplace_back("<clear>"); }};
};

TEST_F(ConsoleTest, RefreshClearsThenWritesListingAndPromptWithABlankLineInOnePiece) {
  services.store("m1",
                 devices::Service{"h", "169.254.10.2", "m1", "wifi", "SN1", "09h:05mins:07sec"});
  console.refresh();
  EXPECT_EQ(terminal, (std::vector<std::string>{
                          "<clear>",
                          "ip: 169.254.10.2\tconnected: wifi      \tmac: m1\tserial: SN1\t"
                          "detected at: 09h:05mins:07sec\n"
                          "Scanning... Press enter to close... \n\n"}));
}

TEST_F(ConsoleTest, EmptyTableShowsOnlyThePromptAndABlankLine) {
  console.refresh();
  EXPECT_EQ(terminal,
            (std::vector<std::string>{"<clear>", "Scanning... Press enter to close... \n\n"}));
}

TEST_F(ConsoleTest, NothingIsDrawnAfterClose) {
  // Written before close, so the test also shows that the recording works and that close adds no
  // output.
  console.write("banner\n");
  console.close();
  console.write("late\n");
  console.refresh();
  EXPECT_EQ(terminal, (std::vector<std::string>{"banner\n"}));
}

}  // namespace
}  // namespace console
