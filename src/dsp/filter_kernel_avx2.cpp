// The filter kernel with 256-bit AVX2 integer instructions: eight outputs
// per vector. This file alone is compiled with -mavx2; nothing here runs
// unless BestFilterSpan found AVX2. Keep every helper in the anonymous
// namespace: an inline function with external linkage compiled here could
// replace the plain one elsewhere.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/filter_kernel.h"
#include "dsp/madd_kernel.h"

namespace livefir::dsp {
namespace {

struct Avx2 {
  using Vec = __m256i;
  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kAlign = 32;
  static constexpr bool kSharedLoads = false;  // too few registers
  // Chosen by measurement (Zen 3): with these counts a block runs within a
  // few per cent of its multiply-adds alone; fewer vectors leave the loads
  // in the way, more spill registers or, with stride 2, run slower.
  static constexpr std::size_t BlockVectors(std::size_t stride) { return stride == 1 ? 8 : 4; }

  static Vec Zero() { return _mm256_setzero_si256(); }
  static Vec Splat(std::int32_t value) { return _mm256_set1_epi32(value); }
  static Vec Load(const void* at) { return _mm256_loadu_si256(static_cast<const Vec*>(at)); }
  static void Store(void* at, Vec value) { _mm256_storeu_si256(static_cast<Vec*>(at), value); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static Vec Greater(Vec a, Vec b) { return _mm256_cmpgt_epi32(a, b); }
  static Vec Madd(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
  static Vec MaddAdd(Vec sum, Vec a, Vec b) { return Add(sum, Madd(a, b)); }

  // The multiply-high by 1759218605 and shift by 44 of the magnitude, whose
  // exactness filter_kernel.h proves, then the sign put back.
  static Vec Divide(Vec n) {
    const Vec magic = _mm256_set1_epi32(1759218605);
    const Vec sign = _mm256_srai_epi32(n, 31);
    const Vec magnitude = _mm256_sub_epi32(_mm256_xor_si256(n, sign), sign);
    const Vec even = _mm256_srli_epi64(_mm256_mul_epu32(magnitude, magic), 44);
    const Vec odd =
        _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), magic), 44);
    const Vec quotient = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    return _mm256_sub_epi32(_mm256_xor_si256(quotient, sign), sign);
  }

  // The pack works within 128-bit lanes and leaves 0-3, 8-11, 4-7, 12-15;
  // the permute puts them in order.
  static Vec Pack(Vec lo, Vec hi) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
  }

  // The unpacks interleave within 128-bit lanes: pairs 0-3, 8-11 and 4-7,
  // 12-15; the permutes put them back in order.
  static void StorePairs(Vec low, Vec high, std::int32_t* pairs) {
    const Vec first = _mm256_unpacklo_epi16(low, high);
    const Vec second = _mm256_unpackhi_epi16(low, high);
    Store(pairs, _mm256_permute2x128_si256(first, second, 0x20));
    Store(pairs + kLanes, _mm256_permute2x128_si256(first, second, 0x31));
  }
};

}  // namespace

std::size_t FilterSpanAvx2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                           std::size_t stride, const std::int32_t* taps) {
  return MaddKernel<Avx2>::FilterSpan(newest, out, count, stride, taps);
}

void DivideBy10000Avx2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
  MaddKernel<Avx2>::DivideBy10000(sums, quotients, count);
}

}  // namespace livefir::dsp
