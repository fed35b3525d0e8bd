// The way out for a fault that cannot happen, and the same for an exception
// no code catches. Written with the C library alone: the platform layer
// reports its own faults here.

#include "common/error.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::atomic<void (*)()> lastWords{nullptr};

}  // namespace

void setLastWords(void (*words)()) { lastWords.store(words); }

void sayLastWords() {
  if (void (*const words)() = lastWords.exchange(nullptr)) words();
}

void internalFault(std::string_view what) {
  sayLastWords();  // a status line erased, so that the message starts a line
#if defined(_WIN32)
  (void)_setmode(_fileno(stderr), _O_BINARY);  // a line feed alone, as everywhere
#endif
  // Composed on the stack: this may run with no memory left to allocate.
  static constexpr std::string_view kPrefix = "panic: internal: ";
  char text[1024];
  const std::size_t n = std::min(what.size(), sizeof text - kPrefix.size() - 1);
  std::copy(kPrefix.begin(), kPrefix.end(), text);
  std::copy_n(what.begin(), n, text + kPrefix.size());
  text[kPrefix.size() + n] = '\n';
  std::fwrite(text, 1, kPrefix.size() + n + 1, stderr);
  std::fflush(stderr);
  std::abort();
}

void reportUncaughtAsInternalFault() {
  std::set_terminate([] {
    std::string_view what = "terminate called";
    if (std::exception_ptr thrown = std::current_exception()) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        what = "out of memory";
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an exception of unknown type";
      }
    }
    internalFault(what);
  });
}

