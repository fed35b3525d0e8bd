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
};

/// How long a console kept open waits for a key before it closes anyway, so
/// that a run with nobody watching (a scheduled task) still ends.
inline constexpr std::chrono::seconds kKeepOpenLimit{60};

/// True when the run should ask for a key before its window closes: only a
/// console of its own, that someone can answer, showing what the run printed.
constexpr bool keepConsoleOpen(const ConsoleEnd& end) {
  return end.ownedAlone && end.inputIsConsole && end.printedToConsole && !end.linesRedirected;
}
