#pragma once

// The SHA-384 digest: one backend per platform (OpenSSL on Linux, CNG on
// Windows) behind one interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/error.h"

/// The SHA-384 implementation, loaded once per run and shared read-only by
/// every thread. Move-only (declaring the moves deletes the copies).
class Sha384Provider {
 public:
  Sha384Provider() = default;
  Sha384Provider(Sha384Provider&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Sha384Provider& operator=(Sha384Provider&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Sha384Provider();

  static Result<Sha384Provider> load();

 private:
  friend class Sha384;
  void* handle_ = nullptr;
};

/// One SHA-384 computation at a time, fed in pieces. Belongs to one thread;
/// finish() readies it for the next message. A failure of the underlying
/// library here is an internal fault and terminates the process.
class Sha384 {
 public:
  static constexpr std::size_t kSize = 48;
  using Digest = std::array<std::byte, kSize>;

  explicit Sha384(const Sha384Provider& provider);
  Sha384(const Sha384&) = delete;
  Sha384& operator=(const Sha384&) = delete;
  ~Sha384();

  void update(std::span<const std::byte> data);
  Digest finish();
  /// Exchanges the computations in progress with another of the same provider.
  void swap(Sha384& other) noexcept { state_.swap(other.state_); }
  /// True when this backend can go on from a state computed elsewhere
  /// (OpenSSL can; CNG cannot).
  static bool canResume();

 private:
  friend class Sha384Lanes;
  /// Replaces the computation in progress with one that has already hashed
  /// `bytes` bytes (a multiple of 128) into the eight SHA-512 state words
  /// `state`, as the multi-lane engine leaves them. Only where canResume().
  void resume(const std::array<std::uint64_t, 8>& state, std::uint64_t bytes);

  struct State;
  std::unique_ptr<State> state_;
};
