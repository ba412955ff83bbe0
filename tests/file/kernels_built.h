// The filter kernels this build has, by the names the tool accepts, for the
// file tests' tables of every kernel; a case skips those the CPU cannot run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livefir::file {

inline std::vector<std::string> KernelsBuilt() {
  return {
    "reference",
#if defined(LIVEFIR_HAVE_X86_KERNELS)
        "sse2", "avx2", "avx512bw", "avx512vnni",
#endif
  };
}

// Names each case of such a table after its kernel.
inline std::string KernelCaseName(const testing::TestParamInfo<std::string>& param) {
  return param.param;
}

}  // namespace livefir::file
