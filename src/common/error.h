#pragma once

// Errors as values, results that hold a value or an error, and the one way
// out for a fault that cannot happen.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

/// A failure as human-readable text. Passed up by value, never thrown.
struct Error {
  std::string text;
};

/// Ends the process on a fault that only a broken tool or platform can cause:
/// "panic: internal: <what>" on standard error, then an abort (SIGABRT,
/// status 134). Safe from any thread; lines not yet written are lost.
[[noreturn]] void internalFault(std::string_view what);

/// Sets what runs just before the process ends abruptly, on an internal
/// fault or when the reader of its output went away (null: nothing): it must
/// take no lock, since it may run in a signal handler.
void setLastWords(void (*lastWords)());
/// Runs, once, what setLastWords set.
void sayLastWords();

/// A routine's value, or the error that stopped it: exactly one of the two.
/// Reading the one not held is an internal fault, so a failed result never
/// passes for a default value.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value must be told from an error by its type");

 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : held_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return held_.index() == 0; }
  bool failed() const { return !ok(); }

  T& value() & { require(true); return std::get<0>(held_); }
  const T& value() const& { require(true); return std::get<0>(held_); }
  T&& value() && { require(true); return std::get<0>(std::move(held_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { require(false); return std::get<1>(held_); }
  E&& error() && { require(false); return std::get<1>(std::move(held_)); }
  /// The error, or nothing on success: for a caller that only passes it on.
  std::optional<E> errorIfAny() const {
    return ok() ? std::nullopt : std::optional<E>(std::get<1>(held_));
  }

 private:
  /// Faults unless the side asked for (the value, or the error) is held.
  void require(bool value) const {
    if (ok() != value)
      internalFault(value ? "the value of a failed result was read"
                          : "the error of a successful result was read");
  }

  std::variant<T, E> held_;
};

/// From now on an exception that escapes a thread (out of memory, say, in a
/// worker) ends the process as internalFault does, naming the exception,
/// instead of by std::terminate's bare abort.
void reportUncaughtAsInternalFault();
