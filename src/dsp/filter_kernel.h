// The arithmetic of the filter: one output sample per input slot, computed
// from the 101 most recent samples of the slot's own channel. Pure functions
// of their arguments: no state, no allocation, no locks, no I/O, so any
// thread may call any of them at any time, also concurrently on disjoint
// outputs.
//
// The build defines LIVEFIR_HAVE_X86_KERNELS on x86-64, where the SSE2,
// AVX2 and AVX-512 kernels exist; elsewhere only the reference kernel is
// built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace livefir::dsp {

// Filters `count` consecutive slots of a sample stream. For j in [0, count):
//   out[j] = clamp(-32768, 32767, (sum_{k=0..100} taps[k] * newest[j - stride*k] + 5000) / 10000)
// with 32-bit integer arithmetic and division truncating toward zero.
// `newest` points at the newest input sample of output 0; the kernel reads
// newest[j - stride*k] for every j and k, i.e. from newest - 100*stride up to
// newest + count - 1, and nothing outside that range. stride is 1 (one
// channel) or 2 (interleaved stereo: each slot is filtered with the earlier
// slots of its own channel). taps: the 101 scaled coefficients
// (ScaledCoefficients); each fits in 16 bits and is not -32768, and no dot
// product of 16-bit samples with them leaves [-1255169808, 1255148367].
// count may be any value (0 does nothing); newest and out may have any
// alignment; out must not overlap the input range. Writes exactly
// out[0..count). Returns how many of the count outputs the clamp changed
// (quotients below -32768 or above 32767), so that callers can report
// clipping without looking at the samples again. (The vector kernels hand
// any other stride to the reference loop.)
using FilterSpanFn = std::size_t (*)(const std::int16_t* newest, std::int16_t* out,
                                     std::size_t count, std::size_t stride,
                                     const std::int32_t* taps);

// The definition: the straightforward loop above, one sample at a time.
std::size_t FilterSpanReference(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                std::size_t stride, const std::int32_t* taps);

#if defined(LIVEFIR_HAVE_X86_KERNELS)
// Same results as FilterSpanReference, bit for bit, with 128-bit packed
// multiply-adds, and the same clamp count. Every x86-64 CPU can run it.
std::size_t FilterSpanSse2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                           std::size_t stride, const std::int32_t* taps);

// Same results as FilterSpanReference, bit for bit, with 256-bit packed
// multiply-adds, and the same clamp count. Call it only when the CPU has
// AVX2 (BestFilterSpan checks).
std::size_t FilterSpanAvx2(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                           std::size_t stride, const std::int32_t* taps);

// Same results as FilterSpanReference, bit for bit, with 512-bit packed
// multiply-adds (vpmaddwd and vpaddd), each vector of input loaded once for
// several vectors of outputs, and the same clamp count. Call it only when
// the CPU has AVX-512BW (FilterSpanRunsHere checks).
std::size_t FilterSpanAvx512Bw(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                               std::size_t stride, const std::int32_t* taps);

// The same as FilterSpanAvx512Bw with AVX-512 VNNI's vpdpwssd, one
// instruction per multiply-add. Call it only when the CPU has AVX-512BW and
// AVX-512 VNNI (FilterSpanRunsHere checks).
std::size_t FilterSpanAvx512Vnni(const std::int16_t* newest, std::int16_t* out, std::size_t count,
                                 std::size_t stride, const std::int32_t* taps);

// The vector kernels' division step, applied element-wise: quotients[i] =
// sums[i] / 10000, truncated toward zero, for every 32-bit value. Exposed so
// that its exactness can be checked on its own; the kernels inline the same
// code.
//
// Why the multiply is exact: with d = 10000, m = ceil(2^44 / d) = 1759218605
// and e = m*d - 2^44 = 5584, floor(a*m / 2^44) = floor(a / d) for every
// 0 <= a < 2^44 / e (about 3.15e9). Write a = q*d + r with 0 <= r < d; then
// a*m / 2^44 = q + (r + a*e / 2^44) / d, and a*e / 2^44 < 1 makes the
// fraction (r + a*e / 2^44) / d < (d - 1 + 1) / d = 1. The kernels divide the
// magnitude |n| <= 2^31 (as an unsigned value, so even -2^31 works) and put
// the sign back, which is truncation toward zero. The filter's sums plus 5000
// lie in [-1255164808, 1255153367], well inside that.
void DivideBy10000Sse2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count);
void DivideBy10000Avx2(const std::int32_t* sums, std::int32_t* quotients, std::size_t count);
// Both AVX-512 kernels' division.
void DivideBy10000Avx512(const std::int32_t* sums, std::int32_t* quotients, std::size_t count);
#endif

// The fastest kernel this CPU can run: AVX-512 VNNI, else AVX-512BW, else
// AVX2, where the CPU (and OS) support them, else SSE2 on x86-64, else the
// reference. Chosen on the first call and the same on every later one; any
// thread may call it.
FilterSpanFn BestFilterSpan();

// Whether this CPU (and OS) can run the kernel: true for the reference and,
// on x86-64, SSE2; for the others what the CPU reports. False for any other
// pointer. Any thread.
bool FilterSpanRunsHere(FilterSpanFn kernel);

// "reference", "sse2", "avx2", "avx512bw" or "avx512vnni" for the kernels
// above; "unknown" for any other pointer. For benchmarks and reports.
const char* FilterSpanName(FilterSpanFn kernel);

}  // namespace livefir::dsp
