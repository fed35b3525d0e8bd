#pragma once

#include <optional>
#include <string>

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
