// The filter kernel with 256-bit AVX2 integer instructions. This file alone
// is compiled with -mavx2; nothing here runs unless BestFilterSpan found AVX2.
// Keep every helper in the anonymous namespace: an inline function with
// external linkage compiled here could replace the plain one elsewhere.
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

namespace livefir::filter {
namespace {

constexpr std::size_t kPairCount = (kTapCount + 1) / 2;
constexpr std::size_t kLanes = 8;  // 32-bit lanes in one register
// Outputs per chunk of pairs built on the stack: large enough that the
// building is a small share of the work, small enough for the stack.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kMaxReach = (kTapCount - 1) * 2;

// Vectors of 8 outputs summed side by side, sharing each tap-pair load.
// Chosen by measurement (Zen 3): with these counts a block runs within a few
// per cent of its multiply-adds alone; fewer vectors leave the loads in the
// way, more spill registers or, with stride 2, run slower.
constexpr std::size_t BlockVectors(std::size_t stride) { return stride == 1 ? 8 : 4; }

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

// The sums of the eight outputs whose q = 0 pairs start at `at`.
template <std::size_t kStride>
inline __m256i Sums8(const std::int32_t* at, const __m256i* tapPairs) {
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t q = 0; q < kPairCount; ++q) {
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(Load(at - 2 * q * kStride), tapPairs[q]));
  }
  return sum;
}

template <std::size_t kStride>
void FilterChunk(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                 const __m256i* tapPairs) {
  constexpr std::size_t kReach = (kTapCount - 1) * kStride;
  constexpr std::size_t kVectors = BlockVectors(kStride);
  constexpr std::size_t kBlock = kVectors * kLanes;
  alignas(32) std::int32_t pairs[kChunk + kMaxReach + kLanes];
  const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
  BuildPairs<kStride>(newest - kReach, count + kReach, padded + kReach, pairs);

  // Output r's q = 0 pair sits at pairs[r + kReach].
  const std::int32_t* first = pairs + kReach;
  std::size_t r = 0;
  for (; r + kBlock <= count; r += kBlock) {
    __m256i sums[kVectors];
#pragma GCC unroll 8
    for (auto& sum : sums) sum = _mm256_setzero_si256();
    const std::int32_t* at = first + r;
    // Not unrolled: across tap pairs the compiler would merge equal loads
    // and run out of registers.
#pragma GCC unroll 1
    for (std::size_t q = 0; q < kPairCount; ++q, at -= 2 * kStride) {
      const __m256i taps = tapPairs[q];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        sums[v] = _mm256_add_epi32(sums[v], _mm256_madd_epi16(Load(at + v * kLanes), taps));
      }
    }
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; v += 2) {
      Store(out + r + v * kLanes, Finish(sums[v], sums[v + 1]));
    }
  }
  for (; r < count; r += 2 * kLanes) {
    // Fewer than kBlock outputs left: rounds of up to 16, from one or two
    // vectors of sums; lanes past count were computed from the zero
    // padding and are not stored.
    const __m256i lo = Sums8<kStride>(first + r, tapPairs);
    const __m256i hi =
        r + kLanes < count ? Sums8<kStride>(first + r + kLanes, tapPairs) : _mm256_setzero_si256();
    const std::size_t left = count - r;
    if (left >= 2 * kLanes) {
      Store(out + r, Finish(lo, hi));
    } else {
      alignas(32) std::int16_t samples[2 * kLanes];
      Store(samples, Finish(lo, hi));
      std::memcpy(out + r, samples, left * sizeof(std::int16_t));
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
