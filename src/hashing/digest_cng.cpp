// SHA-384 through Windows CNG (bcrypt): one algorithm handle per run, one
// hash object per digest. bcrypt.dll is loaded from System32 by its full
// path, never imported: it is no known DLL, so an import would be looked for
// in the executable's folder first, where anyone could have put one.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "hashing/digest.h"
#include "common/error.h"

namespace {

std::string lastErrorCode() { return "error " + std::to_string(GetLastError()); }

std::string statusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  return text;
}

[[noreturn]] void digestFault(const char* what, NTSTATUS status) {
  internalFault(std::string("SHA-384 ") + what + ": " + statusText(status));
}

BCRYPT_ALG_HANDLE algorithm(void* handle) { return static_cast<BCRYPT_ALG_HANDLE>(handle); }

/// The functions of System32's bcrypt.dll this file calls.
struct Cng {
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider;
  decltype(&BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
  decltype(&BCryptCreateHash) createHash;
  decltype(&BCryptHashData) hashData;
  decltype(&BCryptFinishHash) finishHash;
  decltype(&BCryptDestroyHash) destroyHash;
};

template <class Function>
void resolve(HMODULE dll, const char* name, Function& function, bool& all) {
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
  all = all && function;
}

/// Loads bcrypt.dll from System32 once per process; null where it or one of
/// its functions cannot be had.
const Cng* cng() {
  static const std::optional<Cng> loaded = []() -> std::optional<Cng> {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    const std::wstring path = std::wstring(folder, n) + L"\\bcrypt.dll";
    const HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) return std::nullopt;
    Cng functions;
    bool all = true;
    resolve(dll, "BCryptOpenAlgorithmProvider", functions.openAlgorithmProvider, all);
    resolve(dll, "BCryptCloseAlgorithmProvider", functions.closeAlgorithmProvider, all);
    resolve(dll, "BCryptCreateHash", functions.createHash, all);
    resolve(dll, "BCryptHashData", functions.hashData, all);
    resolve(dll, "BCryptFinishHash", functions.finishHash, all);
    resolve(dll, "BCryptDestroyHash", functions.destroyHash, all);
    if (!all) return std::nullopt;
    return functions;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

Sha384Provider::~Sha384Provider() {
  if (handle_) cng()->closeAlgorithmProvider(algorithm(handle_), 0);
}

Result<Sha384Provider> Sha384Provider::load() {
  // Opening the provider is the costly step; it is done once per run and the
  // handle is shared by every thread, which CNG allows.
  const Cng* const functions = cng();
  if (!functions) return Error{"LoadLibraryExW: System32's bcrypt.dll: " + lastErrorCode()};
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status =
      functions->openAlgorithmProvider(&alg, BCRYPT_SHA384_ALGORITHM, nullptr, 0);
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
      NTSTATUS status = cng()->createHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
      if (!BCRYPT_SUCCESS(status)) digestFault("create", status);
    }
    return hash;
  }
  void release() {
    if (hash) cng()->destroyHash(std::exchange(hash, nullptr));
  }
};

Sha384::Sha384(const Sha384Provider& provider) : state_(new State{algorithm(provider.handle_)}) {}

Sha384::~Sha384() { state_->release(); }

void Sha384::update(std::span<const std::byte> data) {
  auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
  NTSTATUS status =
      cng()->hashData(state_->current(), bytes, static_cast<ULONG>(data.size()), 0);
  if (!BCRYPT_SUCCESS(status)) digestFault("update", status);
}

bool Sha384::canResume() { return false; }

void Sha384::resume(const std::array<std::uint64_t, 8>&, std::uint64_t) {
  // CNG cannot start from a given state; canResume() tells the lanes so.
  digestFault("resume", static_cast<NTSTATUS>(0xC00000BBL));  // STATUS_NOT_SUPPORTED
}

Sha384::Digest Sha384::finish() {
  Digest digest;
  NTSTATUS status = cng()->finishHash(state_->current(), reinterpret_cast<PUCHAR>(digest.data()),
                                     static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) digestFault("final", status);
  state_->release();
  return digest;
}
