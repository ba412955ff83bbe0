// Names the cases of a parameterised test after the `name` field of its case
// struct, so that CTest lists each case by what it is and runs it alone.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace livefir::test {

// A case's description as a test name, which may hold letters, digits and
// underscores only: "output is a directory" becomes OutputIsADirectory,
// "24-bit samples" 24BitSamples.
inline std::string TestNameOf(std::string_view description) {
  std::string name;
  bool wordStart = true;
  for (const char c : description) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name;
}

// For INSTANTIATE_TEST_SUITE_P. The names must differ within the suite.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return TestNameOf(info.param.name);
}

}  // namespace livefir::test
