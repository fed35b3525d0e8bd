// SHA-384 through Windows CNG (bcrypt): one algorithm handle per run, one
// hash object per digest.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "digest.h"
#include "error.h"

namespace {

std::string statusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  return text;
}

[[noreturn]] void digestFault(const char* what, NTSTATUS status) {
  internalFault(std::string("SHA-384 ") + what + ": " + statusText(status));
}

BCRYPT_ALG_HANDLE algorithm(void* handle) { return static_cast<BCRYPT_ALG_HANDLE>(handle); }

}  // namespace

Sha384Provider::~Sha384Provider() {
  if (handle_) BCryptCloseAlgorithmProvider(algorithm(handle_), 0);
}

Result<Sha384Provider> Sha384Provider::load() {
  // Opening the provider is the costly step; it is done once per run and the
  // handle is shared by every thread, which CNG allows.
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA384_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status))
    return Error{"BCryptOpenAlgorithmProvider: " + statusText(status)};
  Sha384Provider provider;
  provider.handle_ = alg;
  return provider;
}

struct Sha384::State {
  BCRYPT_ALG_HANDLE alg;
  BCRYPT_HASH_HANDLE hash = nullptr;

  // One hash object per message, made when the message's first data arrives.
  BCRYPT_HASH_HANDLE current() {
    if (!hash) {
      NTSTATUS status = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
      if (!BCRYPT_SUCCESS(status)) digestFault("create", status);
    }
    return hash;
  }
  void release() {
    if (hash) BCryptDestroyHash(std::exchange(hash, nullptr));
  }
};

Sha384::Sha384(const Sha384Provider& provider) : state_(new State{algorithm(provider.handle_)}) {}

Sha384::~Sha384() { state_->release(); }

void Sha384::update(std::span<const std::byte> data) {
  auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
  NTSTATUS status =
      BCryptHashData(state_->current(), bytes, static_cast<ULONG>(data.size()), 0);
  if (!BCRYPT_SUCCESS(status)) digestFault("update", status);
}

bool Sha384::canResume() { return false; }

void Sha384::resume(const std::array<std::uint64_t, 8>&, std::uint64_t) {
  // CNG cannot start from a given state; canResume() tells the lanes so.
  digestFault("resume", static_cast<NTSTATUS>(0xC00000BBL));  // STATUS_NOT_SUPPORTED
}

Sha384::Digest Sha384::finish() {
  Digest digest;
  NTSTATUS status = BCryptFinishHash(state_->current(), reinterpret_cast<PUCHAR>(digest.data()),
                                     static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) digestFault("final", status);
  state_->release();
  return digest;
}
