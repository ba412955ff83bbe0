// The filter kernel with 128-bit SSE2 integer instructions, which every
// x86-64 CPU has.
//
// The dot product maps onto pmaddwd, which multiplies two pairs of 16-bit
// values and adds each pair into one 32-bit lane. So the kernel first lays
// the input out as pairs: pairs[n] holds (x[n], x[n - stride]) in one 32-bit
// lane. Output j is then the sum over q = 0..50 of
//   madd(pairs[j - 2*q*stride], (taps[2q], taps[2q+1]))
// with a zero tap after tap 100, and four consecutive outputs read four
// consecutive pair lanes: one unaligned load per madd. No sum leaves 32 bits
// (the taps bound it), and no tap is -32768, so no madd saturates.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/coefficients.h"
#include "filter/filter_kernel.h"

namespace livefir::filter {
namespace {

constexpr std::size_t kPairCount = (kTapCount + 1) / 2;
constexpr std::size_t kLanes = 4;  // 32-bit lanes in one register
// Outputs per chunk of pairs built on the stack: large enough that the
// building is a small share of the work, small enough for the stack.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kMaxReach = (kTapCount - 1) * 2;

// Vectors of 4 outputs summed side by side, sharing each tap-pair load;
// the fastest count measured, for both strides.
constexpr std::size_t kVectors = 4;
constexpr std::size_t kBlock = kVectors * kLanes;

// The 16-bit pair (low, high) as one 32-bit lane, low half first.
std::int32_t PackPair(std::int32_t low, std::int32_t high) {
  const auto bits =
      static_cast<std::uint32_t>(low & 0xFFFF) | (static_cast<std::uint32_t>(high & 0xFFFF) << 16);
  return static_cast<std::int32_t>(bits);
}

// n / 10000 truncated toward zero, per lane, for every 32-bit n: the
// multiply-high by 1759218605 and shift by 44 of the magnitude, whose
// exactness filter_kernel.h proves, then the sign put back. SSE2 has only
// the unsigned 32x32->64 multiply, which is what the magnitude needs.
inline __m128i Divide(__m128i n) {
  const __m128i magic = _mm_set1_epi32(1759218605);
  const __m128i sign = _mm_srai_epi32(n, 31);
  const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(n, sign), sign);
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(magnitude, magic), 44);
  const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), magic), 44);
  const __m128i quotient = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  return _mm_sub_epi32(_mm_xor_si128(quotient, sign), sign);
}

// Rounds, divides and saturates the sums of 8 outputs (lo: 0-3, hi: 4-7)
// into 8 samples in order. packs_epi32 saturates exactly to the clamp.
inline __m128i Finish(__m128i lo, __m128i hi) {
  const __m128i offset = _mm_set1_epi32(5000);
  return _mm_packs_epi32(Divide(_mm_add_epi32(lo, offset)), Divide(_mm_add_epi32(hi, offset)));
}

inline __m128i Load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

inline void Store(void* at, __m128i value) { _mm_storeu_si128(static_cast<__m128i*>(at), value); }

// Fills pairs[0..entries) for the input b[0..entries), where b[i - stride]
// for i < stride lies before the readable range and only ever meets the zero
// tap; then zeroes pairs[entries..padded) for the partial last vector.
template <std::size_t kStride>
void BuildPairs(const std::int16_t* b, std::size_t entries, std::size_t padded,
                std::int32_t* pairs) {
  std::size_t i = 0;
  for (; i < kStride; ++i) pairs[i] = PackPair(b[i], 0);
  for (; i + 8 <= entries; i += 8) {
    const __m128i low = Load(b + i);
    const __m128i high = Load(b + i - kStride);
    Store(pairs + i, _mm_unpacklo_epi16(low, high));
    Store(pairs + i + 4, _mm_unpackhi_epi16(low, high));
  }
  for (; i < entries; ++i) pairs[i] = PackPair(b[i], b[i - kStride]);
  for (; i < padded; ++i) pairs[i] = 0;
}

// The sums of the four outputs whose q = 0 pairs start at `at`.
template <std::size_t kStride>
inline __m128i Sums4(const std::int32_t* at, const __m128i* tapPairs) {
  __m128i sum = _mm_setzero_si128();
  for (std::size_t q = 0; q < kPairCount; ++q) {
    sum = _mm_add_epi32(sum, _mm_madd_epi16(Load(at - 2 * q * kStride), tapPairs[q]));
  }
  return sum;
}

template <std::size_t kStride>
void FilterChunk(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                 const __m128i* tapPairs) {
  constexpr std::size_t kReach = (kTapCount - 1) * kStride;
  alignas(16) std::int32_t pairs[kChunk + kMaxReach + kLanes];
  const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
  BuildPairs<kStride>(newest - kReach, count + kReach, padded + kReach, pairs);

  // Output r's q = 0 pair sits at pairs[r + kReach].
  const std::int32_t* first = pairs + kReach;
  std::size_t r = 0;
  for (; r + kBlock <= count; r += kBlock) {
    __m128i sums[kVectors];
#pragma GCC unroll 8
    for (auto& sum : sums) sum = _mm_setzero_si128();
    const std::int32_t* at = first + r;
    // Not unrolled: across tap pairs the compiler would merge equal loads
    // and run out of registers.
#pragma GCC unroll 1
    for (std::size_t q = 0; q < kPairCount; ++q, at -= 2 * kStride) {
      const __m128i taps = tapPairs[q];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        sums[v] = _mm_add_epi32(sums[v], _mm_madd_epi16(Load(at + v * kLanes), taps));
      }
    }
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; v += 2) {
      Store(out + r + v * kLanes, Finish(sums[v], sums[v + 1]));
    }
  }
  for (; r < count; r += 2 * kLanes) {
    // Fewer than kBlock outputs left: rounds of up to 8, from one or two
    // vectors of sums; lanes past count were computed from the zero
    // padding and are not stored.
    const __m128i lo = Sums4<kStride>(first + r, tapPairs);
    const __m128i hi =
        r + kLanes < count ? Sums4<kStride>(first + r + kLanes, tapPairs) : _mm_setzero_si128();
    const std::size_t left = count - r;
    if (left >= 2 * kLanes) {
      Store(out + r, Finish(lo, hi));
    } else {
      alignas(16) std::int16_t samples[2 * kLanes];
      Store(samples, Finish(lo, hi));
      std::memcpy(out + r, samples, left * sizeof(std::int16_t));
    }
  }
}

template <std::size_t kStride>
void FilterStride(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                  const std::int32_t* taps) {
  __m128i tapPairs[kPairCount];
  for (std::size_t q = 0; q < kPairCount; ++q) {
    const std::int32_t high = 2 * q + 1 < kTapCount ? taps[2 * q + 1] : 0;
    tapPairs[q] = _mm_set1_epi32(PackPair(taps[2 * q], high));
  }
  for (std::size_t done = 0; done < count;) {
    const std::size_t chunk = count - done < kChunk ? count - done : kChunk;
    FilterChunk<kStride>(newest + done, out + done, chunk, tapPairs);
    done += chunk;
  }
}

}  // namespace

void FilterSpanSse2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                    std::size_t stride, const std::int32_t* taps) {
  if (stride == 1) {
    FilterStride<1>(newest, out, count, taps);
  } else if (stride == 2) {
    FilterStride<2>(newest, out, count, taps);
  } else {
    FilterSpanReference(newest, out, count, stride, taps);
  }
}

void DivideBy10000Sse2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) Store(quotients + i, Divide(Load(sums + i)));
  if (i < count) {
    alignas(16) std::int32_t lanes[kLanes] = {};
    std::memcpy(lanes, sums + i, (count - i) * sizeof(std::int32_t));
    Store(lanes, Divide(Load(lanes)));
    std::memcpy(quotients + i, lanes, (count - i) * sizeof(std::int32_t));
  }
}

}  // namespace livefir::filter
