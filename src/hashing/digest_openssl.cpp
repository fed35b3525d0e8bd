// SHA-384 through OpenSSL's SHA-512 functions, called directly. The generic
// EVP interface would cost every run a provider fetch (about 3 ms and 2 MiB
// measured here) for the same assembly code, and cannot go on from a state
// computed elsewhere, as the multi-lane engine needs. These functions are
// deprecated in OpenSSL 3 but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <string>

#include "hashing/digest.h"
#include "common/error.h"

namespace {

[[noreturn]] void digestFault(const char* what) {
  internalFault(std::string("SHA-384 ") + what + " failed");
}

}  // namespace

// Nothing to load: the functions need no set-up.
Sha384Provider::~Sha384Provider() = default;

Result<Sha384Provider> Sha384Provider::load() { return Sha384Provider(); }

struct Sha384::State {
  SHA512_CTX ctx;
};

Sha384::Sha384(const Sha384Provider&) : state_(new State) {
  if (!SHA384_Init(&state_->ctx)) digestFault("init");
}

Sha384::~Sha384() = default;

bool Sha384::canResume() {
#if defined(CHECKSUM_AS_WINDOWS)
  return false;  // as CNG
#else
  return true;
#endif
}

void Sha384::update(std::span<const std::byte> data) {
  if (!SHA384_Update(&state_->ctx, data.data(), data.size())) digestFault("update");
}

void Sha384::resume(const std::array<std::uint64_t, 8>& state, std::uint64_t bytes) {
  if (!SHA384_Init(&state_->ctx)) digestFault("init");
  for (std::size_t i = 0; i < 8; ++i) state_->ctx.h[i] = state[i];
  state_->ctx.Nl = bytes << 3;  // the length in bits, as a 128-bit number
  state_->ctx.Nh = bytes >> 61;
}

Sha384::Digest Sha384::finish() {
  Digest digest;
  if (!SHA384_Final(reinterpret_cast<unsigned char*>(digest.data()), &state_->ctx) ||
      !SHA384_Init(&state_->ctx))
    digestFault("final");
  return digest;
}
