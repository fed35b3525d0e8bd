// When a run keeps its console window open at the end: every combination of
// the facts, against the rule that only a console of the run's own, that
// someone can answer, showing what the run printed, waits for a key.

#include "console_end.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleEnd, KeptOpenOnlyForAMessageInAWindowOfItsOwn) {
  const struct {
    const char* when;
    ConsoleEnd end;
    bool keep;
  } rows[] = {
      {"a drop that printed a panic or a usage error", {true, true, true, false}, true},
      {"a drop whose run stayed silent (lines in the log)", {true, true, false, false}, false},
      {"started from cmd, PowerShell, a script or a terminal", {false, true, true, false}, false},
      {"input redirected, or no console at all", {true, false, true, false}, false},
      {"lines of -i into a pipe or a file", {true, true, true, true}, false},
      {"shared, and with input redirected", {false, false, true, false}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(keepConsoleOpen(row.end), row.keep) << row.when;
  // Every other combination of the four facts keeps it closed.
  int kept = 0;
  for (int bits = 0; bits < 16; ++bits)
    kept += keepConsoleOpen({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
  EXPECT_EQ(kept, 1);
}

}  // namespace
