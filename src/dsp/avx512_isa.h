// The AVX-512 instruction set for MaddKernel, shared by
// filter_kernel_avx512bw.cpp and filter_kernel_avx512vnni.cpp, which differ
// only in how they multiply and add. Each passes its own Dot type from its
// anonymous namespace, so that everything instantiated from here has
// internal linkage and stays with the file compiled for it. Dot provides
// MaddAdd(sum, a, b) and BlockVectors(stride). Nothing else includes this.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace livefir::dsp {

template <typename Dot>
struct Avx512 {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;
  static constexpr std::size_t kAlign = 64;
  static constexpr bool kSharedLoads = true;
  static constexpr std::size_t BlockVectors(std::size_t stride) {
    return Dot::BlockVectors(stride);
  }

  static Vec Zero() { return _mm512_setzero_si512(); }
  static Vec Splat(std::int32_t value) { return _mm512_set1_epi32(value); }
  static Vec Load(const void* at) { return _mm512_loadu_si512(at); }
  static void Store(void* at, Vec value) { _mm512_storeu_si512(at, value); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
  static Vec Greater(Vec a, Vec b) {
    return _mm512_maskz_set1_epi32(_mm512_cmpgt_epi32_mask(a, b), -1);
  }
  static Vec Madd(Vec a, Vec b) { return _mm512_madd_epi16(a, b); }
  static Vec MaddAdd(Vec sum, Vec a, Vec b) { return Dot::MaddAdd(sum, a, b); }

  // The multiply-high by 1759218605 and shift by 44 of the magnitude, whose
  // exactness filter_kernel.h proves, then the sign put back.
  static Vec Divide(Vec n) {
    const Vec magic = _mm512_set1_epi32(1759218605);
    const Vec sign = _mm512_srai_epi32(n, 31);
    const Vec magnitude = _mm512_sub_epi32(_mm512_xor_si512(n, sign), sign);
    const Vec even = _mm512_srli_epi64(_mm512_mul_epu32(magnitude, magic), 44);
    const Vec odd =
        _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(magnitude, 32), magic), 44);
    const Vec quotient = _mm512_or_si512(even, _mm512_slli_epi64(odd, 32));
    return _mm512_sub_epi32(_mm512_xor_si512(quotient, sign), sign);
  }

  // The pack works within 128-bit lanes and leaves the 64-bit groups
  // lo 0-3, hi 0-3, lo 4-7, hi 4-7, ...; the permute puts them in order.
  static Vec Pack(Vec lo, Vec hi) {
    const Vec order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    return _mm512_permutexvar_epi64(order, _mm512_packs_epi32(lo, hi));
  }

  // Word i of the first vector of pairs is low[i / 2] for even i and
  // high[i / 2] for odd i (index 32 and up picks from high); the second
  // vector continues at low[16].
  static void StorePairs(Vec low, Vec high, std::int32_t* pairs) {
    alignas(64) std::int16_t first[32];
    alignas(64) std::int16_t second[32];
    for (int i = 0; i < 32; ++i) {
      first[i] = static_cast<std::int16_t>(i / 2 + (i % 2) * 32);
      second[i] = static_cast<std::int16_t>(first[i] + 16);
    }
    Store(pairs, _mm512_permutex2var_epi16(low, Load(first), high));
    Store(pairs + kLanes, _mm512_permutex2var_epi16(low, Load(second), high));
  }
};

}  // namespace livefir::dsp
