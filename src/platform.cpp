// The parts of the platform layer that are the same on every OS.

#include "platform.h"

#include <utility>

namespace platform {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(std::exchange(other.owned_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

File::~File() { (void)close(); }

}  // namespace platform
