// The parts of the digest that are the same for every backend.

#include "digest.h"

#include <utility>

Sha384Provider::Sha384Provider(Sha384Provider&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Sha384Provider& Sha384Provider::operator=(Sha384Provider&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}
