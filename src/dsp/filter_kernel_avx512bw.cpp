// The filter kernel with 512-bit AVX-512BW integer instructions: sixteen
// outputs per vector, each multiply-add a vpmaddwd and a vpaddd. This file
// alone is compiled with -mavx512f -mavx512bw; nothing here runs unless
// the CPU check found AVX-512BW. Keep every helper in the anonymous
// namespace (see filter_kernel_avx2.cpp).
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

struct MaddThenAdd {
  static __m512i MaddAdd(__m512i sum, __m512i a, __m512i b) {
    return _mm512_add_epi32(sum, _mm512_madd_epi16(a, b));
  }
  static constexpr std::size_t BlockVectors(std::size_t stride) { return stride == 1 ? 16 : 8; }
};

using Isa = Avx512<MaddThenAdd>;

}  // namespace

std::size_t FilterSpanAvx512Bw(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                               std::size_t stride, const std::int32_t* taps) {
  return MaddKernel<Isa>::FilterSpan(newest, out, count, stride, taps);
}

void DivideBy10000Avx512(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
  MaddKernel<Isa>::DivideBy10000(sums, quotients, count);
}

}  // namespace livefir::dsp
