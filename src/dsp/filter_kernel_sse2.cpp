// The filter kernel with 128-bit SSE2 integer instructions, which every
// x86-64 CPU has: four outputs per vector.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/filter_kernel.h"
#include "dsp/madd_kernel.h"

namespace livefir::dsp {
namespace {

struct Sse2 {
  using Vec = __m128i;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kAlign = 16;
  static constexpr bool kSharedLoads = false;  // too few registers
  // The fastest count measured, for both strides.
  static constexpr std::size_t BlockVectors(std::size_t) { return 4; }

  static Vec Zero() { return _mm_setzero_si128(); }
  static Vec Splat(std::int32_t value) { return _mm_set1_epi32(value); }
  static Vec Load(const void* at) { return _mm_loadu_si128(static_cast<const Vec*>(at)); }
  static void Store(void* at, Vec value) { _mm_storeu_si128(static_cast<Vec*>(at), value); }
  static Vec Add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm_sub_epi32(a, b); }
  static Vec Greater(Vec a, Vec b) { return _mm_cmpgt_epi32(a, b); }
  static Vec Madd(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
  static Vec MaddAdd(Vec sum, Vec a, Vec b) { return Add(sum, Madd(a, b)); }

  // The multiply-high by 1759218605 and shift by 44 of the magnitude, whose
  // exactness filter_kernel.h proves, then the sign put back. SSE2 has only
  // the unsigned 32x32->64 multiply, which is what the magnitude needs.
  static Vec Divide(Vec n) {
    const Vec magic = _mm_set1_epi32(1759218605);
    const Vec sign = _mm_srai_epi32(n, 31);
    const Vec magnitude = _mm_sub_epi32(_mm_xor_si128(n, sign), sign);
    const Vec even = _mm_srli_epi64(_mm_mul_epu32(magnitude, magic), 44);
    const Vec odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), magic), 44);
    const Vec quotient = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    return _mm_sub_epi32(_mm_xor_si128(quotient, sign), sign);
  }

  static Vec Pack(Vec lo, Vec hi) { return _mm_packs_epi32(lo, hi); }

  static void StorePairs(Vec low, Vec high, std::int32_t* pairs) {
    Store(pairs, _mm_unpacklo_epi16(low, high));
    Store(pairs + kLanes, _mm_unpackhi_epi16(low, high));
  }
};

}  // namespace

std::size_t FilterSpanSse2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                           std::size_t stride, const std::int32_t* taps) {
  return MaddKernel<Sse2>::FilterSpan(newest, out, count, stride, taps);
}

void DivideBy10000Sse2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
  MaddKernel<Sse2>::DivideBy10000(sums, quotients, count);
}

}  // namespace livefir::dsp
