#pragma once

// The settings start-up fixes and everything after only reads.

#include <string>

/// The program-wide settings: written during start-up only, read-only afterwards.
struct Settings {
  std::string executable;     ///< Full path of the running executable.
  bool cliOutput = false;     ///< Write result lines to standard output instead of a file.
  bool checksumOnly = false;  ///< Leave the path out of success lines.
  std::string filename;       ///< Path of the output file.
};
