#pragma once

// Errors as values, and the one way out for a fault that cannot happen.

#include <optional>
#include <string>
#include <string_view>

/// A failure as human-readable text. Passed up by value, never thrown.
struct Error {
  std::string text;
};

/// A routine's result together with its error; `err` is empty on success.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  std::optional<Error> err;
};

/// Ends the process on a fault that cannot happen unless the tool or its
/// platform is broken: "panic: internal: <what>" on standard error, then an
/// abort (status 134, SIGABRT, with a core dump where those are kept). Safe
/// from any thread; the lines not yet written are lost.
[[noreturn]] void internalFault(std::string_view what);

/// From now on an exception that escapes a thread (out of memory, say, in a
/// worker) ends the process as internalFault does, naming the exception,
/// instead of by std::terminate's bare abort.
void reportUncaughtAsInternalFault();
