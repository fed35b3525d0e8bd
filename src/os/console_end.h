#pragma once

// Whether a run keeps its console window open at the end, so that a message
// can be read: a pure decision on facts the platform gathers.

#include <chrono>

/// What a run knows at its end about the console it may be keeping open.
struct ConsoleEnd {
  /// The console belongs to this process alone: it was made for it (a drop
  /// onto the executable, a double-click, a shortcut), not shared with a shell.
  bool ownedAlone = false;
  /// Standard input is that console, so a key can be pressed there.
  bool inputIsConsole = false;
  /// The run wrote something to the console (a panic, a usage or option
  /// error, "No valid files specified", lines of -i).
  bool printedToConsole = false;
  /// The lines went through -i into a pipe or a file.
  bool linesRedirected = false;
  /// The console has a window (none when started with CREATE_NO_WINDOW or
  /// detached). Windows Terminal's is a hidden pseudo-window and counts: its
  /// tab shows the console, so whether the window is visible says nothing.
  bool consoleWindow = false;
  /// The process was not started hidden (STARTUPINFO's SW_HIDE, as
  /// `Start-Process -WindowStyle Hidden` starts it).
  bool startedShown = false;
  /// The window station is the interactive one, which a user sees; a
  /// service's or a task's run whether the user is logged on or not is not.
  bool interactiveStation = false;
};

/// How long a console kept open waits for a key before it closes anyway, so
/// that a run with nobody watching (a scheduled task) still ends.
inline constexpr std::chrono::seconds kKeepOpenLimit{60};

/// True when the run should ask for a key before its window closes: only a
/// console of its own, that someone can see and answer, showing what the run
/// printed.
constexpr bool keepConsoleOpen(const ConsoleEnd& end) {
  return end.ownedAlone && end.inputIsConsole && end.printedToConsole && !end.linesRedirected &&
         end.consoleWindow && end.startedShown && end.interactiveStation;
}
