/*
 * Holds the scalar filter loop and the choice among the kernels. The CPU checks feed both the
 * selection, made once and then kept, and the query whether a given kernel can run here. The
 * function pointer itself identifies a kernel, for that query and for its name.
 */
#include "dsp/filter_kernel.h"

#include <algorithm>
#include <cstddef>

#include "dsp/coefficients.h"

namespace livefir::dsp {

std::size_t FilterSpanReference(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                std::size_t stride, const std::int32_t* taps) {
  std::size_t clamped = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // Every partial sum is bounded by 32768 times the sum of the taps'
    // magnitudes (38305), so 32 bits never overflow.
    std::int32_t sum = 0;
    for (std::size_t k = 0; k < kTapCount; ++k) {
      // Signed, because older samples lie at negative indices: j = 0, k = 100 and stride 2 read
      // newest[-200].
      const auto offset = static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(stride * k);
      sum += taps[k] * std::int32_t{newest[offset]};
    }
    // The division truncates toward zero, so only sums from -5000 up round to nearest: 15000 gives
    // 2, but -16000 gives -1.
    const std::int32_t quotient = (sum + kTapScale / 2) / kTapScale;
    const std::int32_t value = std::clamp(quotient, -32768, 32767);
    clamped += value != quotient ? 1 : 0;
    out[j] = static_cast<std::int16_t>(value);
  }
  return clamped;
}

namespace {

#if defined(LIVEFIR_HAVE_X86_KERNELS)
// libgcc's checks include the OS's support for saving the 256-bit state and
// the 512-bit and mask registers.
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool CpuHasAvx512Bw() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

bool CpuHasAvx512Vnni() { return CpuHasAvx512Bw() && __builtin_cpu_supports("avx512vnni"); }
#endif

FilterSpanFn ChooseFilterSpan() {
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  // Most demanding first: a CPU that passes the VNNI check also passes the AVX-512BW one, which
  // would win if tested earlier.
  if (CpuHasAvx512Vnni()) return FilterSpanAvx512Vnni;
  if (CpuHasAvx512Bw()) return FilterSpanAvx512Bw;
  if (CpuHasAvx2()) return FilterSpanAvx2;
  return FilterSpanSse2;
#else
  return FilterSpanReference;
#endif
}

}  // namespace

bool FilterSpanRunsHere(FilterSpanFn kernel) {
  if (kernel == FilterSpanReference) return true;
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  if (kernel == FilterSpanSse2) return true;
  if (kernel == FilterSpanAvx2) return CpuHasAvx2();
  if (kernel == FilterSpanAvx512Bw) return CpuHasAvx512Bw();
  if (kernel == FilterSpanAvx512Vnni) return CpuHasAvx512Vnni();
#endif
  return false;
}

FilterSpanFn BestFilterSpan() {
  // The initializer runs once even when threads race on the first call; later calls skip the CPU
  // checks.
  static const FilterSpanFn best = ChooseFilterSpan();
  return best;
}

const char* FilterSpanName(FilterSpanFn kernel) {
  if (kernel == FilterSpanReference) return "reference";
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  if (kernel == FilterSpanSse2) return "sse2";
  if (kernel == FilterSpanAvx2) return "avx2";
  if (kernel == FilterSpanAvx512Bw) return "avx512bw";
  if (kernel == FilterSpanAvx512Vnni) return "avx512vnni";
#endif
  return "unknown";
}

}  // namespace livefir::dsp
