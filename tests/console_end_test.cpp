// When a run keeps its console window open at the end: every combination of
// the facts, against the rule that only a console of the run's own, that
// someone can answer, showing what the run printed, waits for a key.

#include "os/console_end.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleEnd, KeptOpenOnlyForAMessageInAWindowOfItsOwn) {
  // A drop onto the executable that printed a panic or a usage error, in
  // the classic console or in Windows Terminal (whose console window is a
  // hidden pseudo-window, and counts as one); each other row changes one fact.
  constexpr ConsoleEnd dropped{.ownedAlone = true,
                               .inputIsConsole = true,
                               .printedToConsole = true,
                               .linesRedirected = false,
                               .consoleWindow = true,
                               .startedShown = true,
                               .interactiveStation = true};
  const auto but = [&](bool ConsoleEnd::*fact, bool value) {
    ConsoleEnd end = dropped;
    end.*fact = value;
    return end;
  };
  const struct {
    const char* when;
    ConsoleEnd end;
    bool keep;
  } rows[] = {
      {"a drop that printed a message", dropped, true},
      {"a drop whose run stayed silent (lines in the log)",
       but(&ConsoleEnd::printedToConsole, false), false},
      {"started from cmd, PowerShell, a script or a terminal",
       but(&ConsoleEnd::ownedAlone, false), false},
      {"input redirected", but(&ConsoleEnd::inputIsConsole, false), false},
      {"lines of -i into a pipe or a file", but(&ConsoleEnd::linesRedirected, true), false},
      {"started with no console window (CREATE_NO_WINDOW)",
       but(&ConsoleEnd::consoleWindow, false), false},
      {"started hidden (Start-Process -WindowStyle Hidden, SW_HIDE)",
       but(&ConsoleEnd::startedShown, false), false},
      {"a service, or a task run whether the user is logged on or not",
       but(&ConsoleEnd::interactiveStation, false), false},
  };
  for (const auto& row : rows) EXPECT_EQ(keepConsoleOpen(row.end), row.keep) << row.when;
  // Every other combination of the seven facts keeps it closed.
  int kept = 0;
  for (int bits = 0; bits < 128; ++bits) {
    const auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    kept += keepConsoleOpen({bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6)});
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
