// The low-level SHA-512 context is deprecated but is the only way to go on
// from a state computed elsewhere (the multi-lane engine's).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "digest.h"

namespace {

std::string lastOpenSslError() {
  char text[256] = "unknown OpenSSL error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  return text;
}

[[noreturn]] void internalFault(const char* what) {
  std::fprintf(stderr, "panic: SHA-384 %s: %s\n", what, lastOpenSslError().c_str());
  std::abort();
}

const EVP_MD* md(void* handle) { return static_cast<const EVP_MD*>(handle); }

}  // namespace

Sha384Provider::~Sha384Provider() { EVP_MD_free(static_cast<EVP_MD*>(handle_)); }

Result<Sha384Provider> Sha384Provider::load() {
  // Fetching is the expensive part of OpenSSL 3's set-up; doing it once
  // keeps the per-file cost down when there are many small files.
  Result<Sha384Provider> result;
  result.value.handle_ = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  if (!result.value.handle_) result.err = Error{lastOpenSslError()};
  return result;
}

struct Sha384::State {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
  bool resumed = false;  // the message goes on in `low`, not in ctx
  SHA512_CTX low{};
};

Sha384::Sha384(const Sha384Provider& provider)
    : state_(new State{md(provider.handle_), EVP_MD_CTX_new()}) {
  if (!state_->ctx || !EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr)) internalFault("init");
}

Sha384::~Sha384() { EVP_MD_CTX_free(state_->ctx); }

void Sha384::update(std::span<const std::byte> data) {
  if (state_->resumed) {
    SHA384_Update(&state_->low, data.data(), data.size());
    return;
  }
  if (!EVP_DigestUpdate(state_->ctx, data.data(), data.size())) internalFault("update");
}

void Sha384::resume(const std::array<std::uint64_t, 8>& state, std::uint64_t bytes) {
  SHA384_Init(&state_->low);
  for (std::size_t i = 0; i < 8; ++i) state_->low.h[i] = state[i];
  state_->low.Nl = bytes << 3;  // the length in bits, as a 128-bit number
  state_->low.Nh = bytes >> 61;
  state_->resumed = true;
}

Sha384::Digest Sha384::finish() {
  Digest digest;
  if (state_->resumed) {
    SHA384_Final(reinterpret_cast<unsigned char*>(digest.data()), &state_->low);
    state_->resumed = false;
    return digest;
  }
  unsigned int size = 0;
  if (!EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(digest.data()), &size) ||
      size != kSize)
    internalFault("final");
  // Reinitialise with the already fetched algorithm: no lookup per file.
  if (!EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr)) internalFault("init");
  return digest;
}
