/*
 * Builds the ALSA configuration text on the first call by running a shell function and reading its
 * output through a pipe; later calls return the same string.
 */
#include "support/alsa_test_config.h"

#include <cstdio>
#include <cstdlib>

namespace livefir::test {

const std::string& AlsaFilePluginConfig() {
  static const std::string text = [] {
    std::FILE* library = popen(
        "bash -c '. \"$0\" && write_file_devices_config /dev/stdout' '" LIVEFIR_TEST_DEVICES "'",
        "r");
    std::string read;
    if (library != nullptr) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, library)) > 0;) {
        read.append(chunk, n);
      }
    }
    // The test for null comes first because pclose needs a stream; a command that fails after
    // partial output is rejected too.
    if (library == nullptr || pclose(library) != 0 || read.empty()) {
      std::fprintf(stderr, "cannot write the ALSA test configuration with %s\n",
                   LIVEFIR_TEST_DEVICES);
      std::abort();
    }
    return read;
  }();
  return text;
}

}  // namespace livefir::test
