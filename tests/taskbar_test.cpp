// The taskbar's way for each kind of console, and Windows Terminal's sequence.

#include "os/taskbar.h"

#include <gtest/gtest.h>

namespace {

TEST(Taskbar, WayForEachConsole) {
  const struct {
    bool virtualTerminal;
    std::u16string_view windowClass;
    TaskbarWay way;
  } rows[] = {
      {true, u"PseudoConsoleWindow", TaskbarWay::sequence},  // Windows Terminal
      {false, u"PseudoConsoleWindow", TaskbarWay::none},     // VT output off: it would print
      {false, u"ConsoleWindowClass", TaskbarWay::list},      // the classic console
      {true, u"ConsoleWindowClass", TaskbarWay::list},
      {true, u"", TaskbarWay::none},                          // no window
      {true, u"mintty", TaskbarWay::none},                    // a window it cannot tell
  };
  for (const auto& row : rows)
    EXPECT_EQ(taskbarWay(row.virtualTerminal, row.windowClass), row.way)
        << std::string(row.windowClass.begin(), row.windowClass.end()) << " " << row.virtualTerminal;
}

TEST(Taskbar, TerminalSequences) {
  EXPECT_EQ(taskbarSequence(TaskbarMark{34, false}), "\x1b]9;4;1;34\x1b\\");
  EXPECT_EQ(taskbarSequence(TaskbarMark{0, false}), "\x1b]9;4;1;0\x1b\\");
  EXPECT_EQ(taskbarSequence(TaskbarMark{100, true}), "\x1b]9;4;2;100\x1b\\");
  EXPECT_EQ(taskbarSequence(TaskbarMark{250, false}), "\x1b]9;4;1;100\x1b\\");  // never past 100
  EXPECT_EQ(taskbarSequence(std::nullopt), "\x1b]9;4;0;0\x1b\\");
}

}  // namespace
