// The table of multi-lane SHA-512 kernels: one row for each kernel this
// build carries (chosen in CMakeLists.txt), widest first.

#include "hashing/sha384_lanes.h"

#ifdef CHECKSUM_KERNEL_AVX512
extern const LaneKernel kAvx512Kernel;
#endif
#ifdef CHECKSUM_KERNEL_AVX2
extern const LaneKernel kAvx2Kernel;
#endif

namespace {

const LaneKernel* const kKernels[] = {
#ifdef CHECKSUM_KERNEL_AVX512
    &kAvx512Kernel,
#endif
#ifdef CHECKSUM_KERNEL_AVX2
    &kAvx2Kernel,
#endif
    nullptr,  // ends the table, which may otherwise be empty
};

}  // namespace

std::span<const LaneKernel* const> laneKernels() {
  return std::span(kKernels).first(std::size(kKernels) - 1);
}

const LaneKernel* widestLaneKernel() {
  static const LaneKernel* const widest = [] {
    for (const LaneKernel* kernel : laneKernels())
      if (kernel->supported()) return kernel;
    return static_cast<const LaneKernel*>(nullptr);
  }();
  return widest;
}
