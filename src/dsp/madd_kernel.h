// The filter kernel over packed 16-bit multiply-add, written once for any
// vector width. filter_kernel_sse2.cpp, filter_kernel_avx2.cpp and the two
// AVX-512 files instantiate it with their instruction set; nothing else
// includes this.
//
// The dot product maps onto (v)pmaddwd, which multiplies two pairs of 16-bit
// values and adds each pair into one 32-bit lane. So the kernel first lays
// the input out as pairs: pairs[n] holds (x[n], x[n - stride]) in one 32-bit
// lane. Output j is then the sum over q = 0..50 of
//   madd(pairs[j - 2*q*stride], (taps[2q], taps[2q+1]))
// with a zero tap after tap 100, and consecutive outputs read consecutive
// pair lanes: one unaligned load per madd. No sum leaves 32 bits (the taps
// bound it), and no tap is -32768, so no madd saturates. Any multiply-add
// that wraps its 32-bit sum (vpdpwssd does) therefore gives the same sums.
//
// With 32 registers (AVX-512) a block can go further: the pairs that output
// vector v meets with tap pair q are the ones that output vector v + 1
// meets with tap pair q + kLanes / (2 * stride), so each vector loaded is
// used for several output vectors, and the loads stop limiting the
// multiply-adds (SharedLoadBlock).
//
// Isa is a type with internal linkage (each file defines its own in an
// anonymous namespace), so every function instantiated here has internal
// linkage too: code compiled with -mavx2 can never stand in for the SSE2
// file's. Isa provides:
//   Vec; kLanes (32-bit lanes in a Vec); kAlign (its alignment);
//   BlockVectors(stride): Vecs of outputs summed side by side;
//   kSharedLoads: whether the blocks share their loads (SharedLoadBlock),
//     which needs about 24 to 30 registers;
//   Zero(), Splat(int32), Load(p), Store(p, v), Add(a, b), Sub(a, b),
//     Madd(a, b); MaddAdd(sum, a, b): sum + Madd(a, b), 32-bit lanes
//     wrapping;
//   Greater(a, b): each 32-bit lane -1 where a > b (signed), else 0;
//   Divide(v): each lane's 32-bit n / 10000, truncated toward zero;
//   Pack(lo, hi): 2 * kLanes 32-bit lanes saturated to 16-bit, in order;
//   StorePairs(low, high, p): the 16-bit lanes of low and high interleaved,
//     low first, as 2 * kLanes pairs at p.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"

namespace livefir::dsp {

template <typename Isa>
class MaddKernel {
 public:
  // FilterSpanFn for strides 1 and 2; the others go to the reference.
  static std::size_t FilterSpan(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                std::size_t stride, const std::int32_t* taps) {
    if (stride == 1) return FilterStride<1>(newest, out, count, taps);
    if (stride == 2) return FilterStride<2>(newest, out, count, taps);
    return FilterSpanReference(newest, out, count, stride, taps);
  }

  // quotients[i] = sums[i] / 10000, truncated toward zero.
  static_assert(kTapScale == 10000, "Isa::Divide multiplies by the reciprocal of 10000");
  static void DivideBy10000(const std::int32_t* sums, std::int32_t* quotients, std::size_t count) {
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      Isa::Store(quotients + i, Isa::Divide(Isa::Load(sums + i)));
    }
    if (i < count) {
      alignas(Isa::kAlign) std::int32_t lanes[kLanes] = {};
      std::memcpy(lanes, sums + i, (count - i) * sizeof(std::int32_t));
      Isa::Store(lanes, Isa::Divide(Isa::Load(lanes)));
      std::memcpy(quotients + i, lanes, (count - i) * sizeof(std::int32_t));
    }
  }

 private:
  using Vec = typename Isa::Vec;
  static constexpr std::size_t kLanes = Isa::kLanes;
  static constexpr std::size_t kPairCount = (kTapCount + 1) / 2;
  // Outputs per chunk of pairs built on the stack: large enough that the
  // building is a small share of the work, small enough for the stack.
  static constexpr std::size_t kChunk = 1024;
  static constexpr std::size_t kMaxReach = (kTapCount - 1) * 2;

  // SharedLoadBlock's geometry at stride s: the tap pairs by which one
  // output vector's window is ahead of the previous one's (kPhases), and the
  // tap pairs that share each load, one per output vector (kGroup); the taps
  // are padded with zero pairs to kPhases * kGroup.
  template <std::size_t kStride>
  static constexpr std::size_t kPhases = kLanes / (2 * kStride);
  template <std::size_t kStride>
  static constexpr std::size_t kGroup = (kPairCount + kPhases<kStride> - 1) / kPhases<kStride>;
  static constexpr std::size_t kPaddedPairs = kPairCount + kLanes;
  static_assert(kPhases<1> * kGroup<1> <= kPaddedPairs && kPhases<2> * kGroup<2> <= kPaddedPairs);
  // The zero pairs that the padding taps reach before the oldest sample.
  static constexpr std::size_t FrontPairs(std::size_t stride, std::size_t phases,
                                          std::size_t group) {
    return Isa::kSharedLoads ? 2 * stride * (phases * group - 1) - (kTapCount - 1) * stride : 0;
  }
  template <std::size_t kStride>
  static constexpr std::size_t kFront = FrontPairs(kStride, kPhases<kStride>, kGroup<kStride>);
  static constexpr std::size_t kMaxFront = kFront<1> > kFront<2> ? kFront<1> : kFront<2>;

  // The 16-bit pair (low, high) as one 32-bit lane, low half first.
  static std::int32_t PackPair(std::int32_t low, std::int32_t high) {
    const auto bits = static_cast<std::uint32_t>(low & 0xFFFF) |
                      (static_cast<std::uint32_t>(high & 0xFFFF) << 16);
    return static_cast<std::int32_t>(bits);
  }

  // The outputs' sums plus the rounding offset: Divide turns them into the
  // outputs' values before the clamp, and Pack then saturates two such
  // vectors into 2 * kLanes samples, in order: the saturation is the clamp.
  static Vec Rounded(Vec sums) { return Isa::Add(sums, Isa::Splat(kTapScale / 2)); }

  // The rounded sums n whose quotient n / kTapScale, truncated, lies in
  // [-32768, 32767]: the outputs the clamp leaves alone.
  static constexpr std::int32_t kLowestKept = -32768 * kTapScale - (kTapScale - 1);
  static constexpr std::int32_t kHighestKept = 32767 * kTapScale + (kTapScale - 1);

  // -1 in each lane whose output the clamp changes, else 0, from its rounded
  // sum n: n lies in [kLowestKept, kHighestKept] exactly when n - kLowestKept
  // is at most kHighestKept - kLowestKept as an unsigned value; adding a
  // further 2^31 (wrapping) makes that one signed comparison.
  static Vec Clamped(Vec rounded) {
    constexpr std::uint32_t kFlip = 0x80000000U;
    const Vec bias =
        Isa::Splat(static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(kLowestKept) + kFlip));
    const Vec limit = Isa::Splat(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(kHighestKept - kLowestKept) + kFlip));
    return Isa::Greater(Isa::Add(rounded, bias), limit);
  }

  // Fills pairs[0..entries) for the input b[0..entries), where b[i - stride]
  // for i < stride lies before the readable range and only ever meets the
  // zero tap; then zeroes pairs[entries..padded) for the partial last vector.
  template <std::size_t kStride>
  static void BuildPairs(const std::int16_t* b, std::size_t entries, std::size_t padded,
                         std::int32_t* pairs) {
    std::size_t i = 0;
    for (; i < kStride; ++i) pairs[i] = PackPair(b[i], 0);
    for (; i + 2 * kLanes <= entries; i += 2 * kLanes) {
      Isa::StorePairs(Isa::Load(b + i), Isa::Load(b + i - kStride), pairs + i);
    }
    for (; i < entries; ++i) pairs[i] = PackPair(b[i], b[i - kStride]);
    for (; i < padded; ++i) pairs[i] = 0;
  }

  // The sums of the kLanes outputs whose q = 0 pairs start at `at`.
  template <std::size_t kStride>
  static Vec Sums(const std::int32_t* at, const Vec* tapPairs) {
    Vec sum = Isa::Zero();
    for (std::size_t q = 0; q < kPairCount; ++q) {
      sum = Isa::MaddAdd(sum, Isa::Load(at - 2 * q * kStride), tapPairs[q]);
    }
    return sum;
  }

  // Adds to sums[0..kVectors) the sums of the kVectors output vectors whose
  // q = 0 pairs start at `at`. Output vector v meets tap pair
  // q = i + kPhases * m (phase i, member m of the group) in the pairs at
  // at - 2 * stride * i + kLanes * (v - m): for each phase, the kGroup tap
  // pairs stay in registers and every vector loaded serves each output
  // vector v = w + m that needs it. Fully unrolled within a phase, so that
  // sums and taps live in registers.
  template <std::size_t kStride, std::size_t kVectors>
  static void SharedLoadBlock(const std::int32_t* at, const Vec* tapPairs, Vec* sums) {
    constexpr std::size_t kPhase = kPhases<kStride>;
    constexpr auto kMembers = static_cast<std::ptrdiff_t>(kGroup<kStride>);
    constexpr auto kOutputVectors = static_cast<std::ptrdiff_t>(kVectors);
#pragma GCC unroll 1
    for (std::size_t i = 0; i < kPhase; ++i) {
      Vec taps[kGroup<kStride>];
#pragma GCC unroll 16
      for (std::ptrdiff_t m = 0; m < kMembers; ++m) {
        taps[m] = tapPairs[i + kPhase * static_cast<std::size_t>(m)];
      }
      const std::int32_t* base = at - 2 * kStride * i;
#pragma GCC unroll 64
      for (std::ptrdiff_t w = 1 - kMembers; w < kOutputVectors; ++w) {
        const Vec pairs = Isa::Load(base + w * static_cast<std::ptrdiff_t>(kLanes));
#pragma GCC unroll 16
        for (std::ptrdiff_t m = 0; m < kMembers; ++m) {
          const std::ptrdiff_t v = w + m;
          if (v >= 0 && v < kOutputVectors) sums[v] = Isa::MaddAdd(sums[v], pairs, taps[m]);
        }
      }
    }
  }

  // Adds the sums of the first `vectors` (at most kMost, a power of two)
  // output vectors from `at` on to sums[0..vectors), in blocks of powers of
  // two.
  template <std::size_t kStride, std::size_t kMost>
  static void SharedLoadVectors(const std::int32_t* at, std::size_t vectors, const Vec* tapPairs,
                                Vec* sums) {
    if (vectors >= kMost) {
      SharedLoadBlock<kStride, kMost>(at, tapPairs, sums);
      at += kMost * kLanes;
      sums += kMost;
      vectors -= kMost;
    }
    if constexpr (kMost > 1) SharedLoadVectors<kStride, kMost / 2>(at, vectors, tapPairs, sums);
  }

  // Filters count (at most kChunk) outputs; returns how many were clamped.
  template <std::size_t kStride>
  static std::size_t FilterChunk(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                 const Vec* tapPairs) {
    constexpr std::size_t kReach = (kTapCount - 1) * kStride;
    constexpr std::size_t kVectors = Isa::BlockVectors(kStride);
    constexpr std::size_t kBlock = kVectors * kLanes;
    static_assert(kVectors % 2 == 0, "blocks are finished two vectors at a time");
    static_assert(!Isa::kSharedLoads || (kVectors & (kVectors - 1)) == 0,
                  "the tails are shared blocks of powers of two");
    alignas(Isa::kAlign) std::int32_t pairs[kMaxFront + kChunk + kMaxReach + kLanes];
    const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
    for (std::size_t i = 0; i < kFront<kStride>; ++i) pairs[i] = 0;
    BuildPairs<kStride>(newest - kReach, count + kReach, padded + kReach, pairs + kFront<kStride>);

    // Output r's q = 0 pair sits at pairs[kFront + r + kReach].
    const std::int32_t* first = pairs + kFront<kStride> + kReach;
    // Each output's rounded sum, for the count of clamped ones; room for the
    // lanes of the last vectors that lie past count.
    alignas(Isa::kAlign) std::int32_t rounded[kChunk + 2 * kLanes];
    std::size_t r = 0;
    for (; r + kBlock <= count; r += kBlock) {
      Vec sums[kVectors];
#pragma GCC unroll 16
      for (auto& sum : sums) sum = Isa::Zero();
      if constexpr (Isa::kSharedLoads) {
        SharedLoadBlock<kStride, kVectors>(first + r, tapPairs, sums);
      } else {
        const std::int32_t* at = first + r;
        // Not unrolled: across tap pairs the compiler would merge equal
        // loads and run out of registers.
#pragma GCC unroll 1
        for (std::size_t q = 0; q < kPairCount; ++q, at -= 2 * kStride) {
          const Vec taps = tapPairs[q];
#pragma GCC unroll 8
          for (std::size_t v = 0; v < kVectors; ++v) {
            sums[v] = Isa::MaddAdd(sums[v], Isa::Load(at + v * kLanes), taps);
          }
        }
      }
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; v += 2) {
        const Vec lo = Rounded(sums[v]);
        const Vec hi = Rounded(sums[v + 1]);
        Isa::Store(rounded + r + v * kLanes, lo);
        Isa::Store(rounded + r + (v + 1) * kLanes, hi);
        Isa::Store(out + r + v * kLanes, Isa::Pack(Isa::Divide(lo), Isa::Divide(hi)));
      }
    }
    if constexpr (Isa::kSharedLoads) {
      // Fewer than kBlock outputs left: their at most kVectors vectors (the
      // last one partly past count, from the zero padding) in shared blocks
      // of powers of two, then finished two vectors at a time; lanes past
      // count are neither stored nor counted.
      if (r < count) {
        Vec sums[kVectors + 1];
        for (auto& sum : sums) sum = Isa::Zero();
        const std::size_t vectors = (count - r + kLanes - 1) / kLanes;
        SharedLoadVectors<kStride, kVectors>(first + r, vectors, tapPairs, sums);
        for (std::size_t v = 0; r < count; v += 2, r += 2 * kLanes) {
          Finish(sums[v], sums[v + 1], rounded + r, out + r, count - r);
        }
      }
      return CountClamped(rounded, count);
    }
    for (; r < count; r += 2 * kLanes) {
      // Fewer than kBlock outputs left: rounds of up to 2 * kLanes, from one
      // or two vectors of sums; lanes past count were computed partly from
      // the zero padding and are neither stored nor counted.
      Finish(Sums<kStride>(first + r, tapPairs),
             r + kLanes < count ? Sums<kStride>(first + r + kLanes, tapPairs) : Isa::Zero(),
             rounded + r, out + r, count - r);
    }
    return CountClamped(rounded, count);
  }

  // Turns the sums of 2 * kLanes outputs into samples: the rounded sums
  // into rounded[0..2 * kLanes), the first min(left, 2 * kLanes) samples
  // into out.
  static void Finish(Vec loSums, Vec hiSums, std::int32_t* rounded, std::int16_t* out,
                     std::size_t left) {
    const Vec lo = Rounded(loSums);
    const Vec hi = Rounded(hiSums);
    const Vec samples = Isa::Pack(Isa::Divide(lo), Isa::Divide(hi));
    Isa::Store(rounded, lo);
    Isa::Store(rounded + kLanes, hi);
    if (left >= 2 * kLanes) {
      Isa::Store(out, samples);
    } else {
      alignas(Isa::kAlign) std::int16_t partial[2 * kLanes];
      Isa::Store(partial, samples);
      std::memcpy(out, partial, left * sizeof(std::int16_t));
    }
  }

  // How many of rounded[0..count) belong to outputs the clamp changed. A
  // pass of its own over the chunk's sums, which are still in the cache:
  // inside the block loop, the test would hold registers that the
  // multiply-adds need.
  static std::size_t CountClamped(const std::int32_t* rounded, std::size_t count) {
    Vec lanes = Isa::Zero();  // per lane, the count so far
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      lanes = Isa::Sub(lanes, Clamped(Isa::Load(rounded + i)));
    }
    alignas(Isa::kAlign) std::int32_t counts[kLanes];
    Isa::Store(counts, lanes);
    std::size_t clamped = 0;
    for (const std::int32_t lane : counts) clamped += static_cast<std::size_t>(lane);
    for (; i < count; ++i) clamped += rounded[i] < kLowestKept || rounded[i] > kHighestKept ? 1 : 0;
    return clamped;
  }

  template <std::size_t kStride>
  static std::size_t FilterStride(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                  const std::int32_t* taps) {
    // Zero pairs past the last tap, for SharedLoadBlock's groups.
    Vec tapPairs[kPaddedPairs];
    for (std::size_t q = 0; q < kPaddedPairs; ++q) {
      const std::int32_t low = q < kPairCount ? taps[2 * q] : 0;
      const std::int32_t high = 2 * q + 1 < kTapCount ? taps[2 * q + 1] : 0;
      tapPairs[q] = Isa::Splat(PackPair(low, high));
    }
    std::size_t clamped = 0;
    for (std::size_t done = 0; done < count;) {
      const std::size_t chunk = count - done < kChunk ? count - done : kChunk;
      clamped += FilterChunk<kStride>(newest + done, out + done, chunk, tapPairs);
      done += chunk;
    }
    return clamped;
  }
};

}  // namespace livefir::dsp
