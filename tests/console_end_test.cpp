// When a run keeps its console window open at the end: every combination of
// the facts, against the rule that only a console of the run's own, that
// someone can answer, showing what the run printed, waits for a key.

#include "console_end.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleEnd, KeptOpenOnlyForAMessageInAWindowOfItsOwn) {
  // The facts, in ConsoleEnd's order: owned alone, input is the console,
  // printed to it, lines redirected, a console window, started shown, an
  // interactive window station.
  const struct {
    const char* when;
    ConsoleEnd end;
    bool keep;
  } rows[] = {
      {"a drop that printed a panic or a usage error, classic console",
       {true, true, true, false, true, true, true}, true},
      {"the same drop in Windows Terminal (its console window is a hidden pseudo-window)",
       {true, true, true, false, true, true, true}, true},
      {"a drop whose run stayed silent (lines in the log)",
       {true, true, false, false, true, true, true}, false},
      {"started from cmd, PowerShell, a script or a terminal",
       {false, true, true, false, true, true, true}, false},
      {"input redirected", {true, false, true, false, true, true, true}, false},
      {"lines of -i into a pipe or a file", {true, true, true, true, true, true, true}, false},
      {"started with no console window (CREATE_NO_WINDOW)",
       {true, true, true, false, false, true, true}, false},
      {"started hidden (Start-Process -WindowStyle Hidden, SW_HIDE)",
       {true, true, true, false, true, false, true}, false},
      {"a service, or a task run whether the user is logged on or not",
       {true, true, true, false, true, true, false}, false},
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
