#pragma once

// How a run shows its share on the taskbar button of its window: the way
// chosen for a console, and Windows Terminal's sequence. Pure, so that the
// rules are tested on every platform.

#include <optional>
#include <string>
#include <string_view>

/// What the taskbar button shows of a run.
struct TaskbarMark {
  unsigned percent = 0;  ///< of the bytes hashed, 0-100
  bool failed = false;   ///< a file has failed: red for the rest of the run
};

/// How a console shows a mark on the taskbar.
enum class TaskbarWay {
  none,      ///< no button of its own, or one that cannot be told
  sequence,  ///< Windows Terminal: its progress sequence, in the output
  list,      ///< the classic console's window: ITaskbarList3
};

/// The way for a console whose output takes virtual-terminal sequences (or
/// not) and whose window is of `windowClass` (empty: no window). Windows
/// Terminal hosts a console in a hidden "PseudoConsoleWindow" and reads the
/// sequences; the classic console's window is a "ConsoleWindowClass" of its
/// own, whose button the taskbar list marks. Anything else gets nothing.
constexpr TaskbarWay taskbarWay(bool virtualTerminal, std::u16string_view windowClass) {
  if (windowClass == u"PseudoConsoleWindow") return virtualTerminal ? TaskbarWay::sequence : TaskbarWay::none;
  if (windowClass == u"ConsoleWindowClass") return TaskbarWay::list;
  return TaskbarWay::none;
}

/// Windows Terminal's progress sequence (OSC 9;4) for `mark`: state 1
/// (normal) or 2 (error) with the percentage; nullopt clears the mark.
inline std::string taskbarSequence(std::optional<TaskbarMark> mark) {
  if (!mark) return "\x1b]9;4;0;0\x1b\\";
  return "\x1b]9;4;" + std::string(mark->failed ? "2;" : "1;") +
         std::to_string(mark->percent > 100 ? 100 : mark->percent) + "\x1b\\";
}
