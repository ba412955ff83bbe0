// For test code that stands in for a library function: the library's own
// definition, to pass calls on to.
#pragma once

#include <dlfcn.h>

#include <cstring>

namespace livefir::test {

// The next definition of name after the caller's (RTLD_NEXT) as a pointer of
// type Function, or null. Any thread.
template <typename Function>
Function RealSymbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace livefir::test
