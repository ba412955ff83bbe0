// The filter kernel with 256-bit AVX2 integer instructions. This file alone
// is compiled with -mavx2; nothing here runs unless BestFilterSpan found AVX2.
//
// The dot product maps onto vpmaddwd, which multiplies two pairs of 16-bit
// values and adds each pair into one 32-bit lane. So the kernel first lays
// the input out as pairs: pairs[n] holds (x[n], x[n - stride]) in one 32-bit
// lane. Output j is then the sum over q = 0..50 of
//   madd(pairs[j - 2*q*stride], (taps[2q], taps[2q+1]))
// with a zero tap after tap 100, and eight consecutive outputs read eight
// consecutive pair lanes: one unaligned load per madd. No sum leaves 32 bits
// (the taps bound it), and no tap is -32768, so no madd saturates.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/coefficients.h"
#include "filter/filter_kernel.h"

#ifndef LIVEFIR_V1
#define LIVEFIR_V1 3
#define LIVEFIR_V2 4
#endif
namespace livefir::filter {
namespace {

constexpr std::size_t kPairCount = (kTapCount + 1) / 2;
constexpr std::size_t kLanes = 8;         // 32-bit lanes in one register
// Outputs per chunk of pairs built on the stack: large enough that the
// building is a small share of the work, small enough for the stack.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kMaxReach = (kTapCount - 1) * 2;

// The 16-bit pair (low, high) as one 32-bit lane, low half first.
std::int32_t PackPair(std::int32_t low, std::int32_t high) {
  const auto bits =
      static_cast<std::uint32_t>(low & 0xFFFF) | (static_cast<std::uint32_t>(high & 0xFFFF) << 16);
  return static_cast<std::int32_t>(bits);
}

// n / 10000 truncated toward zero, per lane, for every 32-bit n: the
// multiply-high by 1759218605 and shift by 44 of the magnitude, whose
// exactness filter_kernel.h proves, then the sign put back.
inline __m256i Divide(__m256i n) {
  const __m256i magic = _mm256_set1_epi32(1759218605);
  const __m256i sign = _mm256_srai_epi32(n, 31);
  const __m256i magnitude = _mm256_sub_epi32(_mm256_xor_si256(n, sign), sign);
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(magnitude, magic), 44);
  const __m256i odd =
      _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), magic), 44);
  const __m256i quotient = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  return _mm256_sub_epi32(_mm256_xor_si256(quotient, sign), sign);
}

// Rounds, divides and saturates the sums of 16 outputs (lo: 0-7, hi: 8-15)
// into 16 samples in order. packs_epi32 saturates exactly to the clamp.
inline __m256i Finish(__m256i lo, __m256i hi) {
  const __m256i offset = _mm256_set1_epi32(5000);
  const __m256i packed = _mm256_packs_epi32(Divide(_mm256_add_epi32(lo, offset)),
                                            Divide(_mm256_add_epi32(hi, offset)));
  // The pack works within 128-bit lanes and leaves 0-3, 8-11, 4-7, 12-15.
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

inline __m256i Load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }

inline void Store(void* at, __m256i value) {
  _mm256_storeu_si256(static_cast<__m256i*>(at), value);
}

inline void StoreHalf(void* at, __m128i value) {
  _mm_storeu_si128(static_cast<__m128i*>(at), value);
}

// Fills pairs[0..entries) for the input b[0..entries), where b[i - stride]
// for i < stride lies before the readable range and only ever meets the zero
// tap; then zeroes pairs[entries..padded) for the partial last vector.
template <std::size_t kStride>
void BuildPairs(const std::int16_t* b, std::size_t entries, std::size_t padded,
                std::int32_t* pairs) {
  std::size_t i = 0;
  for (; i < kStride; ++i) pairs[i] = PackPair(b[i], 0);
  for (; i + 16 <= entries; i += 16) {
    const __m256i low = Load(b + i);
    const __m256i high = Load(b + i - kStride);
    // The unpacks interleave within 128-bit lanes: pairs 0-3, 8-11 and
    // 4-7, 12-15; the permutes put them back in order.
    const __m256i first = _mm256_unpacklo_epi16(low, high);
    const __m256i second = _mm256_unpackhi_epi16(low, high);
    Store(pairs + i, _mm256_permute2x128_si256(first, second, 0x20));
    Store(pairs + i + 8, _mm256_permute2x128_si256(first, second, 0x31));
  }
  for (; i < entries; ++i) pairs[i] = PackPair(b[i], b[i - kStride]);
  for (; i < padded; ++i) pairs[i] = 0;
}

// Adds up the sums of kVectors * 8 consecutive outputs; `at` points at the
// q = 0 pair of the first. Vector v at tap pair q reads the pair lanes that
// vector v - 1 read at tap pair q - 4 / stride, so each tap pair needs only
// one new load of pairs: the others are kept in registers, in a window per
// class of q modulo 4 / stride. That halves the loads, which would
// otherwise limit the multipliers.
template <std::size_t kStride, std::size_t kVectors>
inline void AddUp(const std::int32_t* at, const __m256i* tapPairs, __m256i (&sums)[kVectors]) {
  constexpr std::size_t kClasses = kLanes / (2 * kStride);
  constexpr std::size_t kStep = 2 * kStride;  // pair lanes between successive tap pairs
  __m256i window[kClasses][kVectors];
#pragma GCC unroll 8
  for (std::size_t c = 0; c < kClasses; ++c) {
    const __m256i taps = tapPairs[c];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) {
      window[c][v] = Load(at + v * kLanes - c * kStep);
      const __m256i products = _mm256_madd_epi16(window[c][v], taps);
      sums[v] = c == 0 ? products : _mm256_add_epi32(sums[v], products);
    }
  }
  std::size_t q = kClasses;
  for (; q + kClasses <= kPairCount; q += kClasses) {
#pragma GCC unroll 8
    for (std::size_t c = 0; c < kClasses; ++c) {
#pragma GCC unroll 8
      for (std::size_t v = kVectors - 1; v > 0; --v) window[c][v] = window[c][v - 1];
      window[c][0] = Load(at - (q + c) * kStep);
      const __m256i taps = tapPairs[q + c];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        sums[v] = _mm256_add_epi32(sums[v], _mm256_madd_epi16(window[c][v], taps));
      }
    }
  }
  constexpr std::size_t kLeft = (kPairCount - kClasses) % kClasses;
#pragma GCC unroll 8
  for (std::size_t c = 0; c < kLeft; ++c) {
#pragma GCC unroll 8
    for (std::size_t v = kVectors - 1; v > 0; --v) window[c][v] = window[c][v - 1];
    window[c][0] = Load(at - (q + c) * kStep);
    const __m256i taps = tapPairs[q + c];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) {
      sums[v] = _mm256_add_epi32(sums[v], _mm256_madd_epi16(window[c][v], taps));
    }
  }
}

// Rounds, divides and saturates the sums of 8 outputs into 8 samples.
inline __m128i Finish8(__m256i sums) {
  const __m256i packed = Finish(sums, sums);
  return _mm256_castsi256_si128(packed);
}

template <std::size_t kStride>
void FilterChunk(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                 const __m256i* tapPairs) {
  constexpr std::size_t kReach = (kTapCount - 1) * kStride;
  // Enough vectors to keep the multipliers busy, few enough that the reused
  // pair vectors and the sums all fit in the 16 registers.
  constexpr std::size_t kVectors = kStride == 1 ? LIVEFIR_V1 : LIVEFIR_V2;
  constexpr std::size_t kBlock = kVectors * kLanes;
  alignas(32) std::int32_t pairs[kChunk + kMaxReach + kLanes];
  const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
  BuildPairs<kStride>(newest - kReach, count + kReach, padded + kReach, pairs);

  // Output r's q = 0 pair sits at pairs[r + kReach].
  const std::int32_t* first = pairs + kReach;
  std::size_t r = 0;
  for (; r + kBlock <= count; r += kBlock) {
    __m256i sums[kVectors];
    AddUp<kStride>(first + r, tapPairs, sums);
    std::size_t v = 0;
    for (; v + 2 <= kVectors; v += 2) Store(out + r + v * kLanes, Finish(sums[v], sums[v + 1]));
    if (v < kVectors) StoreHalf(out + r + v * kLanes, Finish8(sums[v]));
  }
  // Fewer than kBlock outputs left: vectors of 8, the last one partial; its
  // lanes past count were computed from the zero padding and are not stored.
  for (; r < count; r += kLanes) {
    __m256i sums[1];
    AddUp<kStride>(first + r, tapPairs, sums);
    const __m128i samples = Finish8(sums[0]);
    if (count - r >= kLanes) {
      StoreHalf(out + r, samples);
    } else {
      alignas(16) std::int16_t partial[kLanes];
      StoreHalf(partial, samples);
      std::memcpy(out + r, partial, (count - r) * sizeof(std::int16_t));
    }
  }
}

template <std::size_t kStride>
void FilterStride(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                  const std::int32_t* taps) {
  __m256i tapPairs[kPairCount];
  for (std::size_t q = 0; q < kPairCount; ++q) {
    const std::int32_t high = 2 * q + 1 < kTapCount ? taps[2 * q + 1] : 0;
    tapPairs[q] = _mm256_set1_epi32(PackPair(taps[2 * q], high));
  }
  for (std::size_t done = 0; done < count;) {
    const std::size_t chunk = count - done < kChunk ? count - done : kChunk;
    FilterChunk<kStride>(newest + done, out + done, chunk, tapPairs);
    done += chunk;
  }
}

}  // namespace

void FilterSpanAvx2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                    std::size_t stride, const std::int32_t* taps) {
  if (stride == 1) {
    FilterStride<1>(newest, out, count, taps);
  } else if (stride == 2) {
    FilterStride<2>(newest, out, count, taps);
  } else {
    FilterSpanReference(newest, out, count, stride, taps);
  }
}

void DivideBy10000Avx2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Store(quotients + i, Divide(Load(sums + i)));
  }
  if (i < count) {
    alignas(32) std::int32_t lanes[kLanes] = {};
    std::memcpy(lanes, sums + i, (count - i) * sizeof(std::int32_t));
    Store(lanes, Divide(Load(lanes)));
    std::memcpy(quotients + i, lanes, (count - i) * sizeof(std::int32_t));
  }
}

}  // namespace livefir::filter
