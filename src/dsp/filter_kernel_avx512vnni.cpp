// The filter kernel with AVX-512 VNNI: sixteen outputs per vector, each
// multiply-add one vpdpwssd, which adds the two products of each 32-bit lane
// into the sum, wrapping like vpaddd (and no partial sum of the filter
// leaves 32 bits anyway). This file alone is compiled with -mavx512f
// -mavx512bw -mavx512vnni; nothing here runs unless the CPU check found all
// three. Keep every helper in the anonymous namespace (see
// filter_kernel_avx2.cpp).
// GCC 12 takes the intrinsics' deliberately undefined start values for
// uninitialized ones (its bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/avx512_isa.h"
#include "dsp/filter_kernel.h"
#include "dsp/madd_kernel.h"

namespace livefir::dsp {
namespace {

struct DotProduct {
  static __m512i MaddAdd(__m512i sum, __m512i a, __m512i b) {
    return _mm512_dpwssd_epi32(sum, a, b);
  }
  static constexpr std::size_t BlockVectors(std::size_t stride) { return stride == 1 ? 16 : 8; }
};

using Isa = Avx512<DotProduct>;

}  // namespace

std::size_t FilterSpanAvx512Vnni(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                 std::size_t stride, const std::int32_t* taps) {
  return MaddKernel<Isa>::FilterSpan(newest, out, count, stride, taps);
}

}  // namespace livefir::dsp
